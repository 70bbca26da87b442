// Managed login: the platform's login policy as it arrives serialized.
#pragma once

#include "base/misc.h"
#include "qxclient/cr_object.h"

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
const qxclient::RecordTable& serializedTable(const LoginUser*);

}  // namespace ostrevo
