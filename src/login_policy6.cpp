#include "login_policy6.h"

#include "base/log.h"

namespace ostrevo {

using qxclient::field;
using qxclient::makeTable;
using qxclient::RecordTable;

// The pointer argument is never read; its type alone picks the overload. The table is a
// function-local static, so it is built once, on the first call, and the returned reference stays
// valid afterwards.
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

void updateLoginPolicy(const nlohmann::json&) {
    logf("Skipping login policy: {}", loginPolicyNoPath);
}

}  // namespace ostrevo
