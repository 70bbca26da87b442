#include "local/upgrade.h"

#include "runs/exec_os_impl.h"

#include "agent/defaults.h"
#include "audit/audit.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/os.h"
#include "base/task.h"
#include "runs/exec_os.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace ostrevo {

using namespace std::chrono_literals;

std::function<void(const std::string& path)> osExecSelf = [](const std::string&) {
    logf("Self-upgrade is not yet supported on Windows");
};

Duration selfCheckLimit = 60s;

namespace {

// How long output may still drain once the self-check has ended.
constexpr auto drainLimit = 2s;
// How often the wait for the self-check looks at the clock.
constexpr auto pollStep = 50ms;

// Passes the first limit bytes on, then notes the cut once and drops the rest,
// so a self-check that prints without end costs no memory and floods no log.
class boundedWriter : public Writer {
  public:
    boundedWriter(std::shared_ptr<Writer> dest, size_t limit, std::string note)
        : dest_(std::move(dest)), left_(limit), note_(std::move(note)) {}
    Result<size_t> Write(std::string_view data) override {
        if (left_ > 0) {
            size_t n = std::min(left_, data.size());
            if (dest_) (void)dest_->Write(data.substr(0, n));
            left_ -= n;
            data.remove_prefix(n);
        }
        if (!data.empty() && !noted_) {
            noted_ = true;
            if (dest_) (void)dest_->Write(note_);
        }
        return {data.size(), {}};
    }

  private:
    std::shared_ptr<Writer> dest_;
    size_t left_;
    std::string note_;
    bool noted_ = false;
};

// Copies one pipe into a writer until the pipe closes.
struct PipeCopy {
    explicit PipeCopy(std::shared_ptr<asio::io_context> context)
        : ctx(std::move(context)), pipe(*ctx) {}
    std::shared_ptr<asio::io_context> ctx;
    outputPipe pipe;
    std::shared_ptr<Writer> dest;

    std::mutex mu;
    std::condition_variable cv;
    bool done = false;

    void run() {
        try {
            std::vector<char> buf(64 * 1024);
            char last = '\n';
            for (;;) {
                size_t n = pipe.read(buf.data(), buf.size());
                if (n == 0) break;
                // A failing sink is still drained, so the self-check never blocks on a full pipe.
                (void)dest->Write(std::string_view(buf.data(), n));
                last = buf[n - 1];
            }
            // A last line without its line feed must not run into the next log line.
            if (last != '\n') (void)dest->Write("\n");
        } catch (const std::exception& e) {
            logf("  Failed forwarding self-check output: {}", e.what());
        }
        pipe.close();
        {
            std::lock_guard lock(mu);
            done = true;
        }
        cv.notify_all();
    }
    bool waitDone(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return done; });
    }
};

// Whether path names a file the agent could start; the error says why not.
Error checkExecutable(const std::string& path) {
    namespace fs = std::filesystem;
    if (!fs::path(path).is_absolute()) return errorf("{} is not an absolute path", path);
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec) return errorf("stat {}: {}", path, ec.message());
    if (fs::is_directory(st)) return errorf("{} is a directory", path);
    if (!fs::is_regular_file(st)) return errorf("{} is not a regular file", path);
    using fs::perms;
    if ((st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) ==
        perms::none)
        return errorf("{} is not executable", path);
    return {};
}

}  // namespace

Error runSelfCheck(const std::string& path, std::shared_ptr<Writer> out,
                   std::shared_ptr<Writer> err) {
    if (auto cerr = checkExecutable(path)) return cerr;

    auto ctx = std::make_shared<asio::io_context>();
    auto outCopy = std::make_shared<PipeCopy>(ctx);
    auto errCopy = std::make_shared<PipeCopy>(ctx);
    std::string cut =
        fmt::format("\n... self-check output cut after {} bytes\n", selfCheckOutputLimit);
    outCopy->dest = std::make_shared<boundedWriter>(std::move(out), selfCheckOutputLimit, cut);
    errCopy->dest = std::make_shared<boundedWriter>(std::move(err), selfCheckOutputLimit, cut);

    processTreeRef tree;
    std::optional<bp::process> proc;
    try {
        if (auto serr = startScript(*ctx, path, {"-selfcheck"}, outCopy->pipe, errCopy->pipe,
                                    osEnvironment(), ".", tree, proc))
            return serr;
    } catch (const std::exception& e) {
        return errorf("start {}: {}", path, e.what());
    }
    uint64_t treeId = processTrees().Add(tree);

    // The copies are tasks of their own and own their pipes: something the self-check
    // left running may hold the write ends after the wait below gave up.
    for (auto& copy : {outCopy, errCopy}) {
        try {
            agentTasks().start("selfcheck-output", [copy] { copy->run(); });
        } catch (const std::exception& e) {
            logf("  Failed forwarding self-check output: {}", e.what());
            copy->pipe.close();
        }
    }

    // Waits for the leader without reaping it, so its id stays its own until
    // the tree is released.
    struct Exit {
        std::mutex mu;
        std::condition_variable cv;
        bool ended = false;
    };
    auto exited = std::make_shared<Exit>();
    Task waiter("selfcheck-wait", [exited, tree] {
        osAwaitLeaderExit(tree);
        {
            std::lock_guard lock(exited->mu);
            exited->ended = true;
        }
        exited->cv.notify_all();
    });
    auto ended = [&] {
        std::lock_guard lock(exited->mu);
        return exited->ended;
    };

    Error result;
    Time deadline = timeNow() + selfCheckLimit;
    while (!ended()) {
        Time now = timeNow();
        if (now >= deadline) {
            result =
                errorf("self-check still running after {}s: killed",
                       std::chrono::duration_cast<std::chrono::seconds>(selfCheckLimit).count());
            osSignalProcessTree(tree, true);
            break;
        }
        timeSleep(std::min<Duration>(pollStep, deadline - now));
    }
    waiter.join();
    // Nothing the self-check started outlives it.
    if (osProcessTreeRunning(tree)) osSignalProcessTree(tree, true);
    processTrees().Remove(treeId);

    boost::system::error_code ec;
    proc->wait(ec);
    if (!result)
        result = ec ? errorf("wait: {}", ec.message()) : exitError(proc->native_exit_code());

    outCopy->waitDone(drainLimit);
    errCopy->waitDone(drainLimit);
    return result;
}

void handleUpgradeRequest(net::LocalRequest& req, net::ResponseWriter& w) {
    std::string exec = req.FormValue("exec");
    if (exec.empty()) {
        logf("  Exec parameter missing");
        net::writeText(w, 400, "exec= missing\n");
        return;
    }
    std::shared_ptr<Writer> logEntry = logAuditEntry;
    if (!logEntry) logEntry = logDestination();
    auto out = std::make_shared<prefixWriter>("SELFCHECK> ", logEntry);
    if (Error err = runSelfCheck(exec, out, stderrWriter())) {
        logf("  Self-upgrade failed in self-check: {}", err);
        net::writeText(w, 500, fmt::format("Self-upgrade failed in self-check: {}\n", err));
        return;
    }
    logf("  Self-upgrade self-check successful.");
    net::writeText(w, 200, "Self-upgrade self-check successful.");
    if (ad) ad->FlushAuditEntries();
    try {
        agentTasks().start("upgrade", [exec] {
            timeSleep(1s);
            osExecSelf(exec);
            logf("*** Continuing on (version {})", VERSION);
        });
    } catch (const std::exception& e) {
        logf("  Starting the hand-over failed: {}", e.what());
    }
}

void addUpgradeRoutes(qxclient::Router& router) {
    router.Handle("POST", "/orv/upgrade", handleUpgradeRequest);
}

}  // namespace ostrevo
