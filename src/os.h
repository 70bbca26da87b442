// The platform layer: the few operating-system facilities the agent needs.
// os_windows.cpp holds the Windows code, os_posix.cpp the stand-ins used here.
#pragma once

#include "error.h"
#include "misc.h"

#include <string>

namespace ostrevo {

// The TEMP directory (Linux: TEMP, else TMPDIR, else /tmp).
std::string osTempDir();
// The ProgramData directory (Linux: ProgramData, else /var/lib).
std::string osProgramDataDir();

// The moment the operating system started.
Result<Time> osBootTime();

struct FileTimes {
    Time access;
    Time modification;
    Time creation;
};
// Access, modification and creation time of a file.
Result<FileTimes> osFileTimes(const std::string& path);

// The current account's user name; empty when it cannot be determined.
std::string osUserName();

}  // namespace ostrevo
