/*
 * Starts programs for the tests and collects what they print, either to their end in one call or
 * in the background, and builds the paths and environment the agent under test needs. Both ways
 * first turn argv and env into a Command, which puts the agent under Wine when ORV_WINE_AGENT is
 * set, and then read two output pipes through asio. runProgram drives its io_context on the
 * calling thread while a helper thread blocks on the exit. Child gives its io_context a thread of
 * its own, so its output and reader count are shared under a mutex, and its caller polls for the
 * exit.
 */
#include "support/testutil.h"

#include <boost/asio.hpp>
#include <boost/process/v2.hpp>

#include "base/os.h"
#include "support/testutil_os.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ostrevo::testing {

namespace bp = boost::process::v2;
namespace asio = boost::asio;

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvtest-XXXXXX").string();
    // When this throws, the destructor does not run, so remove_all there only ever gets a
    // directory that was created here.
    if (!osCreateTempDir(tmpl)) throw std::runtime_error("could not create " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\0') {
            // For the bytes a NUL b NUL c this yields "a" and "b"; two NULs in a row yield an
            // empty field between them.
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

size_t longestLine(const std::string& text) {
    size_t longest = 0;
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        longest = std::max(longest, end - start);
        // Steps over the line feed. For "ab\nabcd" the lines are 0 to 2 and 3 to 7, the result is
        // 4, and start becomes 8, past the size of 7, which ends the loop.
        start = end + 1;
    }
    return longest;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string, not as an error. waitForFileText
    // relies on this while it waits for a file that does not exist yet.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

std::map<std::string, std::string> currentEnv() {
    std::map<std::string, std::string> env;
    for (const std::string& kv : osEnvironment()) {
        auto eq = kv.find('=', 1);  // Windows has names like "=C:"
        // Only the first '=' found splits: "A=b=c" gives A and "b=c", and "=C:=C:\dir" gives "=C:"
        // and "C:\dir". An entry without one is dropped.
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
}

namespace {

// The command that starts argv with env: the agent under Wine in Windows-agent
// mode (its paths on Z:, Wine's own settings added), anything else as it is.
struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // Decides later how the program is stopped: with its whole process tree, and with SIGINT in
    // place of SIGTERM.
    bool wineAgent = false;
};

Command command(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env) {
    Command c;
    // Only an argv[0] spelled exactly as agentBinary() returns it is wrapped; other programs a
    // test starts run directly even in this mode.
    c.wineAgent = wineAgentMode() && !argv.empty() && argv[0] == agentBinary();
    if (!c.wineAgent) {
        c.argv = argv;
        for (auto& [k, v] : env) c.env.push_back(k + "=" + v);
        return c;
    }
    c.argv = {osGetEnv("ORV_WINE").value_or("/usr/bin/wine"), argv[0]};
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // "-name=/path" and "/path" name files; other arguments stay as they are.
        auto eq = a.find('=');
        // "-config=/tmp/a" becomes "-config=Z:\tmp\a". "-n=5" and "-v" fall to the else branch,
        // where agentPath leaves them alone because they do not begin with a slash.
        if (a.size() > 1 && a[0] == '-' && eq != std::string::npos && eq + 1 < a.size() &&
            a[eq + 1] == '/')
            c.argv.push_back(a.substr(0, eq + 1) + agentPath(a.substr(eq + 1)));
        else
            c.argv.push_back(agentPath(a));
    }
    // Collected in a map first, so that a setting made below replaces the test's value instead of
    // adding a second entry of the same name.
    std::map<std::string, std::string> e;
    // PATH and HOME keep their Linux form for Wine itself. Other values are translated whole, so
    // each should hold a single path: "/a:/b" would turn into "Z:\a:\b".
    for (auto& [k, v] : env) e[k] = k == "PATH" || k == "HOME" ? v : agentPath(v);
    // The Linux agent's temporary directory; Wine's own server would take it for its
    // socket's and lose the shared one.
    e.erase("TMPDIR");
    // Wine takes TEMP and ProgramData from the prefix's registry, which the
    // prepared prefix points at these two.
    if (env.count("TEMP")) e["ORV_WINE_TEMP"] = agentPath(env.at("TEMP"));
    // TMP, the system's own temporary directory, is TEMP unless the test names another.
    if (env.count("TMP") || env.count("TEMP"))
        e["ORV_WINE_TMP"] = agentPath(env.count("TMP") ? env.at("TMP") : env.at("TEMP"));
    if (env.count("ProgramData")) e["ORV_WINE_PROGRAMDATA"] = agentPath(env.at("ProgramData"));
    // Taken from the test process when set there, so a test's env need not carry them.
    for (const char* name : {"WINEPREFIX", "WINESERVER", "WINELOADER"})
        if (auto v = osGetEnv(name)) e[name] = *v;
    // Wine's own diagnostics would otherwise land in the standard error that the tests compare.
    e["WINEDEBUG"] = "-all";
    // Disables these two libraries, which keeps Wine from offering to install Mono and Gecko.
    e["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    e.erase("DISPLAY");
    e.erase("WAYLAND_DISPLAY");
    for (auto& [k, v] : e) c.env.push_back(k + "=" + v);
    return c;
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argvIn,
                     const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout) {
    Command cmd = command(argvIn, env);
    const std::vector<std::string>& argv = cmd.argv;
    asio::io_context ctx;
    asio::readable_pipe outPipe(ctx), errPipe(ctx);
    // argv must hold at least the program; begin() + 1 is not valid on an empty vector.
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    bp::process proc = launchTestProcess(ctx.get_executor(), argv[0], args,
                                         bp::process_stdio{nullptr, outPipe, errPipe}, cmd.env);
    RunResult r;
    std::string outBuf, errBuf;
    // This count and both buffers are touched only by handlers inside ctx.run() on this thread, so
    // they need no lock.
    int readersOpen = 2;
    asio::steady_timer drain(ctx);
    auto readAll = [&readersOpen, &drain](asio::readable_pipe& p, std::string& into) {
        auto buf = std::make_shared<std::array<char, 8192>>();
        // Shared, as is the buffer, because the handlers run from ctx.run(), after readAll has
        // returned.
        auto step = std::make_shared<std::function<void()>>();
        *step = [&p, &into, &readersOpen, &drain, buf, step] {
            p.async_read_some(asio::buffer(*buf), [&, buf, step](auto ec, size_t n) {
                into.append(buf->data(), n);
                // The reader holds itself while reading; at the end it lets go.
                if (ec) {
                    *step = nullptr;
                    // With both pipes at their end nothing is left to drain, so a pending wait is
                    // cut short and ctx.run() can return.
                    if (--readersOpen == 0) drain.cancel();
                } else {
                    (*step)();
                }
            });
        };
        (*step)();
    };
    readAll(outPipe, outBuf);
    readAll(errPipe, errBuf);
    asio::steady_timer timer(ctx, timeout);
    // A cancelled timer arrives here with an error and does nothing. A real expiry kills the
    // program, which makes the waiter's wait return, and the rest goes as after a normal exit.
    timer.async_wait([&](auto ec) {
        if (!ec) {
            r.timedOut = true;
            if (cmd.wineAgent) {
                killProcessTree(proc.id());
            } else {
                boost::system::error_code kec;
                proc.terminate(kec);
            }
        }
    });
    // A grandchild left running may hold the pipes open: once the program has
    // ended, what it wrote is read for a moment longer and then the pipes close.
    std::thread waiter([&] {
        boost::system::error_code wec;
        r.exitCode = proc.wait(wec);
        // The timers and readersOpen belong to the thread in ctx.run(), so the waiter posts its
        // work there instead of touching them itself.
        asio::post(ctx, [&] {
            timer.cancel();
            if (readersOpen == 0) return;
            drain.expires_after(std::chrono::milliseconds(500));
            // Runs on expiry and on cancellation alike. Closing the pipes makes reads still
            // pending finish with an error, which ends their loops.
            drain.async_wait([&](auto) {
                boost::system::error_code ignored;
                outPipe.close(ignored);
                errPipe.close(ignored);
            });
        });
    });
    ctx.run();
    // The waiter writes r.exitCode and uses proc and ctx, so it must be done before r is returned
    // and they are destroyed.
    waiter.join();
    r.out = outBuf;
    r.err = errBuf;
    return r;
}

struct Child::Impl {
    asio::io_context ctx;
    asio::readable_pipe outPipe{ctx}, errPipe{ctx};
    // Filled in after Impl exists, as the launch needs its ctx and pipes.
    std::optional<bp::process> proc;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string out, err;
    std::optional<int> exitCode;
    std::thread io;
    bool reaped = false;
    bool wineAgent = false;
    int readersOpen = 2;  // under mu

    // Each finished read starts the next until an error or the end of the pipe. The handler keeps
    // its buffer alive; p and into are members of Impl, which the destructor deletes only after
    // joining the io thread.
    void readLoop(asio::readable_pipe& p, std::string& into) {
        auto buf = std::make_shared<std::array<char, 8192>>();
        p.async_read_some(asio::buffer(*buf), [this, &p, &into, buf](auto ec, size_t n) {
            {
                std::lock_guard lock(mu);
                into.append(buf->data(), n);
                if (ec) --readersOpen;
            }
            cv.notify_all();
            if (!ec) readLoop(p, into);
        });
    }
};

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
    : impl_(new Impl) {
    Command cmd = command(argv, env);
    impl_->wineAgent = cmd.wineAgent;
    std::vector<std::string> args(cmd.argv.begin() + 1, cmd.argv.end());
    impl_->proc.emplace(
        launchTestProcess(impl_->ctx.get_executor(), cmd.argv[0], args,
                          bp::process_stdio{nullptr, impl_->outPipe, impl_->errPipe}, cmd.env));
    // Both reads are queued before the thread starts: ctx.run() returns at once when it has no
    // work.
    impl_->readLoop(impl_->outPipe, impl_->out);
    impl_->readLoop(impl_->errPipe, impl_->err);
    impl_->io = std::thread([this] { impl_->ctx.run(); });
}

Child::~Child() {
    if (!impl_->reaped) {
        kill();
        wait(std::chrono::seconds(5));
    }
    // Ends the loop even if a process left behind still holds a pipe open. The join must come
    // before the delete, since the handlers use Impl.
    impl_->ctx.stop();
    if (impl_->io.joinable()) impl_->io.join();
    delete impl_;
}

int Child::pid() const {
    return impl_->proc->id();
}

std::string Child::out() const {
    std::lock_guard lock(impl_->mu);
    return impl_->out;
}

std::string Child::err() const {
    std::lock_guard lock(impl_->mu);
    return impl_->err;
}

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // Searches all output so far each time, so text split over two reads is found and text already
    // there returns at once. The program's exit does not end the wait early.
    return impl_->cv.wait_for(lock, timeout, [&] {
        return impl_->out.find(text) != std::string::npos ||
               impl_->err.find(text) != std::string::npos;
    });
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (impl_->reaped) return impl_->exitCode;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // With a timeout of zero the loop is not entered and the result is empty, even for a program
    // that has ended.
    while (std::chrono::steady_clock::now() < deadline) {
        boost::system::error_code ec;
        if (!impl_->proc->running(ec)) {
            impl_->reaped = true;
            impl_->exitCode = impl_->proc->exit_code();
            // What the program wrote last is read once both pipes are at their end;
            // bounded, as a process the program left behind may still hold them.
            std::unique_lock lock(impl_->mu);
            // These seconds come on top of the caller's timeout.
            impl_->cv.wait_for(lock, std::chrono::seconds(5),
                               [&] { return impl_->readersOpen == 0; });
            return impl_->exitCode;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

void Child::signal(int sig) {
    // Wine ends at once on SIGTERM; its SIGINT reaches the Windows agent as the
    // console's Ctrl-C, the stop request a Windows service manager makes.
    if (impl_->wineAgent && sig == SIGTERM) sig = SIGINT;
    signalProcess(pid(), sig);
}

void Child::kill() {
    // Once the process is reaped, its pid may belong to another one. Killing does not reap; wait
    // does.
    if (impl_->reaped) return;
    // What the agent started under Wine runs as its child processes.
    if (impl_->wineAgent)
        killProcessTree(pid());
    else
        killProcess(pid());
}

bool waitForFileText(const std::string& path, const std::string& text,
                     std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // cond is tested at least once, even with a timeout of zero. With 50 ms and a quick cond the
    // tests fall at about 0, 20 and 40 ms, and false comes at about 60.
    do {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool wineAgentMode() {
    return osGetEnv("ORV_WINE_AGENT").has_value();
}

std::string agentBinary() {
    return osGetEnv("ORV_WINE_AGENT").value_or(ORV_AGENT_BINARY);
}

std::string agentPath(const std::string& path) {
    // Relative paths and paths already translated do not begin with a slash, so translating twice
    // does no harm.
    if (!wineAgentMode() || path.empty() || path[0] != '/') return path;
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::string byAgentOs(const std::string& posix, const std::string& windows) {
    return wineAgentMode() ? windows : posix;
}

std::string scriptLineEnd() {
    return byAgentOs("\n", "\r\n");
}

std::string standinsDir() {
    if (wineAgentMode())
        return (std::filesystem::path(agentBinary()).parent_path() / "standins").string();
    return std::filesystem::absolute(ORV_STANDINS_DIR).string();
}

std::map<std::string, std::string> agentEnv(const TempDir& dir) {
    // Starts empty and not from currentEnv(), so a variable the agent needs from outside must be
    // added here by name.
    std::map<std::string, std::string> env;
    if (wineAgentMode()) {
        // Wine's own programs on the Linux search path; the Windows stand-ins first
        // on the agent's.
        env["PATH"] = osGetEnv("PATH").value_or("/usr/bin:/bin");
        env["WINEPATH"] = standinsDir();
    } else {
        env["PATH"] =
            standinsDir() + pathListSeparator + osGetEnv("PATH").value_or("/usr/bin:/bin");
    }
    // These two directories are only named here, not created.
    env["TEMP"] = dir.path() + "/temp";
    env["ProgramData"] = dir.path() + "/programdata";
    env["HOME"] = dir.path();
    // Never the cloud's link-local service: tests talk to loopback only.
    env["ORV_METADATA_URL"] = "http://127.0.0.1:1";
    if (auto tz = osGetEnv("TZ")) env["TZ"] = *tz;
    return env;
}

}  // namespace ostrevo::testing
