#include "base/task.h"
#include "support/overrides.h"
#include "support/proc_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace ostrevo;
using namespace std::chrono_literals;

namespace {

// The threads of this process, where the system tells (-1 elsewhere).
long processThreads() {
    return ostrevo::testing::procStatusField("self", "Threads");
}

// Blocks until the stop is requested; true when it was.
bool untilStopped(std::stop_token st) {
    return !sleepFor(1h, st);
}

}  // namespace

TEST(Task, StopReachesTheTaskAndJoinsIt) {
    size_t before = liveTasks();
    std::atomic<bool> stopped{false};
    {
        Task task("t-wait", [&](std::stop_token st) { stopped = untilStopped(st); });
        EXPECT_TRUE(task.joinable());
        EXPECT_EQ(liveTasks(), before + 1);
        EXPECT_EQ(liveTaskNames().back(), "t-wait");
    }  // the destructor stops and joins
    EXPECT_TRUE(stopped);
    EXPECT_EQ(liveTasks(), before);

    // A moved-over task stops the one it replaces.
    std::atomic<int> ended{0};
    Task a("t-a", [&](std::stop_token st) {
        untilStopped(st);
        ++ended;
    });
    a = Task("t-b", [&] { ++ended; });
    EXPECT_GE(ended.load(), 1);
    a.join();
    EXPECT_EQ(ended, 2);
}

TEST(TaskGroup, JoinsEachTaskAsItEnds) {
    TaskGroup group("g");
    // One round first: a sanitizer's own thread starts with the first thread.
    group.start("warm-up", [] {});
    ASSERT_TRUE(group.waitLive(0, 10s));
    long before = processThreads();
    std::atomic<int> ran{0};
    constexpr int n = 40;
    for (int i = 0; i < n; ++i) group.start("short", [&] { ++ran; });
    ASSERT_TRUE(group.waitLive(0, 10s));
    EXPECT_EQ(group.live(), 0u);
    EXPECT_EQ(ran, n);
    // Every thread was joined, not only told to end: none of them is left.
    EXPECT_EQ(processThreads(), before);
}

TEST(TaskGroup, StopRequestsStopAndJoinsAll) {
    std::atomic<int> stopped{0};
    auto group = std::make_unique<TaskGroup>("g");
    for (int i = 0; i < 5; ++i)
        group->start("waiter", [&](std::stop_token st) {
            if (untilStopped(st)) ++stopped;
        });
    EXPECT_EQ(group->live(), 5u);
    EXPECT_FALSE(group->waitLive(0, 20ms));
    group->stop();
    EXPECT_EQ(stopped, 5);
    EXPECT_EQ(group->live(), 0u);
    group.reset();

    // A task that starts another as the group stops: the stop asks and joins that one too.
    std::atomic<bool> lateStopped{false};
    {
        TaskGroup spawning("spawning");
        spawning.start("first", [&](std::stop_token st) {
            untilStopped(st);
            spawning.start("late", [&](std::stop_token late) { lateStopped = untilStopped(late); });
        });
        spawning.stop();
        EXPECT_EQ(spawning.live(), 0u);
    }
    EXPECT_TRUE(lateStopped);

    // A task may stop its own group: the others are joined, itself is left.
    TaskGroup own("own");
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    own.start("other", [&](std::stop_token st) { untilStopped(st); });
    own.start("stopper", [&] {
        own.stop();
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
    lock.unlock();
    EXPECT_TRUE(own.waitLive(0, 10s));
}

TEST(TaskGroup, StopForLeavesAStuckTaskToTheExit) {
    TaskGroup group("g");
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    group.start("stuck", [&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
    });
    EXPECT_FALSE(group.stopFor(20ms));
    EXPECT_EQ(group.live(), 1u);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(group.stopFor(10s));
}

TEST(Task, ProcessWideCountAndStop) {
    size_t before = liveTasks();
    TaskGroup group("g");
    Task service("svc", [](std::stop_token st) { untilStopped(st); });
    group.start("short", [](std::stop_token st) { untilStopped(st); });
    EXPECT_EQ(liveTasks(), before + 2);
    EXPECT_FALSE(waitLiveTasks(before, 20ms));
    requestStopAllTasks();
    EXPECT_TRUE(waitLiveTasks(before, 10s));
}

// What a task starts on its way out after a stop ends with it.
TEST(Task, OneStartedByAStoppedTaskIsAskedToStop) {
    TaskGroup group("g");
    std::atomic<bool> childStopped{false};
    Task parent("parent", [&](std::stop_token st) {
        untilStopped(st);
        group.start("child", [&](std::stop_token cst) { childStopped = untilStopped(cst); });
    });
    parent.stop();
    EXPECT_TRUE(group.waitLive(0, 10s));
    EXPECT_TRUE(childStopped);
}

TEST(Task, SleepForGoesThroughAReplacedSleep) {
    ostrevo::testing::FakeClock fake;
    std::stop_source stop;
    EXPECT_TRUE(sleepFor(5min, stop.get_token()));
    ASSERT_EQ(fake.sleeps().size(), 1u);
    EXPECT_EQ(fake.sleeps()[0], 5min);
    stop.request_stop();
    EXPECT_FALSE(sleepFor(1s, stop.get_token()));
}
