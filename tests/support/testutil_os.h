// What the test helpers need of the operating system beyond the agent's own
// platform layer: a launcher for child processes and signals to them.
#pragma once

#include <boost/process/v2/process.hpp>

#include <optional>
#include <string>

#ifdef _WIN32
#include <boost/process/v2/windows/default_launcher.hpp>
#else
#include "base/process_launch_posix.h"
#endif

namespace ostrevo::testing {

#ifdef _WIN32
using testLauncher = boost::process::v2::windows::default_launcher;
inline constexpr char pathListSeparator = ';';
#else
using testLauncher = forkSafeLauncher;
inline constexpr char pathListSeparator = ':';
#endif

// Sends sig to the process pid (on Windows, where there are no signals to
// another process, any signal ends it).
void signalProcess(int pid, int sig);
// Ends the process pid at once (SIGKILL here, TerminateProcess on Windows).
void killProcess(int pid);
// Ends the process pid and every process descended from it, each by its pid.
void killProcessTree(int pid);

// Whether this process's socket listening on port keeps the port to itself
// (Windows: SO_EXCLUSIVEADDRUSE; Linux: no SO_REUSEPORT); nothing when no
// such socket is found.
std::optional<bool> listensExclusively(int port);
// Whether the tests run under Wine, whose system lacks some of Windows' facilities.
bool underWine();

#ifdef _WIN32
// A file's access list as the system gives it back: "protected" (nothing inherited
// from the directory) or "inherits", then each entry as "allow SID mask" (hex), with
// " inherited" after entries the directory handed down; the error text on failure.
std::string fileAccessList(const std::string& path);
#endif

}  // namespace ostrevo::testing
