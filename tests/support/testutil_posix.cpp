/*
 * Signals go out through kill, and a process's end is read from kill and /proc.
 */
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <signal.h>

#include <cerrno>

namespace ostrevo::testing {

void signalProcess(int pid, int sig) {
    ::kill(pid, sig);
}

void killProcess(int pid) {
    ::kill(pid, SIGKILL);
}

bool underWine() {
    return false;
}

bool processEnded(int pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    // The name in parentheses may itself hold ")", hence the last one: "7 (a) b) Z" gives Z, a
    // zombie.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace ostrevo::testing
