// The platform's part of managed login, shared by login_policy.cpp and its
// per-platform files.
#pragma once

#include "base/error.h"

#include <string>

namespace ostrevo {

// Sets the permission bits of a file the agent made itself.
Error loginSetFileMode(const std::string& path, unsigned mode);
// The file-status error of path ("stat <path>: <reason>"); none when it exists.
Error loginStatError(const std::string& path);

}  // namespace ostrevo
