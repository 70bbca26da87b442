// File operations and process trees of the script launcher on Linux.
#include "runs/exec_os.h"

#include "base/process_launch_posix.h"
#include "runs/exec_os_impl.h"

#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>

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

namespace {

// The parent's copy of a pipe's write end, closed once the child has its own.
struct PipeWriteEnd {
    int fd = -1;
    PipeWriteEnd() = default;
    PipeWriteEnd(const PipeWriteEnd&) = delete;
    PipeWriteEnd& operator=(const PipeWriteEnd&) = delete;
    ~PipeWriteEnd() {
        if (fd >= 0) ::close(fd);
    }
};

Error openPipe(asio::readable_pipe& readEnd, PipeWriteEnd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errorf("pipe: {}", std::strerror(errno));
    writeEnd.fd = fds[1];
    boost::system::error_code ec;
    readEnd.assign(fds[0], ec);
    if (ec) {
        ::close(fds[0]);
        return errorf("pipe: {}", ec.message());
    }
    return {};
}

// A script's output pipe, as large as the system allows without privilege
// (1 MiB by default): a script printing fast then writes on while the copy
// pauses, rather than waiting for it. Where it cannot grow it stays as it is.
Error openOutputPipe(outputPipe& readEnd, PipeWriteEnd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errorf("pipe: {}", std::strerror(errno));
    writeEnd.fd = fds[1];
    readEnd.fd = fds[0];
    (void)::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    return {};
}
}  // namespace

const char* const searchPathName = "$PATH";

Error exitError(bp::native_exit_code_type code) {
    if (WIFEXITED(code)) {
        if (WEXITSTATUS(code) == 0) return {};
        return errorf("exit status {}", WEXITSTATUS(code));
    }
    if (WIFSIGNALED(code)) return errorf("signal: {}", ::strsignal(WTERMSIG(code)));
    return errorf("exit status {}", code);
}

size_t outputPipe::read(char* buf, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return 0;
    }
}

void outputPipe::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

Error startScript(asio::io_context& ctx, const bp::filesystem::path& exe,
                  const std::vector<std::string>& args, outputPipe& out, outputPipe& err,
                  const std::vector<std::string>& env, const std::string& startDir,
                  processTreeRef& tree, std::optional<bp::process>& proc) {
    // Close-on-exec pipes: a child started at the same moment elsewhere
    // must not inherit this script's write ends and hold them open.
    PipeWriteEnd outEnd, errEnd;
    if (auto perr = openOutputPipe(out, outEnd)) return perr;
    if (auto perr = openOutputPipe(err, errEnd)) return perr;
    proc.emplace(forkSafeLauncher{}(
        ctx.get_executor(), exe, args, bp::process_stdio{nullptr, outEnd.fd, errEnd.fd},
        bp::process_environment(env), bp::process_start_dir(startDir), unblockedSignals{}));
    tree.leader = proc->id();
    return {};
}

Error startCombined(asio::io_context& ctx, const bp::filesystem::path& exe,
                    const std::vector<std::string>& args, asio::readable_pipe& out,
                    processTreeRef& tree, std::optional<bp::process>& proc) {
    PipeWriteEnd writeEnd;
    if (auto err = openPipe(out, writeEnd)) return err;
    proc.emplace(forkSafeLauncher{}(ctx.get_executor(), exe, args,
                                    bp::process_stdio{nullptr, writeEnd.fd, writeEnd.fd},
                                    unblockedSignals{}));
    tree.leader = proc->id();
    return {};
}

}  // namespace ostrevo
