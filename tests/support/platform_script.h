// Test fixtures in the script language of the platform's shell stand-in: the
// POSIX shell on Linux, the part of PowerShell that the Windows stand-in
// (tools/win/powershell.cpp) runs on Windows.
#pragma once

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

}  // namespace ostrevo::testing
