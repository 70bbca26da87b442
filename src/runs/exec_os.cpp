// The PowerShell launcher, shared by Windows and the Linux stand-in setup.
#include "runs/exec_os.h"
#include "base/os.h"
#include "base/task.h"

#include "runs/exec_os_impl.h"

#include "agent/defaults.h"
#include "agent/options.h"
#include "base/log.h"
#include "base/misc.h"
#include "runs/exec_env.h"

#include <re2/re2.h>
#include <boost/process/v2/environment.hpp>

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

// Counts the output copies still running so the launcher can wait for them,
// and tells them when the script has ended.
struct CopyTracker {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    bool ended = false;

    void scriptEnded() {
        {
            std::lock_guard lock(mu);
            ended = true;
        }
        cv.notify_all();
    }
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
                size_t n = pipe.read(buf.data(), buf.size());
                if (n == 0) break;
                // A failing sink is still drained, so the script never blocks on a full pipe.
                (void)dest->Write(std::string_view(buf.data(), n));
                // A script writing line by line would otherwise wake this task for
                // every line; a short pause lets the pipe gather them. Once the
                // script has ended, what is left is read at once.
                if (n < buf.size() / 4) {
                    std::unique_lock lock(tracker->mu);
                    tracker->cv.wait_for(lock, std::chrono::milliseconds(2),
                                         [&] { return tracker->ended; });
                }
            }
        } catch (const std::exception& e) {
            logf("    Failed forwarding script output: {}", e.what());
        }
        pipe.close();
        {
            std::lock_guard lock(tracker->mu);
            --tracker->running;
        }
        tracker->cv.notify_all();
    }

    std::shared_ptr<asio::io_context> ctx;
    outputPipe pipe;
    std::shared_ptr<Writer> dest;
    std::shared_ptr<CopyTracker> tracker;
};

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
    std::string_view rest = data;
    while (!rest.empty()) {
        if (!mid) out += Prefix;
        const void* nl = std::memchr(rest.data(), '\n', rest.size());
        size_t len =
            nl ? static_cast<size_t>(static_cast<const char*>(nl) - rest.data()) + 1 : rest.size();
        out.append(rest.data(), len);
        mid = nl == nullptr;
        rest.remove_prefix(len);
    }
    // The audit copy is best effort; the output itself has gone on.
    if (AuditEntry) (void)AuditEntry->Write(out);
    return {data.size(), {}};
}

Result<std::vector<std::string>> getPowerShellShebangArgs(const std::string& path) {
    // The path is UTF-8; a plain string would be read in the ANSI code page on Windows.
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                     std::ios::binary);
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
            startErr =
                errorf("exec: \"powershell\": executable file not found in {}", searchPathName);
        } else {
            std::string startDir = dir.empty() ? std::string(".") : dir;
            startErr = startScript(*ctx, exe, args, outCopy->pipe, errCopy->pipe, env, startDir,
                                   tree.ref, proc);
            if (!startErr) tree.add();
        }
    } catch (const std::exception& e) {
        startErr = errorf("start powershell: {}", e.what());
    }
    if (startErr) {
        logf("    Failed starting the script: {}", startErr);
        return startErr;
    }

    // Tasks of their own, not waited for here: a script's child may keep the pipes open
    // long after the script.
    for (auto* copy : {&outCopy, &errCopy}) {
        try {
            {
                std::lock_guard lock(tracker->mu);
                ++tracker->running;
            }
            const char* name = copy == &outCopy ? "script-stdout" : "script-stderr";
            agentTasks().start(
                name, [job = std::shared_ptr<OutputCopy>(std::move(*copy))] { job->run(); });
        } catch (const std::exception& e) {
            std::lock_guard lock(tracker->mu);
            --tracker->running;
            logf("    Failed forwarding script output: {}", e.what());
        }
    }

    logf("    Started {} pid={}", "powershell", proc->id());

    tree.leaderEnded();
    tracker->scriptEnded();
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
        if (exe.empty())
            return {"", errorf("exec: \"{}\": executable file not found in {}", program,
                               searchPathName)};
        asio::io_context ctx;
        asio::readable_pipe readEnd(ctx);
        registeredTree tree;
        std::optional<bp::process> proc;
        if (auto err = startCombined(ctx, exe, args, readEnd, tree.ref, proc)) return {"", err};
        tree.add();
        // only the child holds the write end now, so its exit ends the stream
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
