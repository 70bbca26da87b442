// Boot, decommission and shutdown with a scripted platform, fake queue items
// and a clock that moves only when the agent sleeps.
#include "agent/defaults.h"
#include "agent/options.h"
#include "agent/state.h"
#include "audit/audit.h"
#include "base/log.h"
#include "base/misc.h"
#include "lifecycle/lifecycle.h"
#include "runs/bundle_queue.h"
#include "runs/exec_bundle.h"
#include "runs/exec_os_impl.h"
#include "sandbox/sandbox.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/scoped_env.h"
#include "support/scripted_client.h"
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <thread>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;
using testing::reply;
using testing::ScopedEnv;
using testing::ScopedOverride;
using testing::ScriptedClient;
using testing::TempDir;

constexpr const char* recordPath = "/api/corridon/state_recorder/record";
constexpr const char* bootPath = "/api/corridon/booter/get_boot_bundle";
constexpr const char* decommissionPath = "/api/corridon/booter/get_decommission_bundle";
const std::string href = "/api/clouds/3/instances/ABC";

class StateInstance : public testing::FixedInstance {
  public:
    explicit StateInstance(std::string state) : FixedInstance(href, 3), state_(std::move(state)) {}
    std::string State() const override { return state_; }

  private:
    std::string state_;
};

// Stands in for a bundle on its queue: records how it ran and returns the
// scripted results in order (the last one repeats).
struct RunRecord {
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> runs;  // thread, boot
    std::vector<RunlistPolicy> policies;
    std::deque<Error> results{Error()};
    std::shared_ptr<Chan<Unit>> gate;  // when set, a run waits for it
};

class FakeItem : public QueueItem {
  public:
    FakeItem(std::shared_ptr<ExecutableBundle> b, std::shared_ptr<RunRecord> r)
        : bundle_(std::move(b)), rec_(std::move(r)) {}
    Error Run(bool boot) override {
        if (rec_->gate) rec_->gate->receive();
        std::lock_guard lock(rec_->mu);
        rec_->runs.emplace_back(Thread(), boot);
        if (bundle_->RunlistPolicy) rec_->policies.push_back(*bundle_->RunlistPolicy);
        Error e = rec_->results.front();
        if (rec_->results.size() > 1) rec_->results.pop_front();
        return e;
    }
    std::string Thread() const override { return bundle_->Thread(); }

  private:
    std::shared_ptr<ExecutableBundle> bundle_;
    std::shared_ptr<RunRecord> rec_;
};

// Polls a condition in real time, bounded.
bool waitUntil(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// The process log, noting the clock's time of every missing-inputs report.
class TimedLog : public Writer {
  public:
    explicit TimedLog(std::shared_ptr<StringWriter> inner) : inner_(std::move(inner)) {}
    Result<size_t> Write(std::string_view data) override {
        if (data.find("Waiting for missing inputs\n") != std::string_view::npos)
            times.push_back(timeNow());
        return inner_->Write(data);
    }
    std::vector<Time> times;

  private:
    std::shared_ptr<StringWriter> inner_;
};

net::HTTPResult bundleReply(const nlohmann::json& bundle) {
    return reply(200, bundle.dump());
}

nlohmann::json readyBundle(const std::string& thread = "default") {
    return sandbox::quilletBundle("boot", thread, {{.name = "setup", .text = "exit 0"}});
}

// A bundle whose Quillet still waits for the input PASSWORD.
nlohmann::json unreadyBundle() {
    auto b = readyBundle();
    auto& q = b["data"][0][0]["data"];
    q[6] = false;
    q[8] = {{"PASSWORD", {"unready"}}, {"REGION", nlohmann::json::array()}};
    return b;
}

class BootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The registry is the process's own: ending it would end every later test's children.
        endProcessTrees = [] {};
        osExit = [this](int status) { exits.push_back(status); };
        fresh();
    }

    // A fresh platform, clock, state and queue record (also between table cases).
    void fresh() {
        ad = nullptr;
        capture.clear();
        log = capture.sink();
        clock.reset();
        client = std::make_shared<ScriptedClient>();
        client->script(recordPath, {reply(200)});
        servePlatformAuditEntries();
        quorvex = client;
        setAgentId("cid", "secret");
        {
            std::lock_guard lock(selfMu);
            self = std::make_shared<StateInstance>("booting");
        }
        opts.boot = dir.file("state");
        ::unlink(opts.boot.c_str());
        {
            std::unique_lock lock(StateLock);
            State = freshBootState("cid");
        }
        sigtermReceived = false;
        skipDecommission = false;
        ad = audit::NewDaemon(
            nullptr, [](Duration) { std::this_thread::sleep_for(1ms); }, [](std::string_view) {});
        ad->SetClient(client);
        ad->SetSelfHref(href);
        runs = std::make_shared<RunRecord>();
        specialBundleItem = [r = runs](std::shared_ptr<ExecutableBundle> b) {
            return std::make_shared<FakeItem>(std::move(b), r);
        };
        exits.clear();
    }

    void TearDown() override {
        ad = nullptr;
        quorvex = nullptr;
        sigtermReceived = false;
        skipDecommission = false;
        keepAliveDecommissionHook = nullptr;
        monitoringShutdownHook = nullptr;
        opts.boot.clear();
        std::lock_guard lock(selfMu);
        self = nullptr;
    }

    // The platform's audit entries: creation answers with an id, appends are kept.
    void servePlatformAuditEntries() {
        client->handle("/api/audit_entries", [this](const testing::PostCall&) {
            int id = ++auditIds;
            client->handle("/api/audit_entries/" + std::to_string(id) + "/append",
                           [](const testing::PostCall&) { return reply(204); });
            auto r = reply(201);
            r.resp->Header.Set("Location", "/api/audit_entries/" + std::to_string(id));
            return r;
        });
    }
    // Every summary and detail text the platform received, decoded, in order.
    std::string auditText() {
        ad->FlushAuditEntries();
        std::string all;
        for (auto& p : client->posts()) {
            if (!p.path.starts_with("/api/audit_entries")) continue;
            all += sandbox::formDecode(p.body) + "\n";
        }
        return all;
    }

    // The detail text the platform holds, in the order it was sent, whatever the batching.
    std::string auditDetail() {
        ad->FlushAuditEntries();
        std::string all;
        for (auto& p : client->posts()) {
            if (!p.path.starts_with("/api/audit_entries")) continue;
            for (size_t at = 0; at <= p.body.size();) {
                size_t end = std::min(p.body.find('&', at), p.body.size());
                std::string field = p.body.substr(at, end - at);
                for (std::string key : {"audit_entry[detail]=", "detail="})
                    if (field.starts_with(key))
                        all += sandbox::formDecode(field.substr(key.size()));
                at = end + 1;
            }
        }
        return all;
    }

    // The summary the platform holds last, from the decoded audit posts.
    std::string lastSummary() {
        std::string last;
        std::string text = auditText();
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            for (std::string key : {"audit_entry[summary]=", "&summary="}) {
                if (size_t k = line.find(key); k != std::string::npos) {
                    size_t from = k + key.size();
                    last = line.substr(from, line.find('&', from) - from);
                }
            }
        }
        return last;
    }

    std::vector<std::string> reported() const {
        std::vector<std::string> out;
        for (auto& p : client->posts(recordPath)) out.push_back(sandbox::formDecode(p.body));
        return out;
    }
    std::string rep(const std::string& state, const std::string& kind = "") const {
        return "agent_id=" + agentId + "&state=" + state + (kind.empty() ? "" : "&kind=" + kind);
    }
    int savedState() const {
        auto [s, err] = decodeState(testing::readFile(opts.boot));
        EXPECT_FALSE(err) << fmt::format("{}", err);
        return s.State;
    }
    bool logged(const std::string& text) const {
        return log->str().find(text) != std::string::npos;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        std::string s = log->str();
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
        return n;
    }
    std::vector<Duration> slept() { return clock.sleeps(); }
    void setShutdownKind(const std::string& kind) {
        std::unique_lock lock(StateLock);
        State.ShutdownKind = kind;
    }
    void setLifecycleState(int s) {
        std::unique_lock lock(StateLock);
        State.State = s;
    }

    TempDir dir;
    LogCapture capture;
    std::shared_ptr<StringWriter> log;
    FakeClock clock;
    std::function<void(Duration)>& onSleep = clock.onSleep;
    Duration& realSleep = clock.realSleep;
    std::shared_ptr<ScriptedClient> client;
    std::atomic<int> auditIds{0};
    std::shared_ptr<RunRecord> runs;
    ScopedOverride<decltype(specialBundleItem)> savedItem{specialBundleItem};
    ScopedOverride<std::function<void(int)>> savedExit{osExit};
    ScopedOverride<std::function<void()>> savedEndTrees{endProcessTrees};
    std::vector<int> exits;
};

TEST_F(BootTest, AttemptsFetchesAndRunResults) {
    const Error diskFull("disk full");
    struct Case {
        std::string name;
        std::vector<net::HTTPResult> fetches;
        std::deque<Error> results;
        std::vector<Duration> sleeps;
        size_t runs;
        int state;
    } cases[] = {
        {"fetch never works", {reply(500)}, {Error()}, {1s, 2s, 4s}, 0, StateStranded},
        {"third fetch works",
         {reply(500), reply(503), bundleReply(readyBundle())},
         {Error()},
         {1s, 2s},
         1,
         StateOperational},
        {"script fails",
         {bundleReply(readyBundle())},
         {execBundleScriptError},
         {},
         1,
         StateStranded},
        {"run error is retried",
         {bundleReply(readyBundle())},
         {diskFull, Error()},
         {1s},
         2,
         StateOperational},
        {"run error every time",
         {bundleReply(readyBundle())},
         {diskFull},
         {1s, 2s, 4s},
         3,
         StateStranded},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        client->script(bootPath, c.fetches);
        runs->results = c.results;

        doBootBundle();

        EXPECT_EQ(slept(), c.sleeps);
        EXPECT_EQ(runs->runs.size(), c.runs);
        for (auto& [thread, boot] : runs->runs) {
            EXPECT_EQ(thread, "default");
            EXPECT_TRUE(boot);
        }
        EXPECT_EQ(savedState(), c.state);
        EXPECT_EQ(reported(), (std::vector<std::string>{
                                  rep("booting"),
                                  rep(c.state == StateOperational ? "operational" : "stranded")}));
        if (c.results.front() == diskFull) {
            EXPECT_TRUE(logged("Failure running boot bundle: disk full\n"));
        }
        if (c.runs == 0) {
            EXPECT_EQ(count("Error fetching boot bundle: Get boot bundle failed: 500"), 3u);
            EXPECT_TRUE(auditText().find("Error fetching boot bundle") != std::string::npos);
        }
    }
}

// Inputs that never arrive: reported at the first check and then whenever 120 s
// have passed, pauses growing by 20 s, given up at the first check after 45 minutes.
TEST_F(BootTest, MissingInputsThatNeverArrive) {
    client->script(bootPath, {bundleReply(unreadyBundle())});
    auto timed = std::make_shared<TimedLog>(log);
    setLogDestination(timed);

    doBootBundle();

    std::vector<Duration> pauses;
    for (int k = 1; k <= 16; ++k) pauses.push_back(k * 20s);  // the check after 2720 s gives up
    EXPECT_EQ(slept(), pauses);
    EXPECT_EQ(client->posts(bootPath).size(), 17u);
    std::vector<Time> expected;
    for (int s : {0, 120, 300, 420, 560, 720, 900, 1100, 1320, 1560, 1820, 2100, 2400})
        expected.push_back(Time{} + std::chrono::seconds(s));
    EXPECT_EQ(timed->times, expected);
    EXPECT_TRUE(runs->runs.empty());
    EXPECT_EQ(savedState(), StateStranded);
    EXPECT_EQ(reported(), (std::vector<std::string>{rep("booting"), rep("stranded")}));
    EXPECT_TRUE(logged("Failed to retrieve missing inputs\n"));

    // One line per report and no line break after it.
    std::string line =
        "Waiting for the following missing inputs which are used by 'setup: [PASSWORD]'";
    std::string detail = auditDetail();
    std::string expectedDetail;
    for (int k = 0; k < 13; ++k) expectedDetail += line;
    EXPECT_EQ(detail, expectedDetail);
    EXPECT_EQ(lastSummary(), "Failed to retrive missing inputs") << auditText();
}

TEST_F(BootTest, InputsArrivingLateRunTheBundle) {
    client->script(bootPath, {bundleReply(unreadyBundle()), bundleReply(unreadyBundle()),
                              bundleReply(readyBundle())});
    doBootBundle();
    EXPECT_EQ(slept(), (std::vector<Duration>{20s, 40s}));
    EXPECT_EQ(runs->runs.size(), 1u);
    EXPECT_EQ(savedState(), StateOperational);
    EXPECT_EQ(lastSummary(), "Boot bundle ready");
}

// A terminate signal during the wait: the bundle is not started, State 0 is
// saved and nothing but "booting" is reported.
TEST_F(BootTest, SignalDuringTheWaitSavesBootingAndReportsNothing) {
    client->script(bootPath, {bundleReply(unreadyBundle()), bundleReply(readyBundle())});
    onSleep = [](Duration) { sigtermReceived = true; };
    doBootBundle();
    EXPECT_TRUE(runs->runs.empty());
    EXPECT_TRUE(logged("Ostrevo is shutting down. Skipping execution"));
    EXPECT_EQ(savedState(), StateBooting);
    EXPECT_EQ(reported(), (std::vector<std::string>{rep("booting")}));
}

TEST_F(BootTest, FinalStateReports) {
    struct Case {
        int state;
        std::string platform;
        std::vector<net::HTTPResult> answers;
        std::vector<std::string> reports;
    } cases[] = {
        {StateOperational, "decommissioning", {reply(200)}, {"operational"}},
        {StateStranded, "booting", {reply(200)}, {"stranded"}},
        {StateStranded, "decommissioning", {reply(200)}, {"booting", "stranded"}},
        // A failed "booting" fails the step before "stranded" is tried.
        {StateStranded,
         "pending_decommission",
         {reply(500), reply(200)},
         {"booting", "booting", "stranded"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.platform + " " + std::to_string(c.state));
        fresh();
        setLifecycleState(c.state);
        {
            std::lock_guard lock(selfMu);
            self = std::make_shared<StateInstance>(c.platform);
        }
        client->script(recordPath, c.answers);
        EXPECT_FALSE(reportFinalState());
        std::vector<std::string> want;
        for (auto& s : c.reports) want.push_back(rep(s));
        EXPECT_EQ(reported(), want);
    }
}

TEST_F(BootTest, PullFinalStateAdoptsOperationalOnlyForStranded) {
    setLifecycleState(StateStranded);
    client->setSelf({std::make_shared<StateInstance>("stranded"), {}});
    EXPECT_FALSE(pullFinalState());
    EXPECT_FALSE(testing::fileExists(opts.boot));

    client->setSelf({std::make_shared<StateInstance>("operational"), {}});
    EXPECT_FALSE(pullFinalState());
    EXPECT_EQ(savedState(), StateOperational);
    EXPECT_TRUE(
        logged("Instance thinks state is stranded, but dashboard returns state as "
               "operational.\n"));
    EXPECT_TRUE(logged("Assuming there was a manual force to operational event"));
    {
        std::lock_guard lock(selfMu);  // the fresh lookup is not kept
        EXPECT_EQ(self->State(), "booting");
    }

    client->setSelf({nullptr, Error("503 Service Unavailable")});
    EXPECT_TRUE(pullFinalState());
    EXPECT_EQ(slept(), (std::vector<Duration>{1s, 2s, 4s}));
}

TEST_F(BootTest, DecommissionRunsOnItsOwnThreadAndReportsTheKind) {
    auto noPolicy = readyBundle();
    noPolicy["data"][7] = nullptr;
    struct Case {
        std::string name;
        nlohmann::json bundle;
        std::string kind;
        Error result;
        RunlistPolicy policy;
        std::vector<std::string> reports;
    } cases[] = {
        {"policy kept, thread replaced",
         readyBundle("default"),
         "terminate",
         Error(),
         RunlistPolicy{"boot", "decommission", 0},
         {rep("decommissioning"), rep("decommissioned", "terminate")}},
        {"default policy",
         noPolicy,
         "reboot",
         execBundleScriptError,
         RunlistPolicy{"decommission", "decommission", 5},
         {rep("decommissioning"), rep("decommissioned", "reboot")}},
        {"no kind",
         readyBundle(),
         "",
         Error(),
         RunlistPolicy{"boot", "decommission", 0},
         {rep("decommissioning")}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        setShutdownKind(c.kind);
        sigtermReceived = true;  // the decommission thread still runs
        client->script(decommissionPath, {bundleReply(c.bundle)});
        runs->results = {c.result};
        int keepAliveNotices = 0;
        keepAliveDecommissionHook = [&] {
            EXPECT_EQ(runs->runs.size(), 1u);  // told only after the runlist
            ++keepAliveNotices;
        };

        doDecommissionBundle();

        ASSERT_EQ(runs->runs.size(), 1u);  // a script error is not retried
        EXPECT_EQ(runs->runs[0], std::make_pair(std::string("decommission"), false));
        ASSERT_EQ(runs->policies.size(), 1u);
        EXPECT_EQ(runs->policies[0].Name, c.policy.Name);
        EXPECT_EQ(runs->policies[0].Thread, c.policy.Thread);
        EXPECT_EQ(runs->policies[0].AuditPeriod, c.policy.AuditPeriod);
        EXPECT_EQ(keepAliveNotices, 1);
        EXPECT_EQ(reported(), c.reports);
        if (c.kind.empty()) {
            EXPECT_TRUE(
                logged("Not reporting state transition to decommissioned because we have "
                       "no shutdown-kind to report\n"));
        }
        if (c.result) {
            EXPECT_TRUE(logged("Error running decommission bundle: "));
        }
    }
}

TEST_F(BootTest, DecommissionFailuresAndTheSkip) {
    // Fetch failures: two attempts, then the reports as usual.
    setShutdownKind("terminate");
    client->script(decommissionPath, {reply(500)});
    client->script(recordPath, {reply(200), reply(500)});
    doDecommissionBundle();
    EXPECT_EQ(count("Error fetching decommission bundle: Get decommission bundle failed: 500"), 2u);
    EXPECT_TRUE(runs->runs.empty());
    EXPECT_TRUE(
        logged("State transition to decommissioned (kind=terminate) failed: State update "
               "to decommissioned failed: 500 Internal Server Error\n"));
    EXPECT_EQ(client->posts(recordPath).size(), 2u);  // "decommissioned" is tried once

    // After a graceful restart was asked for, nothing runs and nothing is reported.
    fresh();
    setShutdownKind("terminate");
    skipDecommission = true;
    client->script(decommissionPath, {bundleReply(readyBundle())});
    doDecommissionBundle();
    EXPECT_TRUE(logged("Skipping decommission\n"));
    EXPECT_TRUE(client->posts(decommissionPath).empty());
    EXPECT_TRUE(client->posts(recordPath).empty());
    EXPECT_TRUE(runs->runs.empty());
}

// The shutdown command through the stand-in on the search path.
class ShutdownCommand : public BootTest {
  protected:
    void SetUp() override {
        BootTest::SetUp();
        env.set("PATH", testing::standinsDir() + testing::pathListSeparator + std::getenv("PATH"));
        env.set("ORV_SHUTDOWN_LOG", dir.file("shutdown.log"));
        env.unset("ORV_SHUTDOWN_FAIL");
    }
    ScopedEnv env;
};

TEST_F(ShutdownCommand, ArgumentsByKind) {
    for (std::string kind : {"reboot", "terminate", "stop", ""}) EXPECT_FALSE(osShutdown(kind));
    doOSShutdown("reboot");
    EXPECT_EQ(testing::readFile(dir.file("shutdown.log")),
              "shutdown /r /c Shutdown by Ostrevo10 /t 120\n"
              "shutdown /s /c Shutdown by Ostrevo10 /t 120\n"
              "shutdown /s /c Shutdown by Ostrevo10 /t 120\n"
              "shutdown /s /c Shutdown by Ostrevo10 /t 120\n"
              "shutdown /r /c Shutdown by Ostrevo10 /t 120\n");
    EXPECT_FALSE(logged("failed"));
}

TEST_F(ShutdownCommand, FailureIsLoggedWithItsOwnAuditEntry) {
    env.set("ORV_SHUTDOWN_FAIL", "3");
    env.unset("ORV_SHUTDOWN_LOG");  // the arguments then join the output
    Error err = osShutdown("terminate");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              "shutdown /s failed with: shutdown /s /c Shutdown by Ostrevo10 /t 120\n"
              "shutdown stand-in: failing as asked\n");

    doOSShutdown("reboot");  // returns: the agent keeps running
    const std::string text =
        "Shutdown 'reboot' failed: shutdown /r failed with: shutdown /r /c Shutdown by Ostrevo10 "
        "/t 120\nshutdown stand-in: failing as asked\n";
    EXPECT_TRUE(logged(text)) << log->str();
    // The text goes with the creation or in an append, as the entry's worker gets to it.
    std::string audit = auditText();
    EXPECT_NE(audit.find("audit_entry[summary]=Shutdown 'reboot' failed&notify=Notification"),
              std::string::npos)
        << audit;
    EXPECT_NE(auditDetail().find(text), std::string::npos) << audit;
    EXPECT_TRUE(exits.empty());

    env.set("PATH", dir.path());  // no command at all
    err = osShutdown("reboot");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              std::string("shutdown /r failed with: exec: \"shutdown\": executable file not found "
                          "in ") +
                  searchPathName);
}

TEST_F(BootTest, TerminateSavesFlushesAndExits) {
    struct Case {
        int sig, state;
        std::string kind, line;
    } cases[] = {
        {SIGTERM, StateBooting, "",
         "Skipping running decommission scripts, as we didn't reach an operational or stranded "
         "state.\n"},
        {SIGINT, StateOperational, "",
         "Windows shutdown done outside of Quorvex - skipping decommission scripts.\n"},
        {SIGTERM, StateStranded, "terminate", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        fresh();
        setLifecycleState(c.state);
        setShutdownKind(c.kind);
        std::vector<std::string> order;
        auto delivered = [&] {
            for (auto& p : client->posts())
                if (p.body.find("last+words") != std::string::npos) return true;
            return false;
        };
        monitoringShutdownHook = [&] { order.push_back("monitoring"); };
        endProcessTrees = [&] { order.push_back(delivered() ? "trees after flush" : "trees"); };
        osExit = [&](int status) {
            order.push_back("exit " + std::to_string(status));
            exits.push_back(status);
        };
        auto entry = ad->NewAuditEntry("run");
        entry->WriteString("last words");

        handleShutdownSignal(c.sig);

        EXPECT_TRUE(sigtermReceived);
        EXPECT_EQ(order, (std::vector<std::string>{"monitoring", "trees after flush", "exit 0"}));
        EXPECT_EQ(savedState(), c.state);
        EXPECT_TRUE(logged("Received SIGTERM signal, starting to shut down\n"));
        if (c.line.empty()) {
            EXPECT_FALSE(logged("decommission scripts"));
        } else {
            EXPECT_TRUE(logged(c.line));
        }
        EXPECT_TRUE(logged("Windows shutdown in progress\n"));
        // Flushed before the exit: the text reached the platform.
        EXPECT_TRUE(delivered());
        EXPECT_TRUE(slept().empty());
        osExit = [this](int status) { exits.push_back(status); };
        endProcessTrees = [] {};
        monitoringShutdownHook = nullptr;
    }
    handleShutdownSignal(SIGABRT);  // not one the watcher takes: ignored
    EXPECT_EQ(exits, (std::vector<int>{0}));
}

TEST_F(BootTest, RebootKindWaitsForTheNoticeAtMostFortySeconds) {
    setShutdownKind("reboot");
    setLifecycleState(StateOperational);
    realSleep = 1ms;  // lets the notice's sender in between the clock's steps
    handleShutdownSignal(SIGTERM);
    EXPECT_EQ(exits, (std::vector<int>{0}));
    auto waited = [&] {
        Duration total{0};
        for (auto d : slept()) total += d;
        return total;
    };
    EXPECT_GE(waited(), 40s);
    EXPECT_LE(waited(), 41s);

    fresh();
    setShutdownKind("reboot");
    std::thread notice([] { rebootReceived.send(Unit{}); });
    handleShutdownSignal(SIGTERM);
    notice.join();
    EXPECT_EQ(exits, (std::vector<int>{0}));
    EXPECT_LT(waited(), 40s);
}

// A broken pipe asks for the graceful restart: it waits for start-up to finish
// and for the queues to empty, and gives up after 720 passes.
TEST_F(BootTest, GracefulRestartWaitsForStartUpAndEmptyQueues) {
    while (finalStateReported.tryReceive()) {
    }
    runs->gate = std::make_shared<Chan<Unit>>(1);
    auto busyBundle = std::make_shared<ExecutableBundle>();
    busyBundle->RunlistPolicy = RunlistPolicy{"x", "busy", 0};
    auto busy = EnqueueBundle(specialBundleItem(busyBundle), false);
    std::atomic<int> queueWaits{0};
    onSleep = [&](Duration d) {
        if (d != 5s || ++queueWaits != 3) return;
        runs->gate->trySend(Unit{});
        // The released bundle leaves the queue before the next pass looks (a slow
        // thread start, as under Wine, would otherwise let every pass find it queued).
        waitUntil([] { return execBundleQueueCount() == 0; });
    };
    realSleep = 10us;

    handleShutdownSignal(brokenPipeSignal());
    handleShutdownSignal(brokenPipeSignal());  // only the first one counts
    ASSERT_TRUE(
        waitUntil([&] { return logged("Set to skip decommission bundle on next restart\n"); }));
    EXPECT_TRUE(skipDecommission);
    EXPECT_EQ(count("Received a SIGPIPE from systemd (journalctl restart). Restart of ostrevo is "
                    "required.\n"),
              1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(slept(), (std::vector<Duration>{1s}));  // held by the unfinished start-up
    EXPECT_FALSE(logged("Restarting ostrevo service"));

    finalStateReported.trySend(true);
    ASSERT_TRUE(waitUntil([&] { return logged("*** Error reached on waiting for empty queues"); }));
    EXPECT_TRUE(busy->receive().has_value());
    size_t restarts = count("Restarting ostrevo service\n");
    EXPECT_GE(queueWaits, 3);
    EXPECT_GE(restarts, 1u);
    EXPECT_EQ(restarts + static_cast<size_t>(queueWaits.load()), 720u);
    EXPECT_EQ(count("osService is not yet supported on Windows\n"), restarts);
    EXPECT_EQ(execBundleQueueCount(), 0u);
}

}  // namespace
}  // namespace ostrevo
