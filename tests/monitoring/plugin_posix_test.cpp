// Plugin runs that only POSIX has: signals and the plugin's process group.
#include "monitoring/plugin_run.h"
#include "support/proc_status.h"

#include "support/stepped_clock.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

namespace ostrevo::monitoring {
namespace {

using namespace std::chrono_literals;
using testing::livingGroupMembers;
using testing::SteppedClock;

TEST_F(PluginRun, StopKillsAndAStubbornPluginIsKilledAfterTheGrace) {
    SteppedClock clock;
    clock.autoStep(1s);  // every look at the clock is a second later
    auto path =
        script("stubborn", {"trap '' TERM\necho 'PUTVAL a/b 1:1'\nwhile :; do sleep 1; done\n"});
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

// A shutdown right after an add leaves no run going and no process behind, whether
// the add raced the loop's start (odd rounds) or started the plugin itself (even).
TEST_F(PluginRun, ShutdownRightAfterAddLeavesNoRun) {
    std::string pids = dir.file("pids");
    auto path = script("forever", {"echo $$ >>'" + pids + "'\nwhile :; do sleep 1; done\n"});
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
        script("forever", {"echo 'PUTVAL a/b 1:1'\nsleep 300 &\nwhile :; do sleep 1; done\n"});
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
