// The launcher's POSIX half: file modes, process groups and signals, what a
// child inherits.
#include "base/log.h"
#include "base/os.h"
#include "base/process_launch_posix.h"
#include "runs/exec_os.h"

#include "support/log_capture.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace ostrevo {
namespace {

using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(WriteScript, OwnerOnly) {
    TempDir dir;
    for (std::string text : {"Write-Output hi\n", ""}) {
        std::string path = dir.file("s" + std::to_string(text.size()) + ".ps1");
        ASSERT_FALSE(osWriteScript(path, text)) << path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u) << "group/other bits for " << path;
        EXPECT_EQ(st.st_mode & 0700, 0700u);
    }
}

TEST(FileOps, HardLinkAndExistenceCheck) {
    TempDir dir;
    writeFile(dir.file("a"), "content");
    ASSERT_FALSE(osHardLink(dir.file("a"), dir.file("b")));
    EXPECT_EQ(readFile(dir.file("b")), "content");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);

    Error err = osHardLink(dir.file("missing"), dir.file("c"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              "link " + dir.file("missing") + " " + dir.file("c") + ": No such file or directory");
    EXPECT_TRUE(osHardLink(dir.file("a"), dir.file("b")));  // exists already

    EXPECT_FALSE(osCheckScriptExecutable(dir.file("a")));  // no executable bit needed
    EXPECT_TRUE(osCheckScriptExecutable(dir.file("missing")));
}

TEST(FileOps, MkdirTempIsPrivateAndFresh) {
    TempDir dir;
    auto a = osMkdirTemp(dir.path(), "orv-");
    auto b = osMkdirTemp(dir.path(), "orv-");
    ASSERT_FALSE(a.err);
    ASSERT_FALSE(b.err);
    EXPECT_NE(a.value, b.value);
    EXPECT_EQ(std::filesystem::path(a.value).filename().string().rfind("orv-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(a.value.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(osMkdirTemp(dir.file("missing"), "orv-").err);
}

// ---- Process trees ----------------------------------------------------------

namespace bp = boost::process::v2;

// A shell script started the way the agent starts its children; it writes the
// pid of a background child of its own to pidFile and then runs on as a sleep.
struct ScriptTree {
    ScriptTree(boost::asio::io_context& ctx, const TempDir& dir, const std::string& prelude)
        : pidFile(dir.file("child" + std::to_string(++count))),
          proc(forkSafeLauncher{}(
              ctx.get_executor(), "/bin/sh",
              std::vector<std::string>{"-c", prelude + "sleep 60 & echo $! > " + pidFile +
                                                 ".tmp && mv " + pidFile + ".tmp " + pidFile +
                                                 " && exec sleep 60"},
              bp::process_stdio{nullptr, nullptr, nullptr}, unblockedSignals{})) {
        EXPECT_TRUE(testing::waitForFileText(pidFile, "\n"));
        child = std::atoi(readFile(pidFile).c_str());
    }
    ~ScriptTree() {
        for (int pid : {leader(), child})
            if (pid > 0 && !testing::processEnded(pid)) ::kill(pid, SIGKILL);
        boost::system::error_code ec;
        proc.wait(ec);
    }
    int leader() const { return proc.id(); }
    processTreeRef ref() const { return {.leader = leader()}; }
    // The signal that ended the leader (0 for a normal exit), once it has ended.
    int endedBy() {
        boost::system::error_code ec;
        proc.wait(ec);
        int status = proc.native_exit_code();
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    static inline int count = 0;
    std::string pidFile;
    bp::process proc;
    int child = 0;
};

// A clock that moves only when slept on.
struct FakeClock {
    FakeClock() : savedNow(timeNow), savedSleep(timeSleep) {
        timeNow = [this] { return now.load(); };
        timeSleep = [this](Duration d) { now = now.load() + d; };
    }
    ~FakeClock() {
        timeNow = savedNow;
        timeSleep = savedSleep;
    }
    std::atomic<Time> now{Time{} + std::chrono::hours(1000)};
    std::function<Time()> savedNow;
    std::function<void(Duration)> savedSleep;
};

TEST(ProcessTrees, ATerminateRequestEndsTheLeaderAndWhatItStarted) {
    TempDir dir;
    boost::asio::io_context ctx;
    ScriptTree script(ctx, dir, "");
    ASSERT_GT(script.child, 0);
    // Each child leads a process group of its own, and its children are in it.
    EXPECT_EQ(::getpgid(script.leader()), script.leader());
    EXPECT_EQ(::getpgid(script.child), script.leader());

    LogCapture log;
    ProcessTrees trees;
    trees.Add(script.ref());
    auto started = std::chrono::steady_clock::now();
    trees.EndAll(std::chrono::seconds(20));
    // Returns once the group has ended, long before the grace is over.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(script.endedBy(), SIGTERM);
    // A signalled process is gone a moment after the signal, not at once.
    EXPECT_TRUE(testing::waitFor([&] { return testing::processEnded(script.child); }));
    EXPECT_TRUE(log.has("Ending 1 process tree started by the agent")) << log.text();
    EXPECT_FALSE(log.has("killing it")) << log.text();
}

TEST(ProcessTrees, WhatIgnoresTheRequestIsKilledAfterTheGrace) {
    TempDir dir;
    boost::asio::io_context ctx;
    ScriptTree stubborn(ctx, dir, "trap '' TERM; ");
    ScriptTree willing(ctx, dir, "");
    ASSERT_GT(stubborn.child, 0);
    ASSERT_GT(willing.child, 0);

    LogCapture log;
    FakeClock clock;
    Time begin = clock.now;
    ProcessTrees trees;
    trees.Add(stubborn.ref());
    trees.Add(willing.ref());
    EXPECT_EQ(trees.Count(), 2u);
    trees.EndAll(std::chrono::seconds(5));
    EXPECT_GE(clock.now.load() - begin, std::chrono::seconds(5));
    EXPECT_EQ(stubborn.endedBy(), SIGKILL);
    EXPECT_TRUE(testing::waitFor([&] { return testing::processEnded(stubborn.child); }));
    EXPECT_EQ(willing.endedBy(), SIGTERM);
    EXPECT_TRUE(testing::waitFor([&] { return testing::processEnded(willing.child); }));
    EXPECT_TRUE(log.has("Process tree of pid " + std::to_string(stubborn.leader()) +
                        " still running after 5s: killing it"))
        << log.text();
}

// A tree released when its leader ended is left alone; one that starts while
// the agent is shutting down is ended at once.
TEST(ProcessTrees, ReleasedTreesStayAndLateOnesEndAtOnce) {
    TempDir dir;
    boost::asio::io_context ctx;
    ScriptTree released(ctx, dir, "");
    ProcessTrees trees;
    trees.Remove(trees.Add(released.ref()));
    EXPECT_EQ(trees.Count(), 0u);
    trees.EndAll(std::chrono::seconds(5));
    EXPECT_FALSE(testing::processEnded(released.leader()));
    EXPECT_FALSE(testing::processEnded(released.child));

    ScriptTree late(ctx, dir, "trap '' TERM; ");
    EXPECT_EQ(trees.Add(late.ref()), 0u);
    EXPECT_EQ(late.endedBy(), SIGKILL);
    EXPECT_TRUE(testing::waitFor([&] { return testing::processEnded(late.child); }));
}

// The launchers register the trees of their children while these run.
TEST(ProcessTrees, LaunchedChildrenAreRegisteredWhileTheyRun) {
    TempDir dir;
    size_t before = processTrees().Count();
    std::string flag = dir.file("running"), release = dir.file("release");
    std::thread run([&] {
        (void)osCombinedOutput(
            "sh", {"-c", "touch " + flag + "; i=0; while [ ! -e " + release +
                             " ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done"});
    });
    bool started = testing::waitFor([&] { return testing::fileExists(flag); });
    EXPECT_TRUE(started);
    if (started) {
        // The child may run before its launcher has registered it.
        EXPECT_TRUE(testing::waitFor([&] { return processTrees().Count() == before + 1; }))
            << processTrees().Count();
    }
    writeFile(release, "");
    run.join();
    EXPECT_EQ(processTrees().Count(), before);
}

// The agent blocks its shutdown signals for the watcher; children must start
// with none blocked, or they could not be stopped by them.
TEST(CombinedOutput, ChildStartsWithNoSignalsBlocked) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    // grep reports its own mask (a shell would clear it itself).
    auto [mask, maskErr] = osCombinedOutput("grep", {"SigBlk", "/proc/self/status"});
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_FALSE(maskErr);
    EXPECT_EQ(mask, "SigBlk:\t0000000000000000\n");
}

// Only the three standard streams reach a child, however the agent opened its
// own files and sockets.
TEST(CombinedOutput, ChildInheritsNoOtherDescriptor) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaky, 3);
    auto [out, err] = osCombinedOutput("sh", {"-c", "test -e /proc/$$/fd/" + std::to_string(leaky) +
                                                        " && echo open || echo closed"});
    ::close(leaky);
    EXPECT_FALSE(err);
    EXPECT_EQ(out, "closed\n");
}

}  // namespace
}  // namespace ostrevo
