#include "monitoring/plugin.h"
#include "monitoring/mon.h"

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/stepped_clock.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace ostrevo::monitoring {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::SteppedClock;
using testing::TempDir;

// Processes of the group that are not zombies (those wait for their reaper).
int livingGroupMembers(int pgid) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string stat = testing::readFile(e.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z') ++n;
    }
    return n;
}

std::vector<std::string> drain(Plugin& p) {
    std::vector<std::string> out;
    while (auto l = p.output.tryReceive()) out.push_back(*l);
    return out;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

TEST(PluginWrite, LineRules) {
    const std::string big(maxPluginLine - 1, 'x');  // with its "\n", exactly the limit
    const std::string tooLong =
        "PUTVAL " + big.substr(0, pluginShownLine - 7) + "... (over 65536 bytes)";
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::vector<std::string> queued;
        std::vector<std::string> invalid;  // texts logged as invalid output
    } cases[] = {
        {"crlf", {"PUTVAL a/b interval=20 1:2\r\n"}, {"PUTVAL a/b interval=20 1:2\n"}, {}},
        {"split in the word",
         {"PUT", "VAL a/b 1:2\nPUTVAL c/d 1:3\n"},
         {"PUTVAL a/b 1:2\n", "PUTVAL c/d 1:3\n"},
         {}},
        {"no final newline waits", {"PUTVAL a/b 1:2\nPUTVAL c/d"}, {"PUTVAL a/b 1:2\n"}, {}},
        {"the rest arrives", {"PUTVAL c/d", " 1:3\n"}, {"PUTVAL c/d 1:3\n"}, {}},
        {"garbage",
         {"PUTVAL\nputval a/b 1:2\n\nhello\r\n"},
         {},
         {"PUTVAL", "putval a/b 1:2", "", "hello"}},
        {"at the limit",
         {"PUTVAL " + big.substr(7) + "\n"},
         {"PUTVAL " + big.substr(7) + "\n"},
         {}},
        // Cut to a bounded length, never inside a UTF-8 sequence.
        {"long invalid line",
         {"a" + repeat("\xC3\xA9", 200) + "\n"},
         {},
         {"a" + repeat("\xC3\xA9", 127) + "... (401 bytes)"}},
        // Dropped up to its newline; the next line counts.
        {"over the limit",
         {"PUTVAL " + big.substr(7) + "y\nPUTVAL a/b 1:2\n"},
         {"PUTVAL a/b 1:2\n"},
         {tooLong}},
        {"over the limit across chunks",
         {"PUTVAL " + big.substr(7), "yy", "zz\nPUTVAL c/d 1:3\n"},
         {"PUTVAL c/d 1:3\n"},
         {tooLong}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Plugin p("p", "/x", {}, 20s, false);
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            auto [n, err] = p.Write(c.chunks[i]);
            EXPECT_FALSE(err) << c.name << ": " << fmt::format("{}", err);
            EXPECT_EQ(n, c.chunks[i].size()) << c.name;
        }
        EXPECT_EQ(drain(p), c.queued) << c.name;
        for (const auto& inv : c.invalid)
            EXPECT_TRUE(log.has("Plugin p returned invalid output: " + inv + "\n"))
                << c.name << inv;
        size_t invalidLines = 0;
        for (size_t at = 0;
             (at = log.text().find("returned invalid output", at)) != std::string::npos; ++at)
            ++invalidLines;
        EXPECT_EQ(invalidLines, c.invalid.size()) << c.name;
    }
}

TEST(PluginWrite, DebugLogsEveryChunk) {
    LogCapture log;
    Plugin p("p", "/x", {}, 20s, true);
    (void)p.Write("PUTVAL a");
    (void)p.Write("/b 1:2\n");
    EXPECT_TRUE(log.has("plugin p: plugin.buffer=<nil> plugin.Write(PUTVAL a)"));
    EXPECT_TRUE(log.has("plugin p: plugin.buffer=PUTVAL a plugin.Write(/b 1:2\n)"));
}

TEST(PluginWrite, AFullQueueHoldsThePluginUp) {
    Plugin p("p", "/x", {}, 20s, false);
    std::string lines;
    for (size_t i = 0; i <= pluginQueueLines; ++i)
        lines += "PUTVAL a/b 1:" + std::to_string(i) + "\n";
    auto done = std::async(std::launch::async, [&] { return p.Write(lines).value; });
    // The writer stays blocked while the queue is full.
    for (int i = 0; i < 200 && p.output.size() < pluginQueueLines; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(p.output.size(), pluginQueueLines);
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(*p.output.tryReceive(), "PUTVAL a/b 1:0\n");
    EXPECT_EQ(done.get(), lines.size());
    EXPECT_EQ(p.output.size(), pluginQueueLines);
}

TEST(PluginCommand, PowerShellArgumentsInOrderWithQuotesDoubled) {
    Plugin p("p", "C:\\it's\\p.ps1", {"-a", "b c"}, 20s, false);
    std::vector<std::string> want = {"powershell",
                                     "-NoLogo",
                                     "-NonInteractive",
                                     "-NoProfile",
                                     "-ExecutionPolicy",
                                     "unrestricted",
                                     "-InputFormat",
                                     "text",
                                     "-OutputFormat",
                                     "text",
                                     "-Command",
                                     "$OutputEncoding = New-Object -typename "
                                     "System.Text.UTF8Encoding; [Console]::OutputEncoding "
                                     "= $OutputEncoding; & 'C:\\it''s\\p.ps1'",
                                     "-a",
                                     "b c"};
    EXPECT_EQ(p.commandLine(), want);
}

// Real plugin processes through the PowerShell stand-in.
class PluginRun : public ::testing::Test {
  protected:
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir.file(name);
        testing::writeFile(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::vector<std::string> env() {
        return {"PATH=" + std::string(ORV_STANDINS_DIR) + ":/usr/bin:/bin",
                "COLLECTD_HOSTNAME=AB-12345678", "COLLECTD_INTERVAL=20"};
    }
    // A running daemon at level 3 whose posts all succeed. Make it after the test's
    // clock: the daemon must go before the clock does.
    std::unique_ptr<Daemon> startedDaemon() {
        auto d = std::make_unique<Daemon>(
            20s, "ACC", "AB-12345678",
            [](const std::string&, const std::string&, const std::string&) {
                return std::pair<int, std::string>{204, ""};
            },
            std::map<std::string, std::string>{
                {"PATH", std::string(ORV_STANDINS_DIR) + ":/usr/bin:/bin"}},
            std::vector<CollectorPtr>{});
        d->Features = 3;
        d->Start();
        return d;
    }
    TempDir dir;
    ScopedEnv path{"PATH", std::string(ORV_STANDINS_DIR) + ":/usr/bin:/bin"};
    LogCapture log;
};

TEST_F(PluginRun, LinesOfAnExecProtocolPluginAndItsEnvironment) {
    auto path = script("it's plugin.sh",
                       "printf 'PUTVAL %s/exec-%s/gauge-x interval=%s 1:%s\\r\\n' "
                       "\"$COLLECTD_HOSTNAME\" \"$1\" \"$COLLECTD_INTERVAL\" \"${HOME:-none}\"\n"
                       "echo oops\nprintf 'PUTVAL unfinished'\n");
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
    auto path = script("long.sh",
                       "head -c 70000 /dev/zero | tr '\\0' x; echo\n"
                       "head -c 300000 /dev/zero | tr '\\0' y; echo\necho 'PUTVAL after/x 1:1'\n");
    auto p = NewPlugin("p", path, {}, 20s, false);
    p->run(env());
    EXPECT_TRUE(p->exited.tryReceive());
    EXPECT_FALSE(p->takeErr());
    EXPECT_EQ(drain(*p), std::vector<std::string>{"PUTVAL after/x 1:1\n"});
    EXPECT_EQ(occurrences(log.text(), "... (over 65536 bytes)\n"), 2u);
    EXPECT_TRUE(log.has("invalid output: " + std::string(pluginShownLine, 'y') + "..."));
}

TEST_F(PluginRun, AFloodOfInvalidLinesLogsTheFirstFewOfARunAndACountPerCycle) {
    auto path = script("junk.sh",
                       "head -c 1000 /dev/zero | tr '\\0' x; echo\n"
                       "yes 'not a sample' | head -n 20000\necho 'PUTVAL a/b 1:1'\n");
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
    auto path = script("flood.sh", "echo 'PUTVAL a/b 1:1'\nexec yes junk\n");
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
    auto q = NewPlugin("q", script("endless.sh", "exec tr '\\0' x < /dev/zero\n"), {}, 20s, false);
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

TEST_F(PluginRun, StopKillsAndAStubbornPluginIsKilledAfterTheGrace) {
    SteppedClock clock;
    clock.autoStep(1s);  // every look at the clock is a second later
    auto path =
        script("stubborn.sh", "trap '' TERM\necho 'PUTVAL a/b 1:1'\nwhile :; do sleep 1; done\n");
    auto p = NewPlugin("p", path, {}, 20s, false);
    std::thread runner([&] { p->run(env()); });
    auto line = p->output.receiveFor(10s);
    ASSERT_TRUE(line);
    auto proc = p->command();
    ASSERT_TRUE(proc);
    int pid = proc->pid();
    p->stop();
    EXPECT_TRUE(p->isStopping());
    runner.join();  // the run ends only through the second kill
    EXPECT_TRUE(log.has("Plugin p: stopping executable pid=" + std::to_string(pid)));
    EXPECT_TRUE(log.has("Timeout waiting for plugin p to exit; killing with SIGKILL"));
    EXPECT_FALSE(log.has("error waiting"));  // the kill's own status is no error
    EXPECT_FALSE(p->takeErr());
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(PluginRun, AnExitingPluginIsRestartedOncePerCycle) {
    SteppedClock clock;
    std::string count = dir.file("count");
    auto path = script("once.sh",
                       "echo run >> '" + count + "'\necho \"PUTVAL $COLLECTD_HOSTNAME/x/y 1:1\"\n");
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
        std::map<std::string, std::string>{
            {"PATH", std::string(ORV_STANDINS_DIR) + ":/usr/bin:/bin"}},
        std::vector<CollectorPtr>{});
    d->AddPlugin("p", path, {});
    d->AddPlugin("q", dir.file("missing.ps1"), {});  // fails each time it is started
    auto p = d->plugin("p");
    auto q = d->plugin("q");
    auto bothEnded = [&] {
        for (int k = 0; k < 1000 && (p->exited.size() == 0 || q->exited.size() == 0); ++k)
            std::this_thread::sleep_for(5ms);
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
    auto runs = testing::readFile(count);
    size_t started = size_t(std::count(runs.begin(), runs.end(), '\n'));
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
    auto path = script("forever.sh", "while :; do sleep 1; done\n");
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
    }
}

// A shutdown right after an add leaves no run going and no process behind, whether
// the add raced the loop's start (odd rounds) or started the plugin itself (even).
TEST_F(PluginRun, ShutdownRightAfterAddLeavesNoRun) {
    std::string pids = dir.file("pids");
    auto path = script("forever.sh", "echo $$ >>'" + pids + "'\nwhile :; do sleep 1; done\n");
    for (int i = 1; i <= 20; ++i) {
        SCOPED_TRACE(i);
        SteppedClock clock;
        auto d = startedDaemon();
        if (i % 2 == 0) {
            ASSERT_TRUE(clock.waitSleeps(1));
        }
        d->AddPlugin("p", path, {});
        auto p = d->plugin("p");
        d->Shutdown();
        EXPECT_FALSE(d->plugin("p"));
        d->Stop();
        clock.releaseAll();
        EXPECT_TRUE(p->waitIdle(30s));
        EXPECT_EQ(p->activeRuns(), 0);
    }
    // Each process that was started is gone with its children (a killed process
    // takes a moment to die).
    std::string text = testing::readFile(pids);
    std::istringstream in(text);
    for (int pid; in >> pid;) {
        for (int i = 0; i < 500 && livingGroupMembers(pid) > 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(livingGroupMembers(pid), 0) << pid;
    }
}

TEST_F(PluginRun, ShutdownLeavesNoPluginProcess) {
    SteppedClock clock;
    auto path =
        script("forever.sh", "echo 'PUTVAL a/b 1:1'\nsleep 300 &\nwhile :; do sleep 1; done\n");
    auto d = startedDaemon();
    d->AddPlugin("p", path, {});  // started at once: the daemon runs
    auto p = d->plugin("p");
    ASSERT_TRUE(p->output.receiveFor(10s));
    int pid = p->command()->pid();
    d->Shutdown();
    EXPECT_FALSE(d->plugin("p"));
    ASSERT_TRUE(p->exited.receiveFor(10s));
    // The script's own children are gone too (a killed process takes a moment to die).
    for (int i = 0; i < 500 && livingGroupMembers(pid) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(livingGroupMembers(pid), 0);
    clock.releaseAll();
}

}  // namespace
}  // namespace ostrevo::monitoring

namespace ostrevo::monitoring {
namespace {

TEST_F(PluginRun, AFastPluginIsHeldUpAndLosesNothing) {
    auto path = script(
        "fast.sh", "i=0\nwhile [ $i -lt 3000 ]; do echo \"PUTVAL a/b 1:$i\"; i=$((i+1)); done\n");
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
