// Starting child processes from a program with many threads (POSIX; Windows
// uses the library's own launcher).
#pragma once

#include <boost/process/v2/process.hpp>

#include <boost/process/v2/posix/default_launcher.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ostrevo {

// Boost's launchers tell the io_context about the fork in the child, which
// allocates. Between fork and exec only async-signal-safe calls are sound: a
// lock that another thread held at the fork (an allocator's, say) never comes
// free in the child, and the launch hangs. This one forks and execs with the
// same initializers and nothing else in the child but system calls. Every
// child leads a process group of its own, so that it and whatever it starts
// can be ended together.
struct forkSafeLauncher : boost::process::v2::posix::default_launcher {
    template <typename Executor, typename Args, typename... Inits>
    boost::process::v2::basic_process<Executor> operator()(
        Executor exec, const boost::process::v2::filesystem::path& executable, Args&& args,
        Inits&&... inits) {
        namespace detail = boost::process::v2::posix::detail;
        using Process = boost::process::v2::basic_process<Executor>;
        boost::system::error_code ec;
        auto argv = this->build_argv_(executable, std::forward<Args>(args));
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throwError(errno);
        struct Closer {
            int* fds;
            ~Closer() {
                for (int i : {0, 1})
                    if (fds[i] >= 0) ::close(fds[i]);
            }
        } closer{p};
        ec = detail::on_setup(*this, executable, argv, inits...);
        if (ec) {
            detail::on_error(*this, executable, argv, ec, inits...);
            throwError(ec);
        }
        fd_whitelist.push_back(p[1]);
        std::sort(fd_whitelist.begin(), fd_whitelist.end());
        pid = ::fork();
        if (pid == -1) {
            int err = errno;
            detail::on_fork_error(*this, executable, argv, ec, inits...);
            throwError(err);
        }
        if (pid == 0) {
            ::close(p[0]);
            if (::setpgid(0, 0) != 0) ec.assign(errno, boost::system::system_category());
            if (!ec) ec = detail::on_exec_setup(*this, executable, argv, inits...);
            if (!ec) closeOthers();
            if (!ec)
                ::execve(executable.c_str(), const_cast<char* const*>(argv),
                         const_cast<char* const*>(env));
            int err = ec ? ec.value() : errno;
            ssize_t ignored = ::write(p[1], &err, sizeof err);
            (void)ignored;
            ::_exit(127);  // no exit handlers: they belong to the parent
        }
        ::close(p[1]);
        p[1] = -1;
        int childError = 0;
        ssize_t count;
        while ((count = ::read(p[0], &childError, sizeof childError)) == -1 && errno == EINTR) {
        }
        if (count > 0) {
            int status;
            ::waitpid(pid, &status, 0);
            ec.assign(childError, boost::system::system_category());
            detail::on_error(*this, executable, argv, ec, inits...);
            throwError(ec);
        }
        Process proc(exec, pid);
        detail::on_success(*this, executable, argv, ec, inits...);
        return proc;
    }

  private:
    // Every descriptor not on the (sorted) whitelist: the agent's sockets and
    // files are none of a script's business.
    void closeOthers() {
        unsigned next = 0;
        for (int fd : fd_whitelist) {
            if (fd < 0 || unsigned(fd) < next) continue;
            if (unsigned(fd) > next) ::close_range(next, unsigned(fd) - 1, 0);
            next = unsigned(fd) + 1;
        }
        ::close_range(next, ~0U, 0);
    }

    [[noreturn]] static void throwError(int err) {
        throwError(boost::system::error_code(err, boost::system::system_category()));
    }
    [[noreturn]] static void throwError(const boost::system::error_code& ec) {
        throw boost::system::system_error(ec, "exec");
    }
};

// The agent keeps its shutdown signals blocked for the signal watcher; a child
// inherits that mask across exec and could then not be stopped by them.
struct unblockedSignals {
    template <typename Launcher, typename Path>
    boost::system::error_code on_exec_setup(Launcher&, const Path&, const char* const*(&)) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        return {};
    }
};

}  // namespace ostrevo
