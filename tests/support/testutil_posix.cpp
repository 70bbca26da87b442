#include "support/testutil.h"
#include "support/testutil_os.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

namespace ostrevo::testing {

void signalProcess(int pid, int sig) {
    ::kill(pid, sig);
}

void killProcess(int pid) {
    ::kill(pid, SIGKILL);
}

std::optional<bool> listensExclusively(int port) {
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
            continue;
        sockaddr_in addr{};
        socklen_t alen = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 ||
            addr.sin_family != AF_INET || ntohs(addr.sin_port) != port)
            continue;
        int shared = 0;
        len = sizeof shared;
        if (::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &shared, &len) != 0) return std::nullopt;
        return shared == 0;
    }
    return std::nullopt;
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
