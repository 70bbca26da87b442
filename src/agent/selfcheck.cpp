#include "agent/selfcheck.h"

#include <fmt/format.h>

namespace ostrevo {

std::string selfCheckCauseLine(const Error& err, const std::string& clientId,
                               const std::string& account) {
    const std::string& subject = err.causeSubject();
    switch (err.cause()) {
        case Cause::ConnectionRefused:
            return fmt::format("Self-check cause: connection refused by {}", subject);
        case Cause::NameNotFound:
            return fmt::format("Self-check cause: name not found: {}", subject);
        case Cause::TLSTrust:
            return fmt::format(
                "Self-check cause: TLS trust: the certificate of {} is not trusted by the CA "
                "store",
                subject);
        case Cause::CredentialsRefused:
            return fmt::format(
                "Self-check cause: credentials refused: {} to the token request of client {}",
                subject, clientId);
        case Cause::AccountUnknown:
            return fmt::format(
                "Self-check cause: account unknown: {} to the instance lookup in account {}",
                subject, account);
        case Cause::None:
            break;
    }
    return "Self-check cause: other, see the next line";
}

}  // namespace ostrevo
