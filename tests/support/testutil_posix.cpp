/*
 * Gives the shared helpers their Linux side: starting and signalling processes, and answers about
 * this process and the system from /proc, socket options or constants. A process may vanish
 * between being listed and being read; readFile then returns an empty string, which the parsing
 * here takes as nothing found. The kill functions only send signals and leave reaping to whoever
 * started the process, while a LinuxPeer owns its child from the spawn to waitpid.
 */
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <boost/process/v2/environment.hpp>

#include "base/process_launch_posix.h"
#include "support/proc_status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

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

void killProcessTree(int pid) {
    // Parents from /proc, then the tree below pid, stopped first so that none of
    // it starts another process meanwhile.
    std::multimap<int, int> children;
    std::error_code ec;
    // The error_code forms end the loop on a failure instead of throwing.
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = readFile("/proc/" + name + "/stat");
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last one. In "42 (a) b) S 7" the state is at close + 2 and
        // the parent, 7, at close + 4.
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        int ppid = std::atoi(stat.c_str() + close + 4);
        children.emplace(ppid, std::atoi(name.c_str()));
    }
    std::vector<int> tree{pid};
    // The list grows while it is walked. If 10 has the children 11 and 12, and 11 has 13, it
    // becomes 10, 11, 12, 13. A pid without children stays alone in it.
    for (size_t i = 0; i < tree.size(); ++i) {
        auto [first, last] = children.equal_range(tree[i]);
        for (auto c = first; c != last; ++c) tree.push_back(c->second);
    }
    for (int p : tree) ::kill(p, SIGSTOP);
    // SIGKILL ends a stopped process too, so none has to be continued first.
    for (int p : tree) ::kill(p, SIGKILL);
}

std::optional<bool> listensExclusively(int port) {
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        // Fails for a closed descriptor and for one that is no socket, so both are passed over.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
            continue;
        // Only IPv4 listeners count. The family is checked before the port, which is in network
        // byte order.
        sockaddr_in addr{};
        socklen_t alen = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 ||
            addr.sin_family != AF_INET || ntohs(addr.sin_port) != port)
            continue;
        int shared = 0;
        // getsockopt writes the length back, so it is set again before each use.
        len = sizeof shared;
        if (::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &shared, &len) != 0) return std::nullopt;
        return shared == 0;
    }
    return std::nullopt;
}

std::string missingFileText() {
    return std::strerror(ENOENT);
}

long threadCount() {
    return procStatusField(::getpid(), "Threads");
}

std::string bootIdPattern() {
    return "[0-9a-f-]{36}";
}

bool directoriesOpenForReading() {
    return true;
}

long reactorOwnThreads() {
    return 0;
}

bool underWine() {
    return false;
}

std::string systemCaBundleFile() {
    return "/etc/ssl/certs/ca-certificates.crt";
}

long peakResidentKiB() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Linux gives this value in KiB already.
    return ru.ru_maxrss;
}

LinuxPeer::LinuxPeer(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir, const std::string& pidFile)
    : pidPath_(dir + "/" + pidFile) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of all, which must stay unchanged until the spawn is
    // done.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Changes the directory in the child only; the test process keeps its own.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = 0;
    // posix_spawnp returns an error number, not -1. After a failure pid_ stays 0 and the
    // destructor has nothing to end.
    started_ = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    pid_ = started_ ? pid : 0;
}

LinuxPeer::~LinuxPeer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

bool processEnded(int pid) {
    // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM for
    // another user's process, means that it does.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace ostrevo::testing
