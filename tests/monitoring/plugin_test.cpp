// Plugin runs on both platforms; the POSIX-only ones (signals, process groups)
// are in plugin_posix_test.cpp.
#include "monitoring/plugin_run.h"

#include "support/stepped_clock.h"

#include "base/task.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace ostrevo::monitoring {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::SteppedClock;

TEST_F(PluginRun, LinesOfAnExecProtocolPluginAndItsEnvironment) {
    std::string unfinished = data("unfinished.txt", "PUTVAL unfinished");
    auto path =
        script("it's plugin",
               {"printf 'PUTVAL %s/exec-%s/gauge-x interval=%s 1:%s\\r\\n' "
                "\"$COLLECTD_HOSTNAME\" \"$1\" \"$COLLECTD_INTERVAL\" \"${HOME:-none}\"\n"
                "echo oops\ncat '" +
                    unfinished + "'\n",
                // A HOME of the test's would follow "none"; PowerShell's lines end in CR LF.
                "Write-Output \"PUTVAL $env:COLLECTD_HOSTNAME/exec-$args/gauge-x "
                "interval=$env:COLLECTD_INTERVAL 1:none$env:HOME\"\n"
                "Write-Output oops\nGet-Content '" +
                    unfinished + "'\n"});
    auto p = NewPlugin("p", path, {"arg 1"}, 20s, false);
    p->run(env());
    EXPECT_EQ(drain(*p), std::vector<std::string>{
                             "PUTVAL AB-12345678/exec-arg 1/gauge-x interval=20 1:none\n"});
    EXPECT_TRUE(p->exited.tryReceive());
    EXPECT_FALSE(p->takeErr());
    EXPECT_TRUE(log.has("Plugin p returned invalid output: oops"));
    EXPECT_FALSE(log.has("unfinished"));
    EXPECT_TRUE(log.has("Plugin p: started executable pid="));
}

TEST_F(PluginRun, StartAndWaitErrorsAreRecorded) {
    auto p = NewPlugin("p", dir.file("missing.ps1"), {}, 20s, false);
    p->run(env());
    EXPECT_TRUE(p->exited.tryReceive());
    auto err = p->takeErr();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "exit status 1");
    EXPECT_TRUE(log.has("Plugin p: error waiting: exit status 1"));
    EXPECT_FALSE(p->takeErr());

    ScopedEnv noPowerShell("PATH", dir.path());
    auto q = NewPlugin("q", dir.file("missing.ps1"), {}, 20s, false);
    q->run(env());
    EXPECT_TRUE(q->exited.tryReceive());
    EXPECT_TRUE(
        log.has("Plugin q: error starting: exec: \"powershell\": executable file not found"));
    EXPECT_FALSE(q->command());
}

TEST_F(PluginRun, ALineOverTheLimitIsDroppedAndReadingGoesOn) {
    std::string lines =
        data("long.txt", std::string(70000, 'x') + "\n" + std::string(300000, 'y') + "\n");
    auto path =
        script("long", {"cat '" + lines + "'\necho 'PUTVAL after/x 1:1'\n",
                        "Get-Content '" + lines + "'\nWrite-Output 'PUTVAL after/x 1:1'\n"});
    auto p = NewPlugin("p", path, {}, 20s, false);
    p->run(env());
    EXPECT_TRUE(p->exited.tryReceive());
    EXPECT_FALSE(p->takeErr());
    EXPECT_EQ(drain(*p), std::vector<std::string>{"PUTVAL after/x 1:1\n"});
    EXPECT_EQ(occurrences(log.text(), "... (over 65536 bytes)\n"), 2u);
    EXPECT_TRUE(log.has("invalid output: " + std::string(pluginShownLine, 'y') + "..."));
}

TEST_F(PluginRun, AFloodOfInvalidLinesLogsTheFirstFewOfARunAndACountPerCycle) {
    std::string junk = std::string(1000, 'x') + "\n";
    for (int i = 0; i < 20000; ++i) junk += "not a sample\n";
    junk = data("junk.txt", junk);
    auto path = script("junk", {"cat '" + junk + "'\necho 'PUTVAL a/b 1:1'\n",
                                "Get-Content '" + junk + "'\nWrite-Output 'PUTVAL a/b 1:1'\n"});
    auto p = NewPlugin("p", path, {}, 20s, false);
    p->run(env());
    EXPECT_FALSE(p->takeErr());
    EXPECT_EQ(drain(*p), std::vector<std::string>{"PUTVAL a/b 1:1\n"});
    EXPECT_TRUE(log.has("Plugin p returned invalid output: " + std::string(pluginShownLine, 'x') +
                        "... (1000 bytes)\n"));
    EXPECT_EQ(occurrences(log.text(), "returned invalid output"), size_t(pluginLoggedLines));
    p->newCycle();
    EXPECT_TRUE(log.has("Plugin p: 19996 more lines of invalid output dropped\n"));
    p->newCycle();  // nothing more to report
    EXPECT_EQ(occurrences(log.text(), "more lines of invalid output dropped"), 1u);

    // The next run logs its own first lines.
    ASSERT_TRUE(p->exited.tryReceive());
    p->run(env());
    p->newCycle();
    EXPECT_EQ(occurrences(log.text(), "returned invalid output"), size_t(2 * pluginLoggedLines));
    EXPECT_EQ(occurrences(log.text(), "Plugin p: 19996 more lines of invalid output dropped\n"),
              2u);
    EXPECT_LT(log.text().size(), 8192u);
}

TEST_F(PluginRun, AJunkFloodOrAnEndlessLineIsHeldUpUntilTheNextCycleAndAStopEndsIt) {
    // More than the cycles below read. On Windows "jun" and PowerShell's CR LF:
    // five bytes a line, as "junk\n" on POSIX.
    std::string lines;
    for (size_t n = 0; n < 8 * pluginJunkPerCycle; n += 5) lines += "jun\n";
    std::string flood = data("flood.txt", lines);
    auto path = script("flood", {"echo 'PUTVAL a/b 1:1'\nexec yes junk\n",
                                 "Write-Output 'PUTVAL a/b 1:1'\nGet-Content '" + flood + "'\n"});
    auto p = NewPlugin("p", path, {}, 20s, false);
    p->start(env());
    auto held = [&] { return testing::waitFor([&] { return p->heldUp(); }, 10s); };
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_TRUE(held()) << cycle;
        p->newCycle();
    }
    EXPECT_EQ(drain(*p), std::vector<std::string>{"PUTVAL a/b 1:1\n"});
    // Each cycle read its budget and at most one more chunk of "junk\n" lines.
    size_t least = pluginJunkPerCycle / 5 - pluginLoggedLines;
    size_t most = (pluginJunkPerCycle + 65536) / 5;
    std::string text = log.text();
    size_t reports = 0;
    for (size_t at = 0; (at = text.find("Plugin p: ", at)) != std::string::npos; ++at) {
        size_t n = 0;
        if (std::sscanf(text.c_str() + at, "Plugin p: %zu more lines of invalid output dropped",
                        &n) != 1)
            continue;
        ++reports;
        EXPECT_GE(n, reports == 1 ? least : least + pluginLoggedLines);
        EXPECT_LE(n, most);
    }
    EXPECT_EQ(reports, 3u);
    ASSERT_TRUE(held());
    p->stop();
    EXPECT_TRUE(p->waitIdle(10s));  // a held-up reader does not keep the process from ending
    EXPECT_FALSE(p->takeErr());

    // One endless line is read, dropped and held up the same way.
    std::string endless = data("endless.txt", std::string(8 * pluginJunkPerCycle, 'x'));
    auto q = NewPlugin(
        "q",
        script("endless", {"exec tr '\\0' x < /dev/zero\n", "Get-Content '" + endless + "'\n"}), {},
        20s, false);
    q->start(env());
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_TRUE(testing::waitFor([&] { return q->heldUp(); }, 10s)) << cycle;
        q->newCycle();
    }
    ASSERT_TRUE(testing::waitFor([&] { return q->heldUp(); }, 10s));
    q->stop();
    EXPECT_TRUE(q->waitIdle(10s));
    EXPECT_EQ(occurrences(log.text(), "Plugin q returned invalid output: "), 1u);
}

TEST_F(PluginRun, AnExitingPluginIsRestartedOncePerCycle) {
    SteppedClock clock;
    // Every start of the PowerShell stand-in is logged there.
    std::string count = dir.file("count");
    auto env = baseEnv();
    env["ORV_POWERSHELL_LOG"] = count;
    auto path = script("once", {"echo \"PUTVAL $COLLECTD_HOSTNAME/x/y 1:1\"\n",
                                "Write-Output \"PUTVAL $env:COLLECTD_HOSTNAME/x/y 1:1\"\n"});
    std::vector<std::string> bodies;
    std::mutex mu;
    std::optional<Daemon> d;
    d.emplace(
        20s, "ACC", "AB-12345678",
        [&](const std::string&, const std::string&, const std::string& b) {
            std::lock_guard lock(mu);
            bodies.push_back(b);
            return std::pair<int, std::string>{204, ""};
        },
        env, std::vector<CollectorPtr>{});
    d->AddPlugin("p", path, {});
    d->AddPlugin("q", dir.file("missing.ps1"), {});  // fails each time it is started
    auto p = d->plugin("p");
    auto q = d->plugin("q");
    // A start of the stand-in under Wine on a busy machine takes seconds.
    auto bothEnded = [&] {
        testing::waitFor([&] { return p->exited.size() > 0 && q->exited.size() > 0; });
        return p->exited.size() == 1 && q->exited.size() == 1;
    };
    d->Features = 1;
    d->Start();
    const int cycles = 4;
    for (int i = 1; i <= cycles; ++i) {
        ASSERT_TRUE(clock.waitSleeps(size_t(i)));
        // Let the runs that this cycle restarted end before the next cycle looks.
        ASSERT_TRUE(bothEnded());
        clock.release();
    }
    ASSERT_TRUE(clock.waitSleeps(cycles + 1));
    ASSERT_TRUE(bothEnded());
    size_t failed = 0;
    for (size_t at = 0;
         (at = log.text().find("Plugin q has unexpectedly exited: exit status 1, re-running",
                               at)) != std::string::npos;
         ++at)
        ++failed;
    EXPECT_GE(failed, size_t(cycles));
    EXPECT_LE(failed, size_t(cycles) + 1);
    size_t started = occurrences(testing::readFile(count), path);
    size_t restarts = 0;
    for (size_t at = 0; (at = log.text().find("Plugin p has unexpectedly exited, re-running",
                                              at)) != std::string::npos;
         ++at)
        ++restarts;
    // Every cycle after the first found the run ended; the first one may have
    // looked before the process was done.
    EXPECT_EQ(started, restarts + 1);
    EXPECT_GE(restarts, size_t(cycles));
    EXPECT_LE(restarts, size_t(cycles) + 1);
    std::string all;
    {
        std::lock_guard lock(mu);
        for (auto& b : bodies) all += b;
    }
    EXPECT_NE(all.find("PUTVAL AB-12345678/x/y 1:1\n"), std::string::npos);
    d->Stop();
    clock.releaseAll();
    d.reset();  // its loop has stopped the plugins
    // Their runs and stop sequences outlive the daemon; the clock must outlive them.
    EXPECT_TRUE(p->waitIdle(30s));
    EXPECT_TRUE(q->waitIdle(30s));
}

// A plugin added while the loop is starting is started once, by one of the two; a
// shutdown then ends that run even while its process is still being started.
TEST_F(PluginRun, AddedAsTheLoopStartsRunsOnce) {
    auto path = script("forever", {"while :; do sleep 1; done\n", "Start-Sleep 300\n"});
    for (int i = 1; i <= 20; ++i) {
        SCOPED_TRACE(i);
        SteppedClock clock;
        auto d = startedDaemon();
        d->AddPlugin("p", path, {});
        auto p = d->plugin("p");
        // The loop's first sleep comes after its start of the plugins.
        ASSERT_TRUE(clock.waitSleeps(1));
        EXPECT_EQ(p->activeRuns(), 1);
        d->Shutdown();
        d->Stop();
        clock.releaseAll();
        EXPECT_TRUE(p->waitIdle(30s));
        // The run's task may still be ending: its thread is joined here, not left
        // to the exit.
        d.reset();
        EXPECT_TRUE(agentTasks().waitLive(0, 30s))
            << fmt::format("{}", fmt::join(liveTaskNames(), ", "));
    }
}

TEST_F(PluginRun, AFastPluginIsHeldUpAndLosesNothing) {
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += fmt::format("PUTVAL a/b 1:{}\n", i);
    std::string fast = data("fast.txt", lines);
    auto path = script("fast", {"i=0\nwhile [ $i -lt 3000 ]; do echo \"PUTVAL a/b 1:$i\"; "
                                "i=$((i+1)); done\n",
                                "Get-Content '" + fast + "'\n"});
    auto p = NewPlugin("p", path, {}, 20s, false);
    std::thread runner([&] { p->run(env()); });
    // Nobody drains: the queue fills and the plugin waits for the next cycle.
    for (int i = 0; i < 1000 && p->output.size() < pluginQueueLines; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(p->output.size(), pluginQueueLines);
    EXPECT_FALSE(p->waitIdle(100ms));
    std::vector<std::string> got;
    size_t most = 0;
    while (got.size() < 3000) {
        most = std::max(most, p->output.size());
        auto line = p->output.receiveFor(10s);
        if (!line) break;
        got.push_back(*line);
    }
    runner.join();
    ASSERT_EQ(got.size(), 3000u);
    EXPECT_LE(most, pluginQueueLines);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], fmt::format("PUTVAL a/b 1:{}\n", i));
    EXPECT_FALSE(p->takeErr());
}

}  // namespace
}  // namespace ostrevo::monitoring
