// Monitoring against the sandbox: set up from the instance record, this
// machine's figures and a plugin's lines posted to the time-series host, and
// no plugin process left once the agent is gone.
#include "agent/state.h"
#include "sandbox/sandbox.h"
#include "support/proc_status.h"
#include "support/sandbox_env.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using sandbox::Sandbox;
using testing::agentBinary;
using testing::livingGroupMembers;
using testing::TempDir;

class MonitoringE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        auto inst = sb.instance();
        inst["monitoring_id"] = "AB-12345678";
        inst["monitoring_collector_http"] = sb.tssHost();
        sb.setInstance(inst);
        for (const auto& l : inst["links"])
            if (l.value("rel", "") == "self") href = l.value("href", "");
    }
    std::unique_ptr<testing::Child> start(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{agentBinary(),
                                      "--boot=" + dir.file("state"),
                                      "--client_id=cid",
                                      "--client_secret=secret7",
                                      "--api_hostname=" + sb.apiHost(),
                                      "--account=42"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<testing::Child>(args, testing::sandboxAgentEnv(dir, sb));
    }
    void persist(const std::string& features, const std::string& pluginPath,
                 const std::string& pluginName = "exec1") {
        orvState s = freshBootState("cid");
        s.MonFeatures = features;
        if (!pluginPath.empty()) s.TSSPlugins[pluginName] = {pluginPath, {"disk"}};
        testing::writeFile(dir.file("state"), encodeState(s));
    }
    // Every body posted to the account's collectd path so far, joined.
    std::string posted() const {
        std::string all;
        for (const auto& r : sb.requests("tss", "/push/acct/42/collectdv5")) all += r.body;
        return all;
    }

    TempDir dir;
    std::mutex mu;
    std::vector<std::string> shown;  // what the demo's live view prints of the posts
    Sandbox sb;                      // after what its observer uses
    std::string href;
};

TEST_F(MonitoringE2E, RealFiguresAndPluginLinesReachTheTimeSeriesHost) {
    // A plugin as collectd's exec protocol has it: host and interval from the
    // environment, PUTVAL lines, a sleep.
    std::string plugin = dir.file("exec plugin.sh");
    testing::writeFile(plugin, "#!/bin/sh\necho $$ > '" + dir.file("plugin.pid") +
                                   "'\nwhile :; do\n"
                                   "  echo \"PUTVAL $COLLECTD_HOSTNAME/exec-$1/gauge-x "
                                   "interval=$COLLECTD_INTERVAL N:42\"\n  sleep 1\ndone\n");
    ::chmod(plugin.c_str(), 0755);
    persist("all", plugin);
    sb.setObserver([&](const sandbox::Event& e) {
        std::lock_guard lock(mu);
        if (e.kind == "tss") shown.push_back(e.text);
    });

    auto agent = start();
    ASSERT_TRUE(agent->waitForOutput(
        "Monitoring info from API1.5: server=" + sb.tssHost() + " id=AB-12345678", 30s))
        << agent->out();
    ASSERT_TRUE(agent->waitForOutput("Plugin exec1: started executable pid=", 30s)) << agent->out();
    // The first cycle posts at once with the machine's own figures.
    ASSERT_TRUE(sb.waitForRequests("tss", "/push/acct/42/collectdv5", 1, 30s)) << agent->out();
    std::string first = sb.requests("tss", "/push/acct/42/collectdv5")[0].body;
    for (const char* metric :
         {"PUTVAL AB-12345678/cpu-0/cpu-idle interval=20 ", "PUTVAL AB-12345678/cpu-0/cpu-user ",
          "PUTVAL AB-12345678/memory/memory-free interval=20 ",
          "PUTVAL AB-12345678/memory/memory-used ", "PUTVAL AB-12345678/df-C/df_complex-free "})
        EXPECT_NE(first.find(metric), std::string::npos) << metric << "\n" << first;
    EXPECT_EQ(sb.requests("tss", "/push/acct/42/collectdv5")[0].header("Content-Type"),
              "text/plain");
    const std::vector<std::string> monTags = {"qx_monitoring:state=auth", "qx_monitoring:util=v2"};
    for (int i = 0; i < 1000 && sb.tags(href) != monTags; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sb.tags(href), monTags);

    // The plugin's lines come with the next cycle (20 s on), exactly as printed.
    ASSERT_TRUE(sb.waitForRequests("tss", "/push/acct/42/collectdv5", 2, 40s)) << agent->out();
    EXPECT_NE(posted().find("PUTVAL AB-12345678/exec-disk/gauge-x interval=20 N:42\n"),
              std::string::npos)
        << posted();

    auto shownCount = [&] {
        std::lock_guard lock(mu);
        return shown.size();
    };
    for (int i = 0; i < 1000 && shownCount() < 2; ++i) std::this_thread::sleep_for(10ms);
    {
        std::lock_guard lock(mu);
        ASSERT_GE(shown.size(), 2u);
        // The second post has a previous one to compare the counters with.
        EXPECT_TRUE(RE2::PartialMatch(shown[1],
                                      "^time-series post: \\d+ PUTVAL lines: cpu \\d+\\.\\d % "
                                      "\xC2\xB7 mem \\d+ % \xC2\xB7 C: \\d+ % free"))
            << shown[1];
    }
    int pluginPid = std::stoi(testing::readFile(dir.file("plugin.pid")));
    agent->signal(SIGTERM);
    auto code = agent->wait(30s);
    ASSERT_TRUE(code.has_value()) << agent->out();
    EXPECT_EQ(*code, 0);
    for (int i = 0; i < 200 && livingGroupMembers(pluginPid) > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(livingGroupMembers(pluginPid), 0);
}

// A broken plugin printing junk at full speed between its samples: the log and
// its audit entry grow by a few lines a cycle, the samples still get through.
TEST_F(MonitoringE2E, AJunkFloodingPluginGrowsTheLogByABoundedAmount) {
    std::string plugin = dir.file(testing::byAgentOs("junk.sh", "junk.ps1"));
    testing::writeFile(
        plugin,
        testing::byAgentOs(
            "#!/bin/sh\nwhile :; do\n"
            "  echo \"PUTVAL $COLLECTD_HOSTNAME/exec-junk/gauge-x interval=20 N:7\"\n"
            "  yes 'garbage from a broken plugin' | head -n 50000\ndone\n",
            "while ($true) { Write-Output \"PUTVAL $env:COLLECTD_HOSTNAME/exec-junk/gauge-x "
            "interval=20 N:7\"; for ($i = 1; $i -le 50000; $i++) { Write-Output 'garbage from a "
            "broken plugin' } }\n"));
    ::chmod(plugin.c_str(), 0755);
    persist("all", testing::agentPath(plugin), "junk");
    std::string logFile = dir.file("agent.log");
    auto agent = start({"-logfile", logFile});
    // The second cycle, 20 s on, reports the first count and posts a sample.
    ASSERT_TRUE(testing::waitForFileText(logFile, " more lines of invalid output dropped", 60s))
        << testing::readFile(logFile);
    ASSERT_TRUE(testing::waitFor(
        [&] {
            return posted().find("PUTVAL AB-12345678/exec-junk/gauge-x interval=20 N:7\n") !=
                   std::string::npos;
        },
        30s))
        << posted();
    auto logEntry = [&] {
        for (const auto& e : sb.auditEntries())
            if (e.summary.find(" log pid ") != std::string::npos) return e;
        return sandbox::AuditEntryRecord{};
    };
    ASSERT_TRUE(testing::waitFor(
        [&] {
            return logEntry().detail.find(" more lines of invalid output dropped") !=
                   std::string::npos;
        },
        30s))
        << logEntry().detail;

    std::string log = testing::readFile(logFile);
    // More than a megabyte of junk was read, and the log holds a few lines of it.
    size_t count = 0;
    ASSERT_TRUE(
        RE2::PartialMatch(log, "Plugin junk: (\\d+) more lines of invalid output dropped", &count))
        << log;
    EXPECT_GE(count, 30000u) << log;
    size_t shown = 0;
    for (size_t i = 0;
         (i = log.find("Plugin junk returned invalid output: garbage", i)) != std::string::npos;
         ++i)
        ++shown;
    EXPECT_EQ(shown, 5u) << log;
    EXPECT_LT(log.size(), 32768u) << log;
    EXPECT_LT(logEntry().detail.size(), 32768u);

    agent->signal(SIGTERM);
    auto code = agent->wait(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

TEST_F(MonitoringE2E, NoMonitoringIdMeansNoDaemon) {
    auto inst = sb.instance();
    inst.erase("monitoring_id");
    sb.setInstance(inst);
    persist("all", "");
    auto agent = start();
    ASSERT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
    EXPECT_NE(agent->out().find("Monitoring info from API1.5: server=" + sb.tssHost() + " id=\r\n"),
              std::string::npos)
        << agent->out();
    EXPECT_TRUE(sb.requests("tss", "/push/acct/42/collectdv5").empty());
    agent->signal(SIGTERM);
    EXPECT_TRUE(agent->wait(30s).has_value());
}

}  // namespace
}  // namespace ostrevo
