// Managed login: the platform's login policy as it arrives serialized.
#pragma once

#include "base/misc.h"
#include "qxclient/cr_object.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrevo {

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

// Why managed login is off on this platform.
inline constexpr const char* loginPolicyNoPath =
    "No path for the NSS login policy file has been defined for this OS";

// A policy update pushed by the platform. No policy file path exists on this
// platform, so it only logs that the update is skipped.
void updateLoginPolicy(const nlohmann::json& data);
const qxclient::RecordTable& serializedTable(const LoginUser*);

}  // namespace ostrevo
