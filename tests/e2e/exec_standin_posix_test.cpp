// The POSIX stand-in's own cases: scripts for other interpreters, shell
// redirections and background jobs, the copy without the byte-order mark,
// compiled plugins.
#include "e2e/exec_standin_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace ostrevo::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The first line names bash, not powershell, so nothing from it may appear between the base
// arguments and -Command. PowerShellShebangOptionsReachTheInterpreter checks the opposite case.
TEST_F(StandIn, OtherInterpreterGetsNoShebangOptions) {
    ASSERT_FALSE(run("__script-1.ps1", "#! /bin/bash\necho \"bash $BASH_VERSINFO\"\n"));
    // Without an index BASH_VERSINFO expands to its first element, the major version, so this
    // needs a bash 5 at /bin/bash.
    EXPECT_THAT(entry->str(), HasSubstr("bash 5"));
    std::vector<std::string> want = powerShellBaseArgs();
    want.insert(want.end(), {"-Command", powerShellCommandText(work + "/__script-1.ps1")});
    EXPECT_THAT(lastArgs(), ElementsAreArray(want));
}

TEST_F(StandIn, OutputClosedEarlyWhileTheScriptRuns) {
    auto start = std::chrono::steady_clock::now();
    // The script closes both of its outputs and lives on for a second, so the end of output comes
    // well before the end of the process.
    ASSERT_FALSE(run("closer.ps1", "echo before\nexec >&- 2>&-\nsleep 1\nexit 0\n"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));  // the wait covers the process
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(entry->str(), "before\n");
}

TEST_F(StandIn, BackgroundChildHoldingTheOutputDoesNotHold) {
    auto start = std::chrono::steady_clock::now();
    // The sleep inherits the script's output and keeps it open for 30 seconds after the script
    // exits. Its pid goes to the file that TearDown reads to kill it.
    Error err =
        run("bg.ps1", "echo main\nsleep 30 &\necho $! > '" + dir.file("bgpid") + "'\nexit 0\n");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(err);
    // A launch that waited for the end of output instead of the script's exit would take about 30
    // seconds and fail here.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(entry->str(), "main\n");
}

TEST_F(StandIn, ConcurrentLaunchesKeepTheirOutputApart) {
    // A long script started alongside must not hold the short ones' pipes open: the short
    // ones all end while the long one still waits for its release file.
    std::string slow = work + "/slow.ps1";
    std::string release = dir.file("release");
    // The loop gives up after 1200 rounds of 0.05 s, about a minute, so the script ends even if
    // the release file never appears.
    ASSERT_FALSE(osWriteScript(slow, "n=0; while [ ! -e '" + release +
                                         "' ] && [ $n -lt 1200 ]; do sleep 0.05; "
                                         "n=$((n+1)); done\n"));
    auto slowEntry = std::make_shared<StringWriter>();
    // Atomic because slowRun's thread sets it while the test thread reads it.
    std::atomic<bool> slowDone{false};
    std::thread slowRun([&] {
        EXPECT_FALSE(osExecQuillet(slow, env, work, slowEntry));
        slowDone = true;
    });
    std::vector<std::thread> quick;
    std::vector<std::shared_ptr<StringWriter>> entries;
    for (int i = 0; i < 4; ++i) {
        std::string path = work + "/q" + std::to_string(i) + ".ps1";
        ASSERT_FALSE(osWriteScript(path, "i=0; while [ $i -lt 500 ]; do echo line-" +
                                             std::to_string(i) + "; i=$((i+1)); done\necho err-" +
                                             std::to_string(i) + " >&2\n"));
        auto entry = std::make_shared<StringWriter>();
        entries.push_back(entry);
        // The entry by value: the vector reallocates while earlier threads run.
        quick.emplace_back(
            [&, path, entry] { EXPECT_FALSE(osExecQuillet(path, env, work, entry)); });
    }
    for (auto& t : quick) t.join();
    // This must be read after the quick threads are joined and before the release file is written;
    // later the long script may properly have ended.
    EXPECT_FALSE(slowDone.load()) << "the short scripts waited for the long one";
    // The script only tests that the file exists, so its content does not matter.
    std::ofstream(release).put('x');
    slowRun.join();
    for (int i = 0; i < 4; ++i) {
        std::string want;
        for (int k = 0; k < 500; ++k) want += "line-" + std::to_string(i) + "\n";
        // The error line may land anywhere among the output lines. It is cut out once and the rest
        // must equal the 500 expected lines, so a lost line, a second error line or a line from
        // another script breaks the equality.
        std::string text = entries[i]->str();
        std::string errLine = "STDERR> err-" + std::to_string(i) + "\n";
        auto pos = text.find(errLine);
        ASSERT_NE(pos, std::string::npos) << text.substr(0, 200);
        EXPECT_EQ(text.substr(0, pos) + text.substr(pos + errLine.size()), want);
    }
}

TEST_F(StandIn, LeavesNoCopyBehind) {
    std::string tmp = dir.file("tmp");
    fs::create_directory(tmp);
    // run passes env to the launch, so a temporary copy made under TMPDIR would show up in this
    // directory, which starts empty.
    env.push_back("TMPDIR=" + tmp);
    ASSERT_FALSE(run("c.ps1", "echo $0\n"));
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(StandInCommandLine, PluginFormPassesArguments) {
    TempDir dir;
    std::string plugin = dir.file("plug");
    writeFile(plugin, "#!/bin/sh\necho \"PUTVAL x $#:$1:$2\"\nexit 4\n");
    fs::permissions(plugin, fs::perms::owner_all);
    std::string ps = std::string(ORV_STANDINS_DIR) + "/powershell";
    std::vector<std::string> argv = {ps,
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
                                     powerShellCommandText(plugin),
                                     "a b",
                                     "c"};
    auto r = runProgram(argv, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    // The count of 2 shows that "a b" stayed one argument despite its space.
    EXPECT_EQ(r.out, "PUTVAL x 2:a b:c\n");

    // A compiled plugin runs as itself.
    std::string binary = dir.file("echo-plugin");
    fs::copy_file("/bin/echo", binary);
    // Index 11 is the command text, right after -Command; the options before it and the two plugin
    // arguments after it are reused.
    argv[11] = powerShellCommandText(binary);
    r = runProgram(argv, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // echo joins its arguments with single spaces, so "a b" and "c" print as a b c.
    EXPECT_EQ(r.out, "a b c\n");
}

}  // namespace
}  // namespace ostrevo::testing
