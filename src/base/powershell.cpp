#include "base/powershell.h"

namespace ostrevo {

std::string powerShellCommandText(const std::string& path) {
    // PowerShell also ends a single-quoted string at the typographic single
    // quotes U+2018 to U+201B, so those are doubled like the plain one.
    std::string quoted;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\'') {
            quoted += "''";
        } else if (path.compare(i, 2, "\xE2\x80") == 0 && i + 2 < path.size() &&
                   static_cast<unsigned char>(path[i + 2]) >= 0x98 &&
                   static_cast<unsigned char>(path[i + 2]) <= 0x9B) {
            quoted.append(path, i, 3);
            quoted.append(path, i, 3);
            i += 2;
        } else {
            quoted += path[i];
        }
    }
    return "$OutputEncoding = New-Object -typename System.Text.UTF8Encoding; "
           "[Console]::OutputEncoding = $OutputEncoding; & '" +
           quoted + "'";
}

}  // namespace ostrevo
