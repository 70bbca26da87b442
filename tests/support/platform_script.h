// Programs that tests start, written for the platform: a POSIX shell script on
// Linux, what the Windows code path runs on the Windows build.
#pragma once

#include "support/testutil.h"

#include <string>

namespace ostrevo::testing {

// The same behaviour in each platform's form.
struct PlatformText {
    std::string posix;    // a shell script's body (after its "#!/bin/sh" line)
    std::string windows;  // a PowerShell script, or the self-check stand-in's steps
};

// A plugin at dir/name plus the platform's extension: an executable shell script
// (".sh"), or on Windows a PowerShell script (".ps1") for the stand-in. Its path.
std::string writePluginScript(const TempDir& dir, const std::string& name,
                              const PlatformText& text);

// A program at dir/name that a self-check starts: an executable shell script, or
// on Windows a copy of the self-check stand-in ("name.exe", tools/win/selfcheck.cpp)
// that runs the steps in "name.txt" beside it. Its path.
std::string writeProgram(const TempDir& dir, const std::string& name, const PlatformText& text);

// A regular file at dir/name that is no program: mode 0644, or on Windows a name
// without a program's extension. Its path.
std::string writeNonProgram(const TempDir& dir, const std::string& name);

}  // namespace ostrevo::testing
