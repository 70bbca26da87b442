// Managed login: the platform's login policy, merged into an in-memory copy and
// written as the policy file a name-service module reads, with one
// authorized-keys file per user in the compatibility mode.
#pragma once

#include "base/error.h"
#include "base/misc.h"
#include "qxclient/cr_object.h"
#include "qxclient/proxy.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrevo {

namespace qxclient {
class Client;
}

struct LoginUser {
    std::string Uuid;      // the platform's numeric user id, as text
    std::string Username;  // preferred local user name, may be empty
    std::string PublicKey;
    std::string CommonName;  // e-mail address or common name
    bool Superuser = false;
    Time ExpiresAt{};                     // zero: never
    std::vector<std::string> PublicKeys;  // one per fingerprint; empty ones are fetched
    std::string ProfileData;
    std::vector<std::string> Fingerprints;
};

struct LoginPolicy {
    std::uint64_t AuditId = 0;
    Time CreatedAt{};
    bool Required = false;
    std::vector<LoginUser> Users;
};

const qxclient::RecordTable& serializedTable(const LoginPolicy*);
const qxclient::RecordTable& serializedTable(const LoginUser*);

// Why managed login is off where no policy file path is defined.
inline constexpr const char* loginPolicyNoPath =
    "No path for the NSS login policy file has been defined for this OS";

inline constexpr std::uint64_t loginUidOffset = 10000;
inline constexpr const char* loginUniquePrefix = "quorvex";
inline constexpr const char* loginHomePrefix = "/home/quorvex";
inline constexpr const char* loginKeyPattern = "\\A(ssh-[a-z]{1,3})\\s+(\\S+)\\s*(.*)\\z";
inline constexpr std::size_t loginReplyLimit = 10 * MiB;

// The policy file; empty where the platform defines none (Windows). This build
// takes it from ORV_LOGIN_POLICY_FILE, so the machinery is off unless a path is named.
extern std::string loginPolicyFile;
// The compatibility mode's key directory: "/var/lib/ostrevo_keys", or
// "ostrevo_keys" beside the policy file when the setting names one.
extern std::string loginKeysDir;

// A local account as the system's user database reports it.
struct LocalAccount {
    std::string Name;
    std::uint32_t Uid = 0;
    std::string Home;
    std::string FullName;
};
// found is false with no error when no such account exists.
struct AccountLookup {
    bool found = false;
    LocalAccount account;
    Error err;
};
extern std::function<AccountLookup(std::uint32_t uid)> lookupAccountById;
extern std::function<AccountLookup(const std::string& name)> lookupAccountByName;

// What a key file looks like on disk.
struct KeyFileStatus {
    std::uint32_t Uid = 0;
    std::uint32_t Gid = 0;
    unsigned Mode = 0;  // permission bits
};
// The file operations of the compatibility mode, run with the agent's rights
// (elevated where the platform needs that). Paths are always a file directly
// inside loginKeysDir; none of them follows a link.
struct LoginFileOps {
    std::function<Result<std::vector<std::string>>(const std::string& dir)> list;
    std::function<Result<KeyFileStatus>(const std::string& path)> status;
    std::function<Result<std::string>(const std::string& path)> read;
    // Replaces the file whole; created with owner-only permissions.
    std::function<Error(const std::string& path, const std::string& content)> write;
    std::function<Error(const std::string& path, std::uint32_t uid)> chown;
    std::function<Error(const std::string& path, unsigned mode)> chmod;
    std::function<Error(const std::string& path)> remove;
};
LoginFileOps& loginFileOps();
LoginFileOps defaultLoginFileOps();

// Fetches a public key by fingerprint; an empty text means none was found.
using PublicKeyFetcher = std::function<Result<std::string>(const std::string& fingerprint)>;

// The in-memory policy: users by Uuid.
using LoginUserMap = std::map<std::string, LoginUser>;

// One user written into the policy file.
struct LoginRecord {
    std::string preferred;  // may be empty
    std::string unique;     // "quorvex" + Uuid
    std::uint32_t uid = 0;
    std::string platformId;
    std::string line;               // the record line, with its line feed
    std::vector<std::string> keys;  // type + " " + body
    bool preferredIsOurs = true;    // false: a local account not ours holds the name
};
struct PolicyFileContent {
    std::string text;
    std::vector<LoginRecord> records;
    std::vector<std::string> allowed;
    std::vector<std::string> skipped;
};

// The merge of a new policy's users into the in-memory copy (renaming, dropping,
// updating and adding users, with their log lines).
void mergeLoginUsers(LoginUserMap& policy, std::vector<LoginUser> users);
// Resolves every user's keys (stored back into policy) and builds the file text.
// A non-numeric Uuid abandons the whole build with its error.
Result<PolicyFileContent> buildPolicyFile(LoginUserMap& policy, const PublicKeyFetcher& fetch);
// Brings the key directory in line with the records.
Error syncCompatKeyFiles(const std::vector<LoginRecord>& records, const std::string& dir);
// Replaces path whole through a ".policy-" temporary file in its directory (mode 0644).
Error writePolicyFileSafely(const std::string& path, const std::string& content);

// Whether a text may name a local account (and so a key file).
bool loginNameUsable(const std::string& name);

// Fails with the reason managed login is off; logs "Managed Login Enabled" otherwise.
Error loginPolicyEnabled();

Result<LoginPolicy> fetchLoginPolicy(qxclient::Client& client, const std::string& agentId);
Result<std::string> fetchPublicKey(qxclient::Client& client, const std::string& agentId,
                                   const std::string& fingerprint);

// Under the login-policy mutex: merge, keys, compatibility files, policy file.
Error applyLoginPolicy(const LoginPolicy& policy);
// The start-up and switch-on fetch, retried with a growing back-off.
void initLoginPolicy();
// A policy update pushed by the platform.
void updateLoginPolicy(const nlohmann::json& data);

// Forgets the in-memory policy (tests).
void resetLoginPolicy();

void handleGetManagedLoginControl(net::LocalRequest& req, net::ResponseWriter& w);
void handlePutManagedLoginControl(net::LocalRequest& req, net::ResponseWriter& w);
void addLoginRoutes(qxclient::Router& router);

}  // namespace ostrevo
