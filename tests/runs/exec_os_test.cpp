// The launcher's portable half: output prefixes, script files, the PowerShell
// command line, and programs started through the search path.
#include "runs/exec_os.h"
#include "agent/defaults.h"
#include "base/log.h"
#include "base/os.h"
#include "base/powershell.h"
#include "runs/exec_os_impl.h"

#include "support/log_capture.h"
#include "support/platform_script.h"
#include "support/scoped_env.h"
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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

TEST(WriteScript, ByteOrderMarkExactlyOnce) {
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
        testing::installRecordingPowerShell(dir.path());
        path_.emplace("PATH",
                      dir.file("bin") + testing::pathListSeparator + osGetEnv("PATH").value_or(""));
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

// Both output streams are collected into one, and the exit status comes back.
TEST(CombinedOutput, BothStreamsCollectedAndTheExitStatus) {
    TempDir dir;
    ScopedEnv path("PATH", testing::standinsDir() + testing::pathListSeparator +
                               osGetEnv("PATH").value_or(""));
    std::string script = dir.file("both.ps1");
    writeFile(script, testing::platformScript(
                          "echo to-stdout; echo to-stderr >&2; exit 4\n",
                          "Write-Output to-stdout\n[Console]::Error.WriteLine('to-stderr')\n"
                          "exit 4\n"));
    auto cmd = testing::scriptCommand(script);
    auto [out, err] = osCombinedOutput(cmd.program, cmd.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "exit status 4");
    const std::string& nl = testing::scriptNewline;
    EXPECT_EQ(out, "to-stdout" + nl + "to-stderr" + nl);

    auto [none, missing] = osCombinedOutput("no-such-program-here", {});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.message(),
              std::string("exec: \"no-such-program-here\": executable file not found in ") +
                  searchPathName);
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
    TempDir dir;
    std::string script = dir.file("quick.ps1");
    writeFile(script, testing::platformScript("exit 0\n", "exit 0\n"));
    auto quick = testing::scriptCommand(script);
    ScopedEnv path("PATH", testing::standinsDir() + testing::pathListSeparator +
                               osGetEnv("PATH").value_or(""));
    int ok = 0;
    for (int i = 0; i < 60; ++i) ok += !osCombinedOutput(quick.program, quick.args).err;
    stop = true;
    for (auto& t : churn) t.join();
    EXPECT_EQ(ok, 60);
}

}  // namespace
}  // namespace ostrevo
