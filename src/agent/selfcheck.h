// The line a failed self-check logs before its last one: the cause in the words an
// administrator acts on, the same on every system.
#pragma once

#include "base/error.h"

#include <string>

namespace ostrevo {

// "Self-check cause: ..." for err, naming the client id or the account where the
// cause is theirs. Never any part of the client secret.
std::string selfCheckCauseLine(const Error& err, const std::string& clientId,
                               const std::string& account);

}  // namespace ostrevo
