// The PowerShell launcher, shared by Windows and the Linux stand-in setup.
#include "exec_os.h"

#include "defaults.h"
#include "exec_env.h"
#include "log.h"
#include "misc.h"
#include "options.h"
#include "process_launch.h"

#include <re2/re2.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#ifdef _WIN32
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#endif
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace ostrevo {

namespace bp = boost::process::v2;
namespace asio = boost::asio;

namespace {

// Longest first line the shebang check reads.
constexpr size_t maxShebangLine = 64 * 1024;

// How long a finished script's output may still drain into its entry before
// the launcher returns anyway (a background child may hold the pipes open).
constexpr auto outputDrainLimit = std::chrono::seconds(1);

RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
}

const RE2& powerShellShebang() {
    static const RE2 re("^#! ?(.+)$", latin1());
    return re;
}

const RE2& powerShellPath() {
    static const RE2 re("(?i)powershell", latin1());
    return re;
}

// Swallows output that has nowhere to go.
class discardWriter : public Writer {
  public:
    Result<size_t> Write(std::string_view data) override { return {data.size(), {}}; }
};

// Counts the output copies still running so the launcher can wait for them.
struct CopyTracker {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
};

// One output stream of a script on its way into a writer. Members are
// destroyed in reverse order, so the pipe goes before the context it uses.
struct OutputCopy {
    OutputCopy(std::shared_ptr<asio::io_context> context, std::shared_ptr<Writer> destination,
               std::shared_ptr<CopyTracker> copies)
        : ctx(std::move(context)),
          pipe(*ctx),
          dest(std::move(destination)),
          tracker(std::move(copies)) {}

    void run() {
        try {
            std::vector<char> buf(64 * 1024);
            for (;;) {
                boost::system::error_code ec;
                size_t n = pipe.read_some(asio::buffer(buf), ec);
                if (n > 0) dest->Write(std::string_view(buf.data(), n));
                if (ec) break;
                // A script writing line by line would otherwise wake this task for
                // every line; a short pause lets the pipe gather them.
                if (n < buf.size() / 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        } catch (const std::exception& e) {
            logf("    Failed forwarding script output: {}", e.what());
        }
        boost::system::error_code ignored;
        pipe.close(ignored);
        {
            std::lock_guard lock(tracker->mu);
            --tracker->running;
        }
        tracker->cv.notify_all();
    }

    std::shared_ptr<asio::io_context> ctx;
    asio::readable_pipe pipe;
    std::shared_ptr<Writer> dest;
    std::shared_ptr<CopyTracker> tracker;
};

#ifndef _WIN32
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
#endif

#ifdef _WIN32
// Starts the child suspended and in a console process group of its own, and
// puts it into its job object before it runs a single instruction, so that
// nothing it starts escapes the job.
struct jobObjectTree {
    processTreeRef* tree;
    template <typename Launcher>
    boost::system::error_code on_setup(Launcher& launcher, const bp::filesystem::path&,
                                       std::wstring&) {
        launcher.creation_flags |= CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
        return {};
    }
    template <typename Launcher>
    boost::system::error_code on_success(Launcher& launcher, const bp::filesystem::path&,
                                         std::wstring&) {
        auto& info = launcher.process_information;
        *tree = osAdoptSuspendedChild(info.hProcess, info.hThread, info.dwProcessId);
        return {};
    }
};
#endif

// Keeps the tree of a started child registered until the child has ended.
struct registeredTree {
    processTreeRef ref;
    uint64_t id = 0;
    registeredTree() = default;
    registeredTree(const registeredTree&) = delete;
    registeredTree& operator=(const registeredTree&) = delete;
    ~registeredTree() { processTrees().Remove(id); }
    void add() { id = processTrees().Add(ref); }
    // Before the child is reaped: until then its id cannot name another process.
    void leaderEnded() {
        osAwaitLeaderExit(ref);
        processTrees().Remove(id);
        id = 0;
    }
};

Error exitError(bp::native_exit_code_type code) {
#ifdef _WIN32
    if (code == 0) return {};
    return errorf("exit status {}", static_cast<unsigned long>(code));
#else
    if (WIFEXITED(code)) {
        if (WEXITSTATUS(code) == 0) return {};
        return errorf("exit status {}", WEXITSTATUS(code));
    }
    if (WIFSIGNALED(code)) return errorf("signal: {}", ::strsignal(WTERMSIG(code)));
    return errorf("exit status {}", code);
#endif
}

}  // namespace

const std::vector<std::string>& powerShellBaseArgs() {
    static const std::vector<std::string> args = {
        "-NoLogo", "-NonInteractive", "-NoProfile", "-ExecutionPolicy", "bypass", "-InputFormat",
        "text",    "-OutputFormat",   "text"};
    return args;
}

Result<size_t> prefixWriter::Write(std::string_view data) {
    std::string out;
    out.reserve(data.size() + Prefix.size() * 2);
    for (char c : data) {
        if (!mid) {
            out += Prefix;
            mid = true;
        }
        out += c;
        mid = c != '\n';
    }
    if (AuditEntry) AuditEntry->Write(out);
    return {data.size(), {}};
}

Result<std::vector<std::string>> getPowerShellShebangArgs(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {{}, errorf("open {}: {}", path, std::strerror(errno))};
    std::string line;
    line.reserve(256);
    char c;
    bool ended = false;
    while (in.get(c)) {
        if (c == '\n') {
            ended = true;
            break;
        }
        if (line.size() == maxShebangLine)
            return {{}, errorf("read {}: first line longer than {} bytes", path, maxShebangLine)};
        line += c;
    }
    if (!ended && in.bad()) return {{}, errorf("read {}: {}", path, std::strerror(errno))};
    // Scripts written on Windows end their lines with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(byteOrderMark, 0) == 0) line.erase(0, byteOrderMark.size());

    std::string captured;
    if (!RE2::FullMatch(line, powerShellShebang(), &captured)) return {{}, {}};
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t sp = captured.find(' ', start);
        parts.push_back(captured.substr(start, sp - start));
        if (sp == std::string::npos) break;
        start = sp + 1;
    }
    if (parts.size() < 2 || !RE2::PartialMatch(parts[0], powerShellPath())) return {{}, {}};
    return {std::vector<std::string>(parts.begin() + 1, parts.end()), {}};
}

std::string powerShellCommandText(const std::string& path) {
    // PowerShell also ends a single-quoted string at the typographic single
    // quotes U+2018 to U+201B, so those are doubled like the plain one.
    std::string quoted;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\'') {
            quoted += "''";
        } else if (path.compare(i, 2, "\xE2\x80") == 0 && i + 2 < path.size() &&
                   static_cast<unsigned char>(path[i + 2]) >= 0x98 &&
                   static_cast<unsigned char>(path[i + 2]) <= 0x9B) {
            quoted.append(path, i, 3);
            quoted.append(path, i, 3);
            i += 2;
        } else {
            quoted += path[i];
        }
    }
    return "$OutputEncoding = New-Object -typename System.Text.UTF8Encoding; "
           "[Console]::OutputEncoding = $OutputEncoding; & '" +
           quoted + "'";
}

Error osExecQuillet(const std::string& path, const std::vector<std::string>& env,
                    const std::string& dir, std::shared_ptr<Writer> entry) {
    auto [shebangArgs, shebangErr] = getPowerShellShebangArgs(path);
    if (shebangErr) return shebangErr;

    std::vector<std::string> args = powerShellBaseArgs();
    args.insert(args.end(), shebangArgs.begin(), shebangArgs.end());
    args.push_back("-Command");
    args.push_back(powerShellCommandText(path));

    auto ctx = std::make_shared<asio::io_context>();
    auto tracker = std::make_shared<CopyTracker>();
    if (!entry) entry = std::make_shared<discardWriter>();
    auto errWriter = std::make_shared<prefixWriter>("STDERR> ", entry);

    Error startErr;
    registeredTree tree;
    std::optional<bp::process> proc;
    auto outCopy = std::make_unique<OutputCopy>(ctx, entry, tracker);
    auto errCopy = std::make_unique<OutputCopy>(ctx, errWriter, tracker);
    try {
        // The agent's own search path finds the program; the script's
        // environment only reaches the child.
        auto exe = bp::environment::find_executable("powershell");
        if (exe.empty()) {
#ifdef _WIN32
            startErr = Error("exec: \"powershell\": executable file not found in %PATH%");
#else
            startErr = Error("exec: \"powershell\": executable file not found in $PATH");
#endif
        } else {
            std::string startDir = dir.empty() ? std::string(".") : dir;
#ifdef _WIN32
            // Pipe handles become inheritable while a child is created; one
            // launch at a time keeps them out of each other's children.
            std::lock_guard launch(processLaunchMutex());
            proc.emplace(*ctx, exe, args, bp::process_stdio{nullptr, outCopy->pipe, errCopy->pipe},
                         bp::process_environment(env), bp::process_start_dir(startDir),
                         jobObjectTree{&tree.ref});
            tree.add();
#else
            // Close-on-exec pipes: a child started at the same moment elsewhere
            // must not inherit this script's write ends and hold them open.
            PipeWriteEnd out, err;
            if (auto perr = openPipe(outCopy->pipe, out)) {
                startErr = perr;
            } else if (auto perr2 = openPipe(errCopy->pipe, err)) {
                startErr = perr2;
            } else {
                proc.emplace(forkSafeLauncher{}(
                    ctx->get_executor(), exe, args, bp::process_stdio{nullptr, out.fd, err.fd},
                    bp::process_environment(env), bp::process_start_dir(startDir),
                    unblockedSignals{}));
                tree.ref.leader = proc->id();
                tree.add();
            }
#endif
        }
    } catch (const std::exception& e) {
        startErr = errorf("start powershell: {}", e.what());
    }
    if (startErr) {
        logf("    Failed starting the script: {}", startErr);
        return startErr;
    }

    // Detached: a script's child may keep the pipes open long after the script.
    for (auto* copy : {&outCopy, &errCopy}) {
        try {
            {
                std::lock_guard lock(tracker->mu);
                ++tracker->running;
            }
            std::thread([job = std::move(*copy)] { job->run(); }).detach();
        } catch (const std::exception& e) {
            std::lock_guard lock(tracker->mu);
            --tracker->running;
            logf("    Failed forwarding script output: {}", e.what());
        }
    }

    logf("    Started {} pid={}", "powershell", proc->id());

    tree.leaderEnded();
    boost::system::error_code ec;
    proc->wait(ec);
    Error result = ec ? errorf("wait: {}", ec.message()) : exitError(proc->native_exit_code());

    // Let the last output chunks land before the caller writes its status line.
    std::unique_lock lock(tracker->mu);
    tracker->cv.wait_for(lock, outputDrainLimit, [&] { return tracker->running == 0; });
    return result;
}

Result<std::string> osCombinedOutput(const std::string& program,
                                     const std::vector<std::string>& args) {
    std::string output;
    try {
        auto exe = bp::environment::find_executable(program);
        if (exe.empty()) {
#ifdef _WIN32
            return {"", errorf("exec: \"{}\": executable file not found in %PATH%", program)};
#else
            return {"", errorf("exec: \"{}\": executable file not found in $PATH", program)};
#endif
        }
        asio::io_context ctx;
        asio::readable_pipe readEnd(ctx);
        registeredTree tree;
        std::optional<bp::process> proc;
        {
#ifdef _WIN32
            asio::writable_pipe writeEnd(ctx);
            asio::connect_pipe(readEnd, writeEnd);
            std::lock_guard launch(processLaunchMutex());
            proc.emplace(ctx, exe, args, bp::process_stdio{nullptr, writeEnd, writeEnd},
                         jobObjectTree{&tree.ref});
#else
            PipeWriteEnd writeEnd;
            if (auto err = openPipe(readEnd, writeEnd)) return {"", err};
            proc.emplace(forkSafeLauncher{}(ctx.get_executor(), exe, args,
                                            bp::process_stdio{nullptr, writeEnd.fd, writeEnd.fd},
                                            unblockedSignals{}));
            tree.ref.leader = proc->id();
#endif
            tree.add();
        }  // only the child holds the write end now, so its exit ends the stream
        std::vector<char> buf(4096);
        for (;;) {
            boost::system::error_code ec;
            size_t n = readEnd.read_some(asio::buffer(buf), ec);
            // Beyond the limit the rest is drained, so the child never blocks on a full pipe.
            output.append(buf.data(), std::min(n, MiB - output.size()));
            if (ec) break;
        }
        tree.leaderEnded();
        boost::system::error_code ec;
        proc->wait(ec);
        if (ec) return {output, errorf("wait: {}", ec.message())};
        return {output, exitError(proc->native_exit_code())};
    } catch (const std::exception& e) {
        return {output, errorf("start {}: {}", program, e.what())};
    }
}

std::mutex& processLaunchMutex() {
    static std::mutex mu;
    return mu;
}

uint64_t ProcessTrees::Add(processTreeRef tree) {
    {
        std::lock_guard lock(mu_);
        if (!ending_) {
            trees_[next_] = tree;
            return next_++;
        }
    }
    // Started while the agent shuts down: its grace is over before it began.
    osSignalProcessTree(tree, true);
    osReleaseProcessTree(tree);
    return 0;
}

void ProcessTrees::Remove(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    // While EndAll runs the entries are its own; the process ends soon after.
    if (ending_) return;
    auto it = trees_.find(id);
    if (it == trees_.end()) return;
    osReleaseProcessTree(it->second);
    trees_.erase(it);
}

void ProcessTrees::EndAll(Duration grace) {
    std::vector<processTreeRef> trees;
    {
        std::lock_guard lock(mu_);
        if (ending_) return;
        ending_ = true;
        for (auto& [id, tree] : trees_) trees.push_back(tree);
    }
    if (trees.empty()) return;
    logf("Ending {} process tree{} started by the agent", trees.size(),
         trees.size() == 1 ? "" : "s");
    for (auto& tree : trees) osSignalProcessTree(tree, false);
    auto anyRunning = [&] {
        for (auto& tree : trees)
            if (osProcessTreeRunning(tree)) return true;
        return false;
    };
    Time deadline = timeNow() + grace;
    while (anyRunning() && timeNow() < deadline) timeSleep(std::chrono::milliseconds(50));
    for (auto& tree : trees) {
        if (!osProcessTreeRunning(tree)) continue;
        logf("Process tree of pid {} still running after {}s: killing it", tree.leader,
             std::chrono::duration_cast<std::chrono::seconds>(grace).count());
        osSignalProcessTree(tree, true);
    }
}

size_t ProcessTrees::Count() {
    std::lock_guard lock(mu_);
    return trees_.size();
}

ProcessTrees& processTrees() {
    static ProcessTrees* trees = new ProcessTrees;  // used until the very end: never destroyed
    return *trees;
}

Result<std::string> osMkdirTemp(const std::string& dir, const std::string& prefix) {
    namespace fs = std::filesystem;
    static std::mutex mu;
    static std::mt19937_64 rng(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t r;
        {
            std::lock_guard lock(mu);
            r = rng();
        }
        std::string candidate = pathJoin(dir, prefix + std::to_string(r % 10000000000ULL));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
            return {candidate, {}};
        }
        if (ec) return {"", errorf("mkdir {}: {}", candidate, ec.message())};
    }
    return {"", errorf("mkdir {}: no unused name found", pathJoin(dir, prefix + "*"))};
}

void runDummyScript(std::shared_ptr<Writer> out) {
    if (opts.norr) return;
    auto [dir, err] = osMkdirTemp(scriptSpoolDir, "orv-");
    if (err) {
        logf("Failed creating temp dir for dummy script: {}", err);
        return;
    }
    std::string script = pathJoin(dir, std::string("__script-dummy") + osExecExt);
    if (auto werr = osWriteScript(script, "Out-Null")) {
        logf("Failed creating dummy script: {}", werr);
    } else {
        auto env = createScriptEnv(nullptr, nullptr, nullptr, nullptr);
        (void)osExecQuillet(script, env, scriptSpoolDir, std::move(out));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void runDummyScript() {
    runDummyScript(logDestination());
}

Error osService(const std::string&, const std::string&) {
    logLine("osService is not yet supported on Windows");
    return {};
}

Result<FileOwnership> osFileOwnership(const std::string&) {
    logLine("osFileOwnership is not yet supported on Windows");
    return {};
}

Result<std::string> osSudo(const std::vector<std::string>&) {
    logLine("osSudo not supported on Windows");
    return {};
}

Error osSudoWrite(const std::string&, std::string_view) {
    logLine("osSudoWrite not supported on Windows");
    return {};
}

}  // namespace ostrevo
