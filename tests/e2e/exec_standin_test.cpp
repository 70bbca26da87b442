// Scripts launched through the PowerShell stand-in, as the agent runs them here.
#include "agent/defaults.h"
#include "agent/options.h"
#include "base/log.h"
#include "base/task.h"
#include "runs/exec_os.h"

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ostrevo {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::readFile;
using testing::runProgram;
using testing::splitNul;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

const std::string standinPath = std::string(ORV_STANDINS_DIR) + ":/usr/bin:/bin";

class StandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        processEnv_.set("PATH", standinPath);
        work = dir.file("work");
        fs::create_directory(work);
        env = {"PATH=" + standinPath, "ORV_POWERSHELL_LOG=" + dir.file("pslog")};
    }
    void TearDown() override {
        // Background children a script left behind, recorded by pid.
        if (testing::fileExists(dir.file("bgpid"))) {
            int pid = std::atoi(readFile(dir.file("bgpid")).c_str());
            if (pid > 0) ::kill(pid, SIGKILL);
        }
        // Their output copies end with them; none may still be ending as the test exits.
        EXPECT_TRUE(waitOtherTasks(std::chrono::seconds(30)));
    }
    // Writes a Quillet as the runner does and runs it; the entry collects its output.
    Error run(const std::string& name, const std::string& text) {
        std::string path = work + "/" + name;
        EXPECT_FALSE(osWriteScript(path, text));
        return osExecQuillet(path, env, work, entry);
    }
    std::vector<std::string> lastArgs() {
        std::string log = readFile(dir.file("pslog"));
        auto end = log.rfind('\n');
        auto begin = log.rfind('\n', end == 0 ? 0 : end - 1);
        begin = begin == std::string::npos || begin >= end ? 0 : begin + 1;
        return splitNul(log.substr(begin, end - begin));
    }

    TempDir dir;
    std::string work;
    std::vector<std::string> env;
    std::shared_ptr<StringWriter> entry = std::make_shared<StringWriter>();
    LogCapture log;
    testing::ScopedEnv processEnv_;
};

TEST_F(StandIn, ExitStatusAndStandardErrorPassThrough) {
    Error err = run("__script-0.ps1",
                    "#! /bin/sh\necho oops >&2\necho two >&2; echo three >&2\n"
                    "exit 3\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "exit status 3");
    EXPECT_EQ(entry->str(), "STDERR> oops\nSTDERR> two\nSTDERR> three\n");
    EXPECT_THAT(log.text(), HasSubstr("    Started powershell pid="));
}

TEST_F(StandIn, PowerShellShebangOptionsReachTheInterpreter) {
    ASSERT_FALSE(run("__script-0.ps1", "#! powershell -Version 2\necho ran \"$QX_X\"\n"));
    EXPECT_EQ(entry->str(), "ran \n");
    std::vector<std::string> want = powerShellBaseArgs();
    want.insert(want.end(),
                {"-Version", "2", "-Command", powerShellCommandText(work + "/__script-0.ps1")});
    EXPECT_THAT(lastArgs(), ElementsAreArray(want));

    entry = std::make_shared<StringWriter>();
    ASSERT_FALSE(run("__script-1.ps1", "#! /bin/bash\necho \"bash $BASH_VERSINFO\"\n"));
    EXPECT_THAT(entry->str(), HasSubstr("bash 5"));
    want = powerShellBaseArgs();
    want.insert(want.end(), {"-Command", powerShellCommandText(work + "/__script-1.ps1")});
    EXPECT_THAT(lastArgs(), ElementsAreArray(want));
}

TEST_F(StandIn, PathWithSingleQuotes) {
    // Typographic quotes end a PowerShell string as well and come doubled too.
    work = dir.file("it's 'quoted' \u2019too\u2019");
    fs::create_directory(work);
    ASSERT_FALSE(run("o'neil.ps1", "echo \"here: $(basename \"$PWD\")\"\n"));
    EXPECT_EQ(entry->str(), "here: it's 'quoted' \u2019too\u2019\n");
    EXPECT_THAT(lastArgs().back(),
                HasSubstr("& '" + dir.path() +
                          "/it''s ''quoted'' \u2019\u2019too\u2019\u2019/o''neil.ps1'"));
}

TEST_F(StandIn, InvalidUtf8AndEmptyScript) {
    ASSERT_FALSE(run("a.ps1", "printf '\\377\\376ok\\300\\n'\nprintf '\\377x\\n' >&2\n"));
    EXPECT_THAT(entry->str(), HasSubstr("\xFF\xFEok\xC0\n"));
    EXPECT_THAT(entry->str(), HasSubstr("STDERR> \xFFx\n"));

    entry = std::make_shared<StringWriter>();
    ASSERT_FALSE(run("empty.ps1", ""));
    EXPECT_EQ(entry->str(), "");
}

TEST_F(StandIn, TenMegabyteLineWithoutNewline) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(run("big.ps1",
                     "head -c 10485760 /dev/zero | tr '\\0' a\nhead -c 300000 /dev/zero | tr "
                     "'\\0' b >&2\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    std::string text = entry->str();
    // One prefix for the one standard-error line, however it was chunked.
    ASSERT_EQ(text.size(), 10485760u + 300000u + 8u);
    EXPECT_EQ(std::count(text.begin(), text.end(), 'a'), 10485760);
    EXPECT_EQ(text.find("STDERR> "), text.rfind("STDERR> "));
}

TEST_F(StandIn, ManySmallWritesArriveWholeAndInOrder) {
    // More lines than the pipe holds, one write each, the last ones just before
    // the exit: every line is in the entry, once and in order, when the launch
    // returns.
    ASSERT_FALSE(run("lines.ps1",
                     "i=0\nwhile [ $i -lt 60000 ]; do echo \"line $i\"; i=$((i+1)); done\n"
                     "echo tail-1\necho tail-2 >&2\necho tail-3\n"));
    std::string want;
    for (int i = 0; i < 60000; ++i) want += "line " + std::to_string(i) + "\n";
    std::string text = entry->str();
    std::string errLine = "STDERR> tail-2\n";
    auto pos = text.find(errLine);
    ASSERT_NE(pos, std::string::npos);
    EXPECT_EQ(text.substr(0, pos) + text.substr(pos + errLine.size()), want + "tail-1\ntail-3\n");
}

TEST_F(StandIn, OutputClosedEarlyWhileTheScriptRuns) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(run("closer.ps1", "echo before\nexec >&- 2>&-\nsleep 1\nexit 0\n"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));  // the wait covers the process
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(entry->str(), "before\n");
}

TEST_F(StandIn, BackgroundChildHoldingTheOutputDoesNotHold) {
    auto start = std::chrono::steady_clock::now();
    Error err =
        run("bg.ps1", "echo main\nsleep 30 &\necho $! > '" + dir.file("bgpid") + "'\nexit 0\n");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(err);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(entry->str(), "main\n");
}

TEST_F(StandIn, ConcurrentLaunchesKeepTheirOutputApart) {
    // A long script started alongside must not hold the short ones' pipes open: the short
    // ones all end while the long one still waits for its release file.
    std::string slow = work + "/slow.ps1";
    std::string release = dir.file("release");
    ASSERT_FALSE(osWriteScript(slow, "n=0; while [ ! -e '" + release +
                                         "' ] && [ $n -lt 1200 ]; do sleep 0.05; "
                                         "n=$((n+1)); done\n"));
    auto slowEntry = std::make_shared<StringWriter>();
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
    EXPECT_FALSE(slowDone.load()) << "the short scripts waited for the long one";
    std::ofstream(release).put('x');
    slowRun.join();
    for (int i = 0; i < 4; ++i) {
        std::string want;
        for (int k = 0; k < 500; ++k) want += "line-" + std::to_string(i) + "\n";
        std::string text = entries[i]->str();
        std::string errLine = "STDERR> err-" + std::to_string(i) + "\n";
        auto pos = text.find(errLine);
        ASSERT_NE(pos, std::string::npos) << text.substr(0, 200);
        EXPECT_EQ(text.substr(0, pos) + text.substr(pos + errLine.size()), want);
    }
}

TEST_F(StandIn, MissingInterpreter) {
    Error err = run("m.ps1", "#! /nonexistent/interp -x\necho never\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "exit status 127");
    EXPECT_THAT(entry->str(), HasSubstr("STDERR> powershell stand-in: interpreter "
                                        "/nonexistent/interp not found"));
    EXPECT_THAT(entry->str(), Not(HasSubstr("never")));
}

TEST_F(StandIn, MissingStandIn) {
    processEnv_.set("PATH", dir.path());
    Error err = run("s.ps1", "echo never\n");
    ASSERT_TRUE(err);
    EXPECT_THAT(log.text(), HasSubstr("    Failed starting the script: "));
    EXPECT_EQ(entry->str(), "");
}

TEST_F(StandIn, LeavesNoCopyBehind) {
    std::string tmp = dir.file("tmp");
    fs::create_directory(tmp);
    env.push_back("TMPDIR=" + tmp);
    ASSERT_FALSE(run("c.ps1", "echo $0\n"));
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(StandInCommandLine, RefusesAnythingElse) {
    TempDir dir;
    std::string script = dir.file("s.ps1");
    writeFile(script, "#! powershell -Sta\necho hi\n");
    std::string ps = std::string(ORV_STANDINS_DIR) + "/powershell";
    std::vector<std::string> base = {ps};
    for (const auto& a : powerShellBaseArgs()) base.push_back(a);
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> v = base;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    std::string cmd = powerShellCommandText(script);
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};

    auto good = runProgram(with({"-Sta", "-Command", cmd}), env);
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_EQ(good.out, "hi\n");

    std::vector<std::string> noLogo = base;
    noLogo.erase(noLogo.begin() + 1);
    std::vector<std::string> policy = base;
    policy[5] = "remotesigned";
    std::string lone = cmd;
    lone.insert(lone.size() - 6, "'");
    std::string loneTypographic = cmd;
    loneTypographic.insert(loneTypographic.size() - 6, "\u2018");
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    } cases[] = {
        {noLogo, "expected option -NoLogo"},
        {policy, "unexpected execution policy"},
        {with({"-Command", cmd}), "do not match the script's first line"},
        {with({"-Sta", "-Mta", "-Command", cmd}), "do not match the script's first line"},
        {with({"-Sta", cmd}), "missing -Command"},
        {with({"-Sta", "-Command"}), "missing command text"},
        {with({"-Sta", "-Command", cmd, "extra"}), "unexpected arguments"},
        {with({"-Sta", "-Command", "& '" + script + "'"}), "unexpected command text"},
        {with({"-Sta", "-Command", lone}), "unescaped single quote"},
        {with({"-Sta", "-Command", loneTypographic}), "unescaped single quote"},
    };
    for (const auto& c : cases) {
        auto r = runProgram(c.argv, env);
        EXPECT_EQ(r.exitCode, 64) << c.message;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_EQ(r.out, "");
    }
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
    EXPECT_EQ(r.out, "PUTVAL x 2:a b:c\n");

    // A compiled plugin runs as itself.
    std::string binary = dir.file("echo-plugin");
    fs::copy_file("/bin/echo", binary);
    argv[11] = powerShellCommandText(binary);
    r = runProgram(argv, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "a b c\n");
}

TEST_F(StandIn, DummyScriptRunsCleanAndLeavesNoDirectory) {
    std::string savedSpool = scriptSpoolDir;
    scriptSpoolDir = dir.file("spool");
    fs::create_directory(scriptSpoolDir);
    runDummyScript(entry);
    EXPECT_THAT(log.text(), HasSubstr("    Started powershell pid="));
    EXPECT_EQ(entry->str(), "");  // Out-Null succeeds quietly
    EXPECT_TRUE(fs::is_empty(scriptSpoolDir));

    opts.norr = true;
    LogCapture quiet;
    runDummyScript(entry);
    opts.norr = false;
    EXPECT_EQ(quiet.text(), "");
    scriptSpoolDir = savedSpool;
}

TEST(ShutdownStandIn, RecordsArgumentsAndNeverShutsDown) {
    TempDir dir;
    std::string sd = std::string(ORV_STANDINS_DIR) + "/shutdown";
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"ORV_SHUTDOWN_LOG", dir.file("log")}};
    auto r = runProgram({sd, "/s", "/t", "120"}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readFile(dir.file("log")), "shutdown /s /t 120\n");

    env["ORV_SHUTDOWN_FAIL"] = "5";
    r = runProgram({sd, "/r"}, env);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(readFile(dir.file("log")), "shutdown /s /t 120\nshutdown /r\n");

    r = runProgram({sd, "/a"}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "shutdown /a\n");
}

}  // namespace
}  // namespace ostrevo
