#include "runs/exec_os.h"
#include "agent/defaults.h"
#include "base/log.h"
#include "base/os.h"
#include "base/process_launch_posix.h"

#include "support/log_capture.h"
#include "support/scoped_env.h"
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
#include <memory>
#include <thread>
#include <vector>

namespace ostrevo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Not;
using testing::readFile;
using testing::ScopedEnv;
using testing::splitNul;
using testing::TempDir;
using ::testing::UnorderedElementsAreArray;
using testing::writeFile;

TEST(PrefixWriter, PrefixesEveryLineOnceAcrossWrites) {
    auto sink = std::make_shared<StringWriter>();
    prefixWriter w("STDERR> ", sink);
    EXPECT_EQ(w.Write("oops\n").value, 5u);
    EXPECT_EQ(sink->str(), "STDERR> oops\n");
    (void)w.Write("one\ntwo\n");
    (void)w.Write("spl");
    (void)w.Write("it\n\n");
    EXPECT_EQ(sink->str(), "STDERR> oops\nSTDERR> one\nSTDERR> two\nSTDERR> split\nSTDERR> \n");
    (void)w.Write("tail");
    EXPECT_TRUE(w.mid);
}

TEST(PrefixWriter, OneDestinationWritePerCall) {
    struct Counting : Writer {
        int calls = 0;
        Result<size_t> Write(std::string_view d) override {
            ++calls;
            return {d.size(), {}};
        }
    };
    auto sink = std::make_shared<Counting>();
    prefixWriter w("P ", sink);
    (void)w.Write("a\nb\nc\n");
    EXPECT_EQ(sink->calls, 1);
}

TEST(WriteScript, ByteOrderMarkExactlyOnceAndOwnerOnly) {
    TempDir dir;
    const std::string bom(byteOrderMark);
    struct Case {
        std::string text, want;
    } cases[] = {
        {"Write-Output hi\n", bom + "Write-Output hi\n"},
        {bom + "already\n", bom + "already\n"},
        {"", bom},
        {"\xEF\xBB", bom + "\xEF\xBB"},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string path = dir.file("s" + std::to_string(i++) + ".ps1");
        ASSERT_FALSE(osWriteScript(path, c.text)) << path;
        EXPECT_EQ(readFile(path), c.want);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u) << "group/other bits for " << path;
        EXPECT_EQ(st.st_mode & 0700, 0700u);
    }
    Error err = osWriteScript(dir.file("missing/dir/x.ps1"), "x");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr("missing/dir/x.ps1"));
}

TEST(ShebangArgs, Table) {
    TempDir dir;
    const std::string bom(byteOrderMark);
    struct Case {
        std::string firstLines;
        std::vector<std::string> want;
    } cases[] = {
        {"#! powershell -Version 2\nWrite-Output x\n", {"-Version", "2"}},
        {"#!powershell -Version 2\n", {"-Version", "2"}},
        {bom + "#! powershell -Version 2\n", {"-Version", "2"}},
        {"#! C:\\Windows\\PowerShell.exe -Sta\r\nrest\n", {"-Sta"}},
        {"#! POWERSHELL  -X\n", {"", "-X"}},
        {"#! powershell -Mta ", {"-Mta", ""}},
        {"#! powershell\n", {}},
        {"#! /bin/bash -e\n", {}},
        {"#!  powershell -X\n", {}},  // the first element is empty
        {"Write-Output '#! powershell -X'\n", {}},
        {"", {}},
        {"\n#! powershell -X\n", {}},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string path = dir.file("s" + std::to_string(i++));
        writeFile(path, c.firstLines);
        auto [args, err] = getPowerShellShebangArgs(path);
        EXPECT_FALSE(err) << c.firstLines;
        EXPECT_EQ(args, c.want) << "first line: " << c.firstLines;
    }
}

TEST(ShebangArgs, UnreadableFileAndOverlongFirstLineAreErrors) {
    TempDir dir;
    auto missing = getPowerShellShebangArgs(dir.file("nope"));
    EXPECT_TRUE(missing.err);
    EXPECT_THAT(missing.value, IsEmpty());

    std::string fits = "#! powershell -A " + std::string(65536 - 17, 'x');
    writeFile(dir.file("fits"), fits + "\nmore\n");
    auto ok = getPowerShellShebangArgs(dir.file("fits"));
    EXPECT_FALSE(ok.err);
    ASSERT_EQ(ok.value.size(), 2u);

    writeFile(dir.file("long"), "#! powershell -A " + std::string(70000, 'x') + "\n");
    auto longLine = getPowerShellShebangArgs(dir.file("long"));
    EXPECT_TRUE(longLine.err);
    EXPECT_THAT(longLine.value, IsEmpty());
}

TEST(CommandText, DoublesSingleQuotes) {
    EXPECT_EQ(powerShellCommandText("C:\\it's here\\a''b.ps1"),
              "$OutputEncoding = New-Object -typename System.Text.UTF8Encoding; "
              "[Console]::OutputEncoding = $OutputEncoding; & 'C:\\it''s here\\a''''b.ps1'");
    // Typographic single quotes end a PowerShell string too.
    EXPECT_THAT(powerShellCommandText("o\u2019n\u2018x\u201Ay\u201Bz\u201Cq.ps1"),
                ::testing::EndsWith("& 'o\u2019\u2019n\u2018\u2018x\u201A\u201Ay"
                                    "\u201B\u201Bz\u201Cq.ps1'"));
}

// A fake "powershell" first on the search path that records what it was given.
class FakePowerShell : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string bin = dir.file("bin");
        std::filesystem::create_directory(bin);
        writeFile(bin + "/powershell",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                      dir.file("args") +
                      "'\n"
                      "cat /proc/$$/environ > '" +
                      dir.file("env") +
                      "'\n"
                      "pwd -P > '" +
                      dir.file("cwd") +
                      "'\n"
                      "echo out-line\n"
                      "echo err-line >&2\n"
                      "exit ${FAKE_EXIT:-0}\n");
        std::filesystem::permissions(bin + "/powershell", std::filesystem::perms::owner_all);
        path_.emplace("PATH", bin + ":/usr/bin:/bin");
        std::filesystem::create_directory(dir.file("work"));
    }
    TempDir dir;
    std::optional<ScopedEnv> path_;
};

TEST_F(FakePowerShell, ExactProgramArgumentsEnvironmentAndDirectory) {
    LogCapture log;
    std::string script = dir.file("work/it's.ps1");
    ASSERT_FALSE(osWriteScript(script, "#! powershell -Version 2\nWrite-Output x\n"));
    std::vector<std::string> env = {"ONLY=this", "SPACED=a b", "EMPTY="};
    auto entry = std::make_shared<StringWriter>();

    ASSERT_FALSE(osExecQuillet(script, env, dir.file("work"), entry));

    std::vector<std::string> want = powerShellBaseArgs();
    EXPECT_THAT(want, ElementsAre("-NoLogo", "-NonInteractive", "-NoProfile", "-ExecutionPolicy",
                                  "bypass", "-InputFormat", "text", "-OutputFormat", "text"));
    want.insert(want.end(), {"-Version", "2", "-Command", powerShellCommandText(script)});
    EXPECT_THAT(splitNul(readFile(dir.file("args"))), ElementsAreArray(want));
    // Nothing of the agent's own environment is inherited.
    EXPECT_THAT(splitNul(readFile(dir.file("env"))), UnorderedElementsAreArray(env));
    EXPECT_EQ(readFile(dir.file("cwd")),
              std::filesystem::canonical(dir.file("work")).string() + "\n");
    // The two streams are copied independently; only their order between each other is free.
    EXPECT_THAT(entry->str(),
                ::testing::AnyOf("out-line\nSTDERR> err-line\n", "STDERR> err-line\nout-line\n"));
    EXPECT_THAT(log.text(), HasSubstr(" Started powershell pid="));
}

TEST_F(FakePowerShell, NonZeroExitIsExitStatusError) {
    LogCapture log;
    std::string script = dir.file("work/s.ps1");
    ASSERT_FALSE(osWriteScript(script, "x"));
    auto entry = std::make_shared<StringWriter>();
    Error err = osExecQuillet(script, {"FAKE_EXIT=3"}, dir.file("work"), entry);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "exit status 3");
}

TEST_F(FakePowerShell, UnreadableScriptStartsNothing) {
    LogCapture log;
    auto entry = std::make_shared<StringWriter>();
    Error err = osExecQuillet(dir.file("work/none.ps1"), {}, dir.file("work"), entry);
    ASSERT_TRUE(err);
    EXPECT_FALSE(testing::fileExists(dir.file("args")));
    EXPECT_THAT(log.text(), Not(HasSubstr("Started")));
}

TEST_F(FakePowerShell, BadWorkingDirectoryIsAStartFailure) {
    LogCapture log;
    std::string script = dir.file("work/s.ps1");
    ASSERT_FALSE(osWriteScript(script, "x"));
    auto entry = std::make_shared<StringWriter>();
    Error err = osExecQuillet(script, {}, dir.file("no-such-dir"), entry);
    ASSERT_TRUE(err);
    EXPECT_THAT(log.text(), HasSubstr("    Failed starting the script: "));
    EXPECT_FALSE(testing::fileExists(dir.file("args")));
}

TEST(ExecQuillet, MissingPowerShellIsAStartFailure) {
    TempDir dir;
    ScopedEnv path("PATH", dir.path());
    LogCapture log;
    std::string script = dir.file("s.ps1");
    ASSERT_FALSE(osWriteScript(script, "x"));
    auto entry = std::make_shared<StringWriter>();
    Error err = osExecQuillet(script, {}, dir.path(), entry);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr("powershell"));
    EXPECT_THAT(log.text(), HasSubstr("    Failed starting the script: " + err.message()));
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

TEST(NotSupported, LogAndReportSuccess) {
    LogCapture log;
    EXPECT_FALSE(osService("ostrevo", "restart"));
    auto own = osFileOwnership("C:\\x");
    EXPECT_FALSE(own.err);
    EXPECT_EQ(own.value.Uid, 0);
    auto sudo = osSudo({"a"});
    EXPECT_FALSE(sudo.err);
    EXPECT_EQ(sudo.value, "");
    EXPECT_FALSE(osSudoWrite("p", "c"));
    std::string text = log.text();
    for (const char* line :
         {"osService is not yet supported on Windows",
          "osFileOwnership is not yet supported on Windows", "osSudo not supported on Windows",
          "osSudoWrite not supported on Windows"})
        EXPECT_THAT(text, HasSubstr(std::string(" ") + line + "\n"));
}

// ---- Process trees ----------------------------------------------------------

namespace bp = boost::process::v2;

// Children get the signal mask of the thread that starts them; these must
// take terminate signals.
struct unblockedForChild {
    template <typename Launcher, typename Path>
    boost::system::error_code on_exec_setup(Launcher&, const Path&, const char* const*(&)) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        return {};
    }
};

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
              bp::process_stdio{nullptr, nullptr, nullptr}, unblockedForChild{})) {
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

}  // namespace
}  // namespace ostrevo

namespace ostrevo {
namespace {

// The agent blocks its shutdown signals for the watcher; children must start
// with none blocked, or they could not be stopped by them.
TEST(CombinedOutput, ChildStartsWithNoSignalsBlockedAndBothStreamsCollected) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    // grep reports its own mask (a shell would clear it itself).
    auto [mask, maskErr] = osCombinedOutput("grep", {"SigBlk", "/proc/self/status"});
    auto [out, err] = osCombinedOutput("sh", {"-c", "echo to-stdout; echo to-stderr >&2; exit 4"});
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_FALSE(maskErr);
    EXPECT_EQ(mask, "SigBlk:\t0000000000000000\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "exit status 4");
    EXPECT_EQ(out, "to-stdout\nto-stderr\n");

    auto [none, missing] = osCombinedOutput("no-such-program-here", {});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.message(),
              "exec: \"no-such-program-here\": executable file not found in $PATH");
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

// Allocates from a call path spelled by the bits of n, so that nearly every
// call is a new path for an allocator that records where memory came from.
std::atomic<unsigned> allocationSink{0};
void walk(unsigned n, int depth);
__attribute__((noinline)) void walkOne(unsigned n, int depth) {
    walk(n, depth);
    allocationSink.fetch_add(1, std::memory_order_relaxed);
}
__attribute__((noinline)) void walkZero(unsigned n, int depth) {
    walk(n, depth);
    allocationSink.fetch_add(2, std::memory_order_relaxed);
}
__attribute__((noinline)) void walk(unsigned n, int depth) {
    if (depth == 0) {
        auto p = std::make_unique<std::string>(100, 'x');
        allocationSink.fetch_add(p->size(), std::memory_order_relaxed);
        return;
    }
    (n & 1 ? walkOne : walkZero)(n >> 1, depth - 1);
}

// Other threads allocating all the while must not stall a launch: between fork
// and exec the child may take no lock another thread could have held.
TEST(CombinedOutput, LaunchesCompleteWhileOtherThreadsAllocate) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (unsigned i = 0; i < 4; ++i)
        churn.emplace_back([&, i] {
            for (unsigned n = i << 20; !stop; ++n) walk(n, 20);
        });
    int ok = 0;
    for (int i = 0; i < 60; ++i) ok += !osCombinedOutput("true", {}).err;
    stop = true;
    for (auto& t : churn) t.join();
    EXPECT_EQ(ok, 60);
}

}  // namespace
}  // namespace ostrevo
