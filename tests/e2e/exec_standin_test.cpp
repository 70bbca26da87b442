// Scripts launched through the PowerShell stand-in, as the agent runs them here.
#include "e2e/exec_standin_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

namespace ostrevo::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// A script that starts but exits with a non-zero status makes the launch return an error naming
// that status, while its output is still collected.
TEST_F(StandIn, ExitStatusAndStandardErrorPassThrough) {
    Error err = run("__script-0.ps1",
                    platformScript("#! /bin/sh\necho oops >&2\necho two >&2; echo three >&2\n"
                                   "exit 3\n",
                                   "[Console]::Error.WriteLine('oops')\n"
                                   "[Console]::Error.WriteLine('two')\n"
                                   "[Console]::Error.WriteLine('three')\nexit 3\n"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "exit status 3");
    const std::string& nl = scriptNewline;
    // Each standard-error line gets its own prefix, including the two that the shell form writes
    // from a single script line.
    EXPECT_EQ(entry->str(), "STDERR> oops" + nl + "STDERR> two" + nl + "STDERR> three" + nl);
    EXPECT_THAT(log.text(), HasSubstr("    Started powershell pid="));
}

TEST_F(StandIn, PowerShellShebangOptionsReachTheInterpreter) {
    ASSERT_FALSE(run("__script-0.ps1",
                     platformScript("#! powershell -Version 2\necho ran \"$QX_X\"\n",
                                    "#! powershell -Version 2\necho \"ran $env:QX_X\"\n")));
    // QX_X is expected to be unset in the script's environment, so the line ends in the space
    // before the empty value.
    EXPECT_EQ(entry->str(), "ran " + scriptNewline);
    std::vector<std::string> want = powerShellBaseArgs();
    // Options from the script's first line go after the base arguments and before -Command, in the
    // order they are written.
    want.insert(want.end(),
                {"-Version", "2", "-Command", powerShellCommandText(work + "/__script-0.ps1")});
    EXPECT_THAT(lastArgs(), ElementsAreArray(want));
}

TEST_F(StandIn, PathWithSingleQuotes) {
    // Typographic quotes end a PowerShell string as well and come doubled too.
    work = dir.file("it's 'quoted' \u2019too\u2019");
    // The name as UTF-8 on both builds (a std::string path is ANSI on Windows).
    fs::create_directory(fs::path(std::u8string(work.begin(), work.end())));
    // run joins work and the name, so both the directory and the file carry quotes. The script
    // prints its working directory, which shows that work arrived there unescaped.
    ASSERT_FALSE(run("o'neil.ps1", "echo \"here: $PWD\"\n")) << log.text() << entry->str();
    std::string shown = work;
    // On Windows the shell reports backslashes while work was built with forward slashes; on POSIX
    // this replaces a slash by itself.
    std::replace(shown.begin(), shown.end(), '/', char(fs::path::preferred_separator));
    EXPECT_EQ(entry->str(), "here: " + shown + scriptNewline);
    // Inside the quoted string each quote is doubled, plain or typographic: it's becomes it''s and
    // o'neil becomes o''neil. The last logged argument is the command text.
    EXPECT_THAT(lastArgs().back(),
                HasSubstr("& '" + dir.path() +
                          "/it''s ''quoted'' \u2019\u2019too\u2019\u2019/o''neil.ps1'"));
}

TEST_F(StandIn, InvalidUtf8AndEmptyScript) {
    // The octal bytes 377, 376 and 300 of the shell form are FF, FE and C0 of the other. In the
    // C++ literals a hex escape runs on through any hex digit, so the character after one must not
    // be 0-9 or a-f.
    ASSERT_FALSE(
        run("a.ps1", platformScript("printf '\\377\\376ok\\300\\n'\nprintf '\\377x\\n' >&2\n",
                                    "Write-Output '\xFF\xFEok\xC0'\n"
                                    "[Console]::Error.WriteLine('\xFFx')\n")));
    // Substring checks leave open which of the two streams reaches the entry first.
    EXPECT_THAT(entry->str(), HasSubstr("\xFF\xFEok\xC0" + scriptNewline));
    EXPECT_THAT(entry->str(), HasSubstr("STDERR> \xFFx" + scriptNewline));

    // A fresh writer, as run hands the current entry to the launch and the first script's text
    // would otherwise still be in it.
    entry = std::make_shared<StringWriter>();
    ASSERT_FALSE(run("empty.ps1", ""));
    EXPECT_EQ(entry->str(), "");
}

TEST_F(StandIn, TenMegabyteLineWithoutNewline) {
    // On Windows the long line comes from a file: the stand-in has no pipelines.
    std::string big = dir.file("big.txt");
    // A scriptNewline other than a bare line feed marks the Windows build, the one whose script
    // reads this file.
    if (scriptNewline != "\n") writeFile(big, std::string(10485760, 'a'));
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(
        run("big.ps1", platformScript("head -c 10485760 /dev/zero | tr '\\0' a\nhead -c 300000 "
                                      "/dev/zero | tr '\\0' b >&2\n",
                                      "Get-Content '" + big + "'\n[Console]::Error.Write('" +
                                          std::string(300000, 'b') + "')\n")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    std::string text = entry->str();
    // One prefix for the one standard-error line, however it was chunked.
    ASSERT_EQ(text.size(), 10485760u + 300000u + 8u);
    // Neither the prefix nor the run of b characters contains a lower-case a, so the count covers
    // the standard output alone.
    EXPECT_EQ(std::count(text.begin(), text.end(), 'a'), 10485760);
    // The first and last match coincide when there is one prefix. With none both searches would
    // also agree, but the size check above already counts the prefix's 8 bytes.
    EXPECT_EQ(text.find("STDERR> "), text.rfind("STDERR> "));
}

TEST_F(StandIn, ManySmallWritesArriveWholeAndInOrder) {
    // More lines than the pipe holds, one write each, the last ones just before
    // the exit: every line is in the entry, once and in order, when the launch
    // returns.
    std::string lines;  // the stand-in on Windows has no loops: a line each
    // Only the Windows form uses these lines; the shell form loops. With line feeds the 60000
    // lines come to 648890 bytes, about ten times the 64 KiB a Linux pipe holds by default.
    for (int i = 0; i < 60000; ++i) lines += "Write-Output 'line " + std::to_string(i) + "'\n";
    ASSERT_FALSE(
        run("lines.ps1",
            platformScript("i=0\nwhile [ $i -lt 60000 ]; do echo \"line $i\"; i=$((i+1)); done\n"
                           "echo tail-1\necho tail-2 >&2\necho tail-3\n",
                           lines + "Write-Output tail-1\n[Console]::Error.WriteLine('tail-2')\n"
                                   "Write-Output tail-3\n")));
    const std::string& nl = scriptNewline;
    std::string want;
    for (int i = 0; i < 60000; ++i) want += "line " + std::to_string(i) + nl;
    std::string text = entry->str();
    std::string errLine = "STDERR> tail-2" + nl;
    // The place of tail-2 among the standard output is left open. Once it is removed, the
    // remaining text must match exactly, which catches lost, repeated and reordered lines.
    auto pos = text.find(errLine);
    ASSERT_NE(pos, std::string::npos);
    EXPECT_EQ(text.substr(0, pos) + text.substr(pos + errLine.size()),
              want + "tail-1" + nl + "tail-3" + nl);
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

TEST(StandInCommandLine, RefusesAnythingElse) {
    TempDir dir;
    std::string script = dir.file("s.ps1");
    writeFile(script, "#! powershell -Sta\necho hi\n");
    std::string ps = standinProgram("powershell");
    std::vector<std::string> base = {ps};
    for (const auto& a : powerShellBaseArgs()) base.push_back(a);
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> v = base;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    std::string cmd = powerShellCommandText(script);
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};

    // The accepted form comes first, so that each refusal below can be put down to the one thing
    // changed in it.
    auto good = runProgram(with({"-Sta", "-Command", cmd}), env);
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_EQ(good.out, "hi" + scriptNewline);

    std::vector<std::string> noLogo = base;
    // Index 0 is the program itself and 1 is -NoLogo; index 5, changed below, is the value after
    // -ExecutionPolicy. Both depend on the order in powerShellBaseArgs.
    noLogo.erase(noLogo.begin() + 1);
    std::vector<std::string> policy = base;
    policy[5] = "remotesigned";
    std::string lone = cmd;
    // The quote goes in singly, six characters before the end, where a quote belonging to the path
    // would have been doubled as in PathWithSingleQuotes.
    lone.insert(lone.size() - 6, "'");
    std::string loneTypographic = cmd;
    // U+2018 is the opening typographic quote, which PowerShell also takes as a single quote; the
    // path test uses the closing one.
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
        // Status 64 tells a refusal apart from the script's own 0 and from the 127 of a missing
        // interpreter.
        EXPECT_EQ(r.exitCode, 64) << c.message;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        // The script would have printed hi, so empty output shows it was not run.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(StandIn, DummyScriptRunsCleanAndLeavesNoDirectory) {
    // scriptSpoolDir outlives this test, so it is saved here and put back at the end. The checks
    // are all EXPECT, which lets a failed one still reach the restoring lines.
    std::string savedSpool = scriptSpoolDir;
    scriptSpoolDir = dir.file("spool");
    fs::create_directory(scriptSpoolDir);
    runDummyScript(entry);
    EXPECT_THAT(log.text(), HasSubstr("    Started powershell pid="));
    EXPECT_EQ(entry->str(), "");  // Out-Null succeeds quietly
    EXPECT_TRUE(fs::is_empty(scriptSpoolDir));

    opts.norr = true;
    // A new capture, because log already holds the text of the first run. With opts.norr set, the
    // second run must log nothing at all.
    LogCapture quiet;
    runDummyScript(entry);
    // Reset before the check because opts is shared with other tests in the process.
    opts.norr = false;
    EXPECT_EQ(quiet.text(), "");
    scriptSpoolDir = savedSpool;
}

TEST(ShutdownStandIn, RecordsArgumentsAndNeverShutsDown) {
    TempDir dir;
    std::string sd = standinProgram("shutdown");
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"ORV_SHUTDOWN_LOG", dir.file("log")}};
    auto r = runProgram({sd, "/s", "/t", "120"}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readFile(dir.file("log")), "shutdown /s /t 120\n");

    // The variable chooses the exit status, but the call is still recorded: the log gains a second
    // line after the first.
    env["ORV_SHUTDOWN_FAIL"] = "5";
    r = runProgram({sd, "/r"}, env);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(readFile(dir.file("log")), "shutdown /s /t 120\nshutdown /r\n");

    // This environment has neither variable, so the line goes to standard error instead of the
    // file and the status is 0 again.
    r = runProgram({sd, "/a"}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "shutdown /a\n");
}

}  // namespace
}  // namespace ostrevo::testing
