// Test fixtures and programs written for the platform: a POSIX shell script on
// Linux; on the Windows build what the Windows code path runs (the part of
// PowerShell that the stand-in tools/win/powershell.cpp runs, or a stand-in
// program).
#pragma once

#include "support/testutil.h"

#include <string>
#include <vector>

namespace ostrevo::testing {

// The text of this platform's fixture: posix here, windows on Windows.
const std::string& platformScript(const std::string& posix, const std::string& windows);

// How a script's output lines end: a line feed, PowerShell's CR LF on Windows.
extern const std::string scriptNewline;

// A program and its arguments that run the script file at path with this
// platform's shell (on Windows the PowerShell stand-in, found on PATH).
struct ScriptCommand {
    std::string program;
    std::vector<std::string> args;
};
ScriptCommand scriptCommand(const std::string& path);

// The path of the stand-in program name (powershell, shutdown) of this build.
std::string standinProgram(const std::string& name);

// Puts a "powershell" into dir/bin that records how it was started: its
// arguments, environment and working directory into dir/args, dir/env and
// dir/cwd (arguments and variables each followed by a NUL byte, the directory
// by a line feed); it writes "out-line" to standard output, "err-line" to
// standard error, and exits with $FAKE_EXIT (0 when unset).
void installRecordingPowerShell(const std::string& dir);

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
