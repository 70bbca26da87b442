#include "support/testutil.h"
#include "support/testutil_os.h"

#include <boost/process/v2/environment.hpp>

#include "base/process_launch_posix.h"
#include "support/proc_status.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrevo::testing {

const char pathListSeparator = ':';

boost::process::v2::process launchTestProcess(boost::asio::any_io_executor exec,
                                              const std::string& path,
                                              const std::vector<std::string>& args,
                                              boost::process::v2::process_stdio stdio,
                                              const std::vector<std::string>& envLines) {
    return forkSafeLauncher{}(exec, path, args, std::move(stdio),
                              boost::process::v2::process_environment(envLines));
}

void signalProcess(int pid, int sig) {
    ::kill(pid, sig);
}

void killProcess(int pid) {
    ::kill(pid, SIGKILL);
}

std::string missingFileText() {
    return std::strerror(ENOENT);
}

long threadCount() {
    return procStatusField(::getpid(), "Threads");
}

bool underWine() {
    return false;
}

bool processEnded(int pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace ostrevo::testing
