// The command text that makes PowerShell run one file, shared by the script
// launcher and the monitoring plugins.
#pragma once

#include <string>

namespace ostrevo {

// The "-Command" text that runs path (single quotes doubled): the prelude that
// switches the output to UTF-8, then & 'path'.
std::string powerShellCommandText(const std::string& path);

}  // namespace ostrevo
