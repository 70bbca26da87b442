// File operations and process trees of the script launcher on Linux.
#include "exec_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostrevo {

Error osWriteScript(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) return errorf("open {}: {}", path, std::strerror(errno));
    std::string data;
    if (text.substr(0, byteOrderMark.size()) != byteOrderMark) data = byteOrderMark;
    data.append(text);
    size_t done = 0;
    Error err;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errorf("write {}: {}", path, std::strerror(errno));
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && !err) err = errorf("close {}: {}", path, std::strerror(errno));
    return err;
}

Error osCreateLink(const std::string& oldPath, const std::string& newPath) {
    if (::link(oldPath.c_str(), newPath.c_str()) != 0)
        return errorf("link {} {}: {}", oldPath, newPath, std::strerror(errno));
    return {};
}

Error osCheckScriptExecutable(const std::string& path) {
    // Plugins run through PowerShell, so existence is all that matters, as on Windows.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errorf("stat {}: {}", path, std::strerror(errno));
    return {};
}

namespace {
// Whether a process of the group is still running. Zombies do not count: they
// have ended, and reaping those the agent did not start is up to their parent.
bool groupRunning(pid_t group) {
    if (::kill(-group, 0) != 0) return errno == EPERM;
    DIR* proc = ::opendir("/proc");
    if (!proc) return true;
    bool running = false;
    while (dirent* e = ::readdir(proc)) {
        const char* name = e->d_name;
        if (*name < '0' || *name > '9') continue;
        char path[320];  // room for any directory name
        std::snprintf(path, sizeof path, "/proc/%s/stat", name);
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "pid (command) state ppid pgrp ...": the command may hold blanks and parentheses.
        const char* close = std::strrchr(buf, ')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (!close || std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z' && state != 'X') {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
}
}  // namespace

void osSignalProcessTree(const processTreeRef& tree, bool force) {
    if (tree.leader <= 0) return;
    ::kill(-static_cast<pid_t>(tree.leader), force ? SIGKILL : SIGTERM);
}

bool osProcessTreeRunning(const processTreeRef& tree) {
    return tree.leader > 0 && groupRunning(static_cast<pid_t>(tree.leader));
}

void osReleaseProcessTree(processTreeRef&) {}

void osAwaitLeaderExit(const processTreeRef& tree) {
    if (tree.leader <= 0) return;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(tree.leader), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
}

}  // namespace ostrevo
