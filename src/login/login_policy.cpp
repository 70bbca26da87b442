#include "login/login_policy.h"

#include "agent/options.h"
#include "agent/state.h"
#include "base/log.h"
#include "base/os.h"
#include "base/task.h"
#include "base/verbs.h"
#include "lifecycle/lifecycle.h"
#include "login/login_policy_impl.h"
#include "qxclient/client.h"

#include <fmt/ranges.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

namespace ostrevo {

using qxclient::field;
using qxclient::makeTable;
using qxclient::RecordTable;

const RecordTable& serializedTable(const LoginPolicy*) {
    using P = LoginPolicy;
    static const RecordTable t =
        makeTable("LoginPolicy", 4,
                  {field(0, "AuditId", &P::AuditId), field(1, "CreatedAt", &P::CreatedAt),
                   field(2, "Required", &P::Required), field(3, "Users", &P::Users)});
    return t;
}

const RecordTable& serializedTable(const LoginUser*) {
    using U = LoginUser;
    static const RecordTable t =
        makeTable("LoginUser", 9,
                  {field(0, "Uuid", &U::Uuid), field(1, "Username", &U::Username),
                   field(2, "PublicKey", &U::PublicKey), field(3, "CommonName", &U::CommonName),
                   field(4, "Superuser", &U::Superuser), field(5, "ExpiresAt", &U::ExpiresAt),
                   field(6, "PublicKeys", &U::PublicKeys), field(7, "ProfileData", &U::ProfileData),
                   field(8, "Fingerprints", &U::Fingerprints)});
    return t;
}

LoginFileOps& loginFileOps() {
    static LoginFileOps ops = defaultLoginFileOps();
    return ops;
}

namespace {

using json = nlohmann::json;

const char* const formType = "application/x-www-form-urlencoded";

std::mutex loginPolicyMutex;
LoginUserMap inMemoryPolicy;  // only under loginPolicyMutex

const RE2& keyPattern() {
    static const RE2 re(loginKeyPattern);
    return re;
}

std::string joined(const std::vector<std::string>& items, const char* sep) {
    return fmt::format("{}", fmt::join(items, sep));
}

// A platform id as a decimal number; anything else (signs, blanks, a number the
// local ids cannot hold) is refused.
Result<std::uint32_t> localUid(const std::string& uuid) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(uuid.data(), uuid.data() + uuid.size(), n);
    if (uuid.empty() || ec == std::errc::invalid_argument || end != uuid.data() + uuid.size() ||
        uuid.find_first_not_of("0123456789") != std::string::npos)
        return {0, errorf("parsing \"{}\": invalid syntax", uuid)};
    // 4294967295 is the "no id" value of the system calls.
    if (ec == std::errc::result_out_of_range || n > 4294967294ULL - loginUidOffset)
        return {0, errorf("parsing \"{}\": value out of range", uuid)};
    return {static_cast<std::uint32_t>(n + loginUidOffset), {}};
}

// A field of a record line: the file separates fields by ":" and records by lines.
bool recordFieldUsable(const std::string& s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return c == ':' || u < 0x20 || u == 0x7f;
    });
}

bool base64Text(const std::string& s) {
    return !s.empty() && s.find_first_not_of(
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                             "0123456789+/=") == std::string::npos;
}

std::string shownName(const LoginUser& u) {
    return u.Username.empty() ? loginUniquePrefix + u.Uuid : u.Username;
}

Error checkLocalUid(std::uint32_t uid, const std::string& unique) {
    AccountLookup byId = lookupAccountById(uid);
    if (!byId.found && !byId.err) return {};
    if (byId.err) logf("Error looking up UID {}: {}", uid, byId.err);
    AccountLookup byName = lookupAccountByName(unique);
    if (byName.err || !byName.found) {
        Error why = byName.err ? byName.err : errorf("user: unknown user {}", unique);
        return errorf("Error comparing unique UID - will not add to policy file: {}", why);
    }
    if (byName.account.Uid == uid) return {};
    return errorf("UID '{}' already in use by username '{}'", uid, byId.account.Name);
}

// Fails when a local account that is not ours holds the name.
Error checkPreferredName(const std::string& name, const std::string& platformId) {
    AccountLookup a = lookupAccountByName(name);
    if (a.err) {
        logf("Error looking up username {}: {}", name, a.err);
        return {};
    }
    if (!a.found) return {};
    if (a.account.Home == loginHomePrefix + platformId) return {};
    return errorf("Username '{}' already in use by '{}'", name, a.account.FullName);
}

std::string keyFileText(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& k : keys) text += k + "\n";
    return text;
}

}  // namespace

bool loginNameUsable(const std::string& name) {
    // Letters, digits, "_", "." and "-", not leading with "." or "-": never a path
    // step, an option or a field separator.
    static const RE2 re("[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}");
    return RE2::FullMatch(name, re);
}

void mergeLoginUsers(LoginUserMap& policy, std::vector<LoginUser> users) {
    std::map<std::string, int> uses;
    for (const auto& u : users)
        if (!u.Username.empty()) ++uses[u.Username];
    for (auto& u : users) {
        if (u.Username.empty() || uses[u.Username] < 2) continue;
        std::string renamed = u.Username + "_" + u.Uuid;
        logf("Preferred username conflict found with '{}' - updating '{}' to '{}'", u.CommonName,
             u.Username, renamed);
        u.Username = renamed;
    }

    std::set<std::string> present;
    for (const auto& u : users) present.insert(u.Uuid);
    for (auto it = policy.begin(); it != policy.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        const LoginUser& old = it->second;
        logf("User removed from policy: {} {} {}", old.Uuid, old.Username, old.CommonName);
        it = policy.erase(it);
    }

    std::vector<std::string> added;
    for (auto& u : users) {
        auto it = policy.find(u.Uuid);
        if (it == policy.end()) {
            added.push_back(u.Username);
            policy.emplace(u.Uuid, std::move(u));
            continue;
        }
        LoginUser& cur = it->second;
        if (cur.Username != u.Username) {
            logf("Updating username for QX UID {}: {} -> {}", u.Uuid, cur.Username, u.Username);
            cur.Username = u.Username;
        }
        if (cur.CommonName != u.CommonName) {
            logf("Updating email/common name for '{}' ({}): {} -> {}", cur.Username, u.Uuid,
                 cur.CommonName, u.CommonName);
            cur.CommonName = u.CommonName;
        }
        if (cur.Superuser != u.Superuser) {
            logf("Updating superuser access for '{}' ({}): {} -> {}", cur.Username, u.Uuid,
                 cur.Superuser, u.Superuser);
            cur.Superuser = u.Superuser;
        }
        if (cur.Fingerprints != u.Fingerprints) {
            logf("Updating keys for '{}' ({}): {} -> {}", cur.Username, u.Uuid,
                 joined(cur.Fingerprints, ","), joined(u.Fingerprints, ","));
            cur.Fingerprints = std::move(u.Fingerprints);
            cur.PublicKeys = std::move(u.PublicKeys);
        }
    }
    if (!added.empty()) logf("New users to process ({}): {}", added.size(), joined(added, ", "));
}

namespace {

// The user's keys as the file lists them (type and body), fetching the missing
// ones into user.PublicKeys; keys that cannot be had or parsed are logged and left out.
std::vector<std::string> resolvePublicKeys(LoginUser& user, const PublicKeyFetcher& fetch) {
    // A short key list has no slot for a fetched key: missing entries count as empty.
    if (user.PublicKeys.size() < user.Fingerprints.size())
        user.PublicKeys.resize(user.Fingerprints.size());
    std::vector<std::string> keys;
    for (size_t i = 0; i < user.Fingerprints.size(); ++i) {
        if (user.PublicKeys[i].empty()) {
            auto [key, err] = fetch(user.Fingerprints[i]);
            if (err) {
                logf("Issue obtaining public key for {}: {}", user.Username, err);
                continue;
            }
            if (key.empty()) {
                logf("Key not obtained for fingerprint {} ({})", user.Fingerprints[i],
                     user.Username);
                continue;
            }
            user.PublicKeys[i] = key;
        }
        const std::string& key = user.PublicKeys[i];
        std::string type, body, comment;
        if (!RE2::FullMatch(key, keyPattern(), &type, &body, &comment)) {
            logf("Cannot parse public key for user {} (m={}): {}", user.Username, 0,
                 logExcerpt(key));
            continue;
        }
        // The body lands in a ":"-separated record and in key files: only a real
        // base64 body may.
        if (!base64Text(body)) {
            logf("Cannot parse public key for user {} (m={}): {}", user.Username, 4,
                 logExcerpt(key));
            continue;
        }
        keys.push_back(type + " " + body);
    }
    return keys;
}

// Why the user cannot have a record of its own; empty when it can.
Error recordRefusal(const LoginUser& user, std::uint32_t uid, const std::string& unique) {
    if (!loginNameUsable(unique)) {
        // An id padded with zeros still names a local id but would make an account
        // name longer than the system takes.
        return errorf("Unusable platform id {}", quote(user.Uuid));
    }
    if (!user.Username.empty() && !loginNameUsable(user.Username))
        return errorf("Unusable username {}", quote(user.Username));
    if (!recordFieldUsable(user.CommonName))
        return errorf("Unusable email/common name {}", quote(user.CommonName));
    return checkLocalUid(uid, unique);
}

LoginRecord makeLoginRecord(const LoginUser& user, const std::string& unique, std::uint32_t uid,
                            std::vector<std::string> keys) {
    LoginRecord r;
    r.preferred = user.Username;
    r.unique = unique;
    r.uid = uid;
    r.line = fmt::format("{}:{}:{}:{}:{}:{}:{}\n", r.preferred, r.unique, user.Uuid, uid,
                         user.Superuser ? "Y" : "N", user.CommonName, joined(keys, ":"));
    r.platformId = user.Uuid;
    r.keys = std::move(keys);
    return r;
}

// A record for every user with usable keys and names, by unique name; the others
// go to skipped. A non-numeric Uuid abandons the whole build.
Result<std::map<std::string, LoginRecord>> collectLoginRecords(LoginUserMap& policy,
                                                               const PublicKeyFetcher& fetch,
                                                               std::vector<std::string>& skipped) {
    std::map<std::string, LoginRecord> records;
    for (auto& [uuid, user] : policy) {
        std::vector<std::string> keys = resolvePublicKeys(user, fetch);
        if (keys.empty()) {
            logf("Unable to obtain public keys for user: {}, {}, {}", user.Username, user.Uuid,
                 user.CommonName);
            skipped.push_back(shownName(user));
            continue;
        }
        auto [uid, uerr] = localUid(user.Uuid);
        if (uerr) {
            logf("Error using user.Uuid: {}", uerr);
            return {{}, uerr};
        }
        std::string unique = loginUniquePrefix + user.Uuid;
        if (Error refused = recordRefusal(user, uid, unique)) {
            logf("{} - not adding {} to policy file", refused, user.Username);
            skipped.push_back(shownName(user));
            continue;
        }
        records[unique] = makeLoginRecord(user, unique, uid, std::move(keys));
    }
    return {std::move(records), {}};
}

// The record each local id goes to: "42" and "0042" would share one local id,
// and it goes to the plain form.
std::map<std::uint32_t, std::string> localUidOwners(
    const std::map<std::string, LoginRecord>& records) {
    std::map<std::uint32_t, std::string> uids;
    for (const auto& [unique, r] : records) {
        auto [it, fresh] = uids.emplace(r.uid, unique);
        if (!fresh && r.platformId == std::to_string(r.uid - loginUidOffset)) it->second = unique;
    }
    return uids;
}

// The name a record is listed under, allowed or skipped.
const std::string& listedName(const LoginRecord& r) {
    return r.preferred.empty() ? r.unique : r.preferred;
}

// Whether the record keeps its local id and its preferred name (then taken by
// it); logs why not.
bool claimRecordNames(const LoginRecord& r, const std::map<std::uint32_t, std::string>& uidOwners,
                      std::set<std::string>& taken) {
    if (auto it = uidOwners.find(r.uid); it->second != r.unique) {
        logf("UID '{}' already in use by username '{}' - not adding {} to policy file", r.uid,
             it->second, r.unique);
        return false;
    }
    if (!r.preferred.empty() && r.preferred != r.unique) {
        if (taken.count(r.preferred)) {
            logf("Username '{}' already taken by another user - not adding {} to policy file",
                 r.preferred, r.preferred);
            return false;
        }
        taken.insert(r.preferred);
    }
    return true;
}

// Lists the records that keep their names in the file text, allowed and records.
void admitLoginRecords(std::map<std::string, LoginRecord>& records, PolicyFileContent& out) {
    // One name, one account: a preferred name that is another user's unique name,
    // or that a renamed user already holds, goes to the first user only.
    std::set<std::string> taken;
    for (const auto& [unique, r] : records) taken.insert(unique);
    const std::map<std::uint32_t, std::string> uidOwners = localUidOwners(records);
    for (auto& [unique, r] : records) {
        if (!claimRecordNames(r, uidOwners, taken)) {
            out.skipped.push_back(listedName(r));
            continue;
        }
        out.text += r.line;
        out.allowed.push_back(listedName(r));
        if (!r.preferred.empty()) {
            if (Error err = checkPreferredName(r.preferred, r.platformId)) {
                logf("{} - other NSS plugins may take priority", err);
                r.preferredIsOurs = false;
            }
        }
        out.records.push_back(r);
    }
}

const char* const policyFileHeader =
    "# policy-version:1\n#\n"
    "# preferred_username:quorvex_unique_username:quorvex_uid:local_uid:sudo_permission:"
    "email_address:ssh-key\n";

}  // namespace

Result<PolicyFileContent> buildPolicyFile(LoginUserMap& policy, const PublicKeyFetcher& fetch) {
    PolicyFileContent out;
    auto [records, err] = collectLoginRecords(policy, fetch, out.skipped);
    if (err) return {{}, err};
    out.text = policyFileHeader;
    admitLoginRecords(records, out);
    logf("Users allowed to login: {}", joined(out.allowed, ", "));
    logf("Users skipped to login: {}", joined(out.skipped, ", "));
    return {std::move(out), {}};
}

Error syncCompatKeyFiles(const std::vector<LoginRecord>& records, const std::string& dir) {
    LoginFileOps& ops = loginFileOps();
    auto [files, lerr] = ops.list(dir);
    if (lerr) return lerr;
    std::set<std::string> wanted;
    for (const auto& r : records) {
        std::vector<std::string> names;
        // A preferred name held by a local account that is not ours stays that
        // account's: a key file under it would let the platform user log in as it.
        if (!r.preferred.empty() && r.preferredIsOurs) names.push_back(r.preferred);
        if (r.preferred != r.unique) names.push_back(r.unique);
        std::string content = keyFileText(r.keys);
        for (const auto& name : names) {
            if (!loginNameUsable(name)) continue;
            wanted.insert(name);
            std::string path = pathJoin(dir, name);
            bool update = false;
            if (std::find(files.begin(), files.end(), name) == files.end()) {
                logf("User key file for '{}' does not exist - creating", name);
                update = true;
            } else {
                auto [st, serr] = ops.status(path);
                if (serr) {
                    logf("Issue reading file: {}", serr);
                    update = true;
                } else {
                    if (st.Uid != r.uid) {
                        logf("User ownership incorrectly set");
                        update = true;
                    }
                    if (st.Gid != r.uid) {
                        logf("Group ownership incorrectly set");
                        update = true;
                    }
                    if (st.Mode != 0644) {
                        logf("Permissions incorrectly set");
                        update = true;
                    }
                }
                auto [have, rerr] = ops.read(path);
                if (rerr) {
                    logf("Issue reading file: {}", rerr);
                    update = true;
                } else if (have != content) {
                    logf("Content requires update");
                    update = true;
                }
            }
            if (!update) continue;
            logf("Updating/Creating key file: {}", path);
            if (Error err = ops.write(path, content)) {
                logf("Issue creating key file: {} {}", path, err);
                continue;
            }
            if (Error err = ops.chown(path, r.uid)) {
                logf("Issue changing ownership of key file: {} {}", path, err);
                continue;
            }
            if (Error err = ops.chmod(path, 0644))
                logf("Issue changing ownership of key file: {} {}", path, err);
        }
    }
    for (const auto& name : files) {
        if (wanted.count(name)) continue;
        std::string path = pathJoin(dir, name);
        logf("Removing key file: {}", path);
        if (Error err = ops.remove(path)) logf("Issue deleting key file: {} {}", path, err);
    }
    return {};
}

Error writePolicyFileSafely(const std::string& path, const std::string& content) {
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (dir.empty()) dir = "/";
    std::string tmp = pathJoin(dir, ".policy-XXXXXX");
    int fd = osCreateTempFile(tmp);  // owner-only until it is complete
    if (fd < 0) return errorf("open {}: {}", tmp, std::strerror(errno));
    Error err;
    {
        FdWriter file(fd, true);
        auto [n, werr] = file.Write(content);
        Error cerr = file.Close();
        err = werr ? werr : cerr;
    }
    if (!err) err = loginSetFileMode(tmp, 0644);
    if (!err && osRename(tmp, path) != 0)
        err = errorf("rename {} {}: {}", tmp, path, std::strerror(errno));
    if (err) osRemoveFile(tmp);
    return err;
}

Error loginPolicyEnabled() {
    if (loginPolicyFile.empty()) return Error(loginPolicyNoPath);
    auto slash = loginPolicyFile.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : loginPolicyFile.substr(0, slash);
    if (dir.empty()) dir = "/";
    if (Error err = loginStatError(dir)) return err;
    std::string enable;
    {
        SharedLock lock(StateLock);
        enable = State.EnableLogin;
    }
    if (enable == "off") return Error("State shows not enabled");
    logf("Managed Login Enabled");
    return {};
}

namespace {

// Login-policy replies are asked for up to one byte beyond their bound, so that one
// too large is told from one that just fills it.
constexpr std::size_t loginReplyAsked = loginReplyLimit + 1;

Error loginReplyTooLarge() {
    return errorf("reply larger than {} bytes", loginReplyLimit);
}

// The reply's JSON; the error quotes at most an excerpt of the body.
Result<json> decodeLoginReply(const std::string& body) {
    try {
        return {json::parse(body), {}};
    } catch (const std::exception& e) {
        return {{}, Error(logExcerpt(e.what()))};
    }
}

}  // namespace

Result<LoginPolicy> fetchLoginPolicy(qxclient::Client& client, const std::string& agent) {
    auto res = client.PostLimited(
        "/api/corridon/booter/get_login_policy", formType,
        "agent_id=" + formEscape(agent) + "&use_login_name=true&ssh_host_keys[]=", loginReplyAsked);
    if (res.err) return {{}, Errorf("Error getting login policy: {}", res.err)};
    if (res.resp->StatusCode != 200)
        return {{}, Errorf("Get login policy failed: {}", res.resp->Status)};
    auto [object, rerr] = res.resp->Body.size() > loginReplyLimit
                              ? Result<json>{{}, loginReplyTooLarge()}
                              : decodeLoginReply(res.resp->Body);
    if (rerr) return {{}, Errorf("Error reading or unmarshalling login policy: {}", rerr)};
    if (!object.is_object())
        return {{},
                Errorf("Error reading or unmarshalling login policy: expected an object, got {}",
                       object.type_name())};
    LoginPolicy policy;
    if (Error err = qxclient::ParseObject(object, policy))
        return {{}, Errorf("Error parsing login policy: {}", err)};
    if (debugEnabled()) {
        for (const auto& u : policy.Users)
            logf("  User {} ({}) {} SU:{} {} pk:{} prof:{}", u.Username, u.Uuid, u.CommonName,
                 u.Superuser, u.ExpiresAt == Time{} ? "never" : formatTimeFull(u.ExpiresAt),
                 u.PublicKeys.size(), logExcerpt(u.ProfileData));
    }
    logf("Get login policy successful; received {} entries", policy.Users.size());
    return {std::move(policy), {}};
}

Result<std::string> fetchPublicKey(qxclient::Client& client, const std::string& agent,
                                   const std::string& fingerprint) {
    // Escaped, so a fingerprint can never add fields of its own to the request.
    auto res = client.PostLimited(
        "/api/corridon/key_server/retrieve_public_keys", formType,
        "agent_id=" + formEscape(agent) + "&public_key_fingerprints[]=" + formEscape(fingerprint),
        loginReplyAsked);
    if (res.err) return {{}, Errorf("API Error obtaining public key: {}", res.err)};
    if (res.resp->StatusCode != 200)
        return {{}, Errorf("Response Error obtaining public key: {}", res.resp->Status)};
    if (res.resp->Body.size() > loginReplyLimit)
        return {{}, Errorf("Error reading public key: {}", loginReplyTooLarge())};
    auto [object, rerr] = decodeLoginReply(res.resp->Body);
    if (rerr) return {{}, Errorf("Error unmarshalling public keys: {}", rerr)};
    if (!object.is_object())
        return {{},
                Errorf("Error unmarshalling public keys: expected an object, got {}",
                       object.type_name())};
    auto it = object.find(fingerprint);
    if (it == object.end() || it->is_null()) return {"", {}};
    if (!it->is_string())
        return {{},
                Errorf("Error unmarshalling public keys: key for {} is a {}", fingerprint,
                       it->type_name())};
    return {it->get<std::string>(), {}};
}

Error applyLoginPolicy(const LoginPolicy& policy) {
    std::lock_guard lock(loginPolicyMutex);
    if (Error err = loginPolicyEnabled()) return err;
    mergeLoginUsers(inMemoryPolicy, policy.Users);
    auto client = quorvex;
    std::string agent = agentId;
    auto [content, err] =
        buildPolicyFile(inMemoryPolicy, [&](const std::string& fp) -> Result<std::string> {
            if (!client) return {{}, Error("no platform client")};
            return fetchPublicKey(*client, agent, fp);
        });
    if (err) return err;
    std::string enable;
    {
        SharedLock slock(StateLock);
        enable = State.EnableLogin;
    }
    if (enable == "compat") {
        if (Error cerr = syncCompatKeyFiles(content.records, loginKeysDir)) {
            logf("Error creating compatible key files: {}", cerr);
        } else {
            logf("Compatible key files created");
        }
    }
    return writePolicyFileSafely(loginPolicyFile, content.text);
}

void initLoginPolicy() {
    if (Error err = loginPolicyEnabled()) {
        logf("Managed login disabled: {}", err);
        return;
    }
    (void)withBackOff(100, [] {
        auto client = quorvex;
        if (!client) return Errorf("Error fetching login policy: {}", "no platform client");
        auto [policy, err] = fetchLoginPolicy(*client, agentId);
        if (err) {
            logf("Error fetching login policy: {}", err);
            return err;
        }
        if (Error aerr = applyLoginPolicy(policy)) {
            logf("Error implementing login policy: {}", aerr);
            return aerr;
        }
        return Error();
    });
}

void updateLoginPolicy(const json& data) {
    if (Error err = loginPolicyEnabled()) {
        logf("Skipping login policy: {}", err);
        return;
    }
    LoginPolicy policy;
    if (Error err = qxclient::ParseObject(data, policy)) {
        logf("Error parsing login policy update: {}", err);
        return;
    }
    if (Error err = applyLoginPolicy(policy)) logf("Error processing login policy update: {}", err);
}

void resetLoginPolicy() {
    std::lock_guard lock(loginPolicyMutex);
    inMemoryPolicy.clear();
}

void handleGetManagedLoginControl(net::LocalRequest&, net::ResponseWriter& w) {
    std::string enable;
    {
        SharedLock lock(StateLock);
        enable = State.EnableLogin;
    }
    net::writeJSON(w, 200, fmt::format("{{\"enable_login\":\"{}\"}}", enable));
}

void handlePutManagedLoginControl(net::LocalRequest& req, net::ResponseWriter& w) {
    auto query = req.Query();
    auto it = query.find("enable_login");
    std::string value = it == query.end() ? "" : it->second;
    if (value != "on" && value != "off" && value != "compat") {
        net::writeText(w, 400, "Unknown state provided");
        return;
    }
    {
        LockGuard lock(StateLock);
        State.EnableLogin = value;
    }
    saveState(opts.boot);
    if (value != "off") agentTasks().start("login-policy", [] { initLoginPolicy(); });
    net::writeText(w, 200, "");
}

void addLoginRoutes(qxclient::Router& router) {
    router.Handle("GET", "/orv/login/control", handleGetManagedLoginControl);
    router.Handle("PUT", "/orv/login/control", handlePutManagedLoginControl);
}

}  // namespace ostrevo
