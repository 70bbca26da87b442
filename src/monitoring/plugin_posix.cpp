// Plugin processes on Linux: a fork-safe launch into a process group of its
// own, the output read until the process ends.
#include "monitoring/plugin.h"

#include "base/process_launch_posix.h"

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ostrevo::monitoring {

namespace bp = boost::process::v2;

namespace {

Error exitError(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return errorf("exit status {}", WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) return errorf("signal: {}", ::strsignal(WTERMSIG(status)));
    return errorf("exit status {}", status);
}

class posixPluginProcess : public PluginProcess {
  public:
    posixPluginProcess(int pid, int outFd) : pid_(pid), out_(outFd) {
        pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    ~posixPluginProcess() override {
        if (out_ >= 0) ::close(out_);
        if (pidFd_ >= 0) ::close(pidFd_);
        std::lock_guard lock(mu_);
        if (!reaped_) {
            // Never left running or as a zombie by a process object that is gone.
            ::kill(-pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }

    int pid() const override { return pid_; }

    Error kill(bool force) override {
        std::lock_guard lock(mu_);
        if (reaped_) return Error("os: process already finished");
        // The whole group: a script's own children hold the output pipe too.
        if (::kill(-pid_, force ? SIGKILL : SIGTERM) != 0 && errno != ESRCH)
            return errorf("kill: {}", std::strerror(errno));
        return {};
    }

    Error wait(const std::function<Result<size_t>(std::string_view)>& sink) override {
        Error sinkErr;
        std::vector<char> buf(64 * 1024);
        bool eof = false;
        bool exited = false;
        while (!eof) {
            pollfd fds[2] = {{out_, POLLIN, 0}, {pidFd_, POLLIN, 0}};
            // Without a pidfd the exit is looked for once a second.
            int n = ::poll(fds, pidFd_ >= 0 ? 2 : 1, pidFd_ >= 0 ? -1 : 1000);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) {
                ssize_t got = ::read(out_, buf.data(), buf.size());
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    eof = true;
                    break;
                }
                if (!sinkErr) {
                    auto [count, err] = sink(std::string_view(buf.data(), size_t(got)));
                    (void)count;
                    sinkErr = err;
                }
                continue;
            }
            if (pidFd_ >= 0 ? fds[1].revents != 0 : exitedNow()) {
                exited = true;
                break;
            }
        }
        if (exited) drainAvailable(sink, sinkErr, buf);

        int status = 0;
        {
            std::lock_guard lock(mu_);
            // Children the plugin left behind would hold its pipe and outlive
            // it; the group id stays ours while the leader is unreaped.
            ::kill(-pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        if (auto err = exitError(status)) return err;
        return sinkErr;
    }

  private:
    bool exitedNow() {
        siginfo_t info{};
        return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

    // What the process wrote before it ended; a child of it may keep the pipe open.
    void drainAvailable(const std::function<Result<size_t>(std::string_view)>& sink, Error& sinkErr,
                        std::vector<char>& buf) {
        int flags = ::fcntl(out_, F_GETFL);
        ::fcntl(out_, F_SETFL, flags | O_NONBLOCK);
        for (;;) {
            ssize_t got = ::read(out_, buf.data(), buf.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (!sinkErr) {
                auto [count, err] = sink(std::string_view(buf.data(), size_t(got)));
                (void)count;
                sinkErr = err;
            }
        }
    }

    const int pid_;
    int out_;
    int pidFd_ = -1;
    std::mutex mu_;
    bool reaped_ = false;
};

}  // namespace

Result<PluginProcessPtr> osStartPlugin(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env) {
    try {
        auto exe = bp::environment::find_executable(program);
        if (exe.empty())
            return {nullptr, errorf("exec: \"{}\": executable file not found in $PATH", program)};
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {nullptr, errorf("pipe: {}", std::strerror(errno))};
        struct WriteEnd {
            int fd;
            ~WriteEnd() { ::close(fd); }
        } writeEnd{fds[1]};
        boost::asio::io_context ctx;
        std::optional<bp::process> proc;
        try {
            proc.emplace(forkSafeLauncher{}(ctx.get_executor(), exe, args,
                                            bp::process_stdio{nullptr, fds[1], nullptr},
                                            bp::process_environment(env), unblockedSignals{}));
        } catch (...) {
            ::close(fds[0]);
            throw;
        }
        int pid = proc->id();
        // The process object would end the child when it goes; ours owns it now.
        proc->detach();
        return {std::make_shared<posixPluginProcess>(pid, fds[0]), {}};
    } catch (const std::exception& e) {
        return {nullptr, errorf("start {}: {}", program, e.what())};
    }
}

}  // namespace ostrevo::monitoring
