// A plugin's output rules, and plugin processes on Windows through the PowerShell
// stand-in (shell-script plugins on Linux are in plugin_test.cpp).
#include "monitoring/plugin.h"

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ostrevo::monitoring {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Takes what is queued at this moment and never waits. Call it once the writer is done, or lines
// still on their way are missed.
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

TEST(PluginWrite, LineRules) {
    // Replacing the first seven characters with "PUTVAL " keeps the length, so the cases below can
    // build a valid line of exactly the limit, and one more character puts it over.
    const std::string big(maxPluginLine - 1, 'x');  // with its "\n", exactly the limit
    // An overlong line is logged by its first pluginShownLine bytes. The word "PUTVAL " is seven
    // of them, hence the subtraction.
    const std::string tooLong =
        "PUTVAL " + big.substr(0, pluginShownLine - 7) + "... (over 65536 bytes)";
    // Chunks are passed to Write one by one, since a pipe may cut the output anywhere. A sample
    // must start with "PUTVAL " in capitals and with the space; anything else, even an empty line,
    // is invalid. In the long invalid line, 1 + 200 * 2 = 401 bytes are cut to 1 + 127 * 2 = 255,
    // because one byte more would split a two-byte letter.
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
        // A new plugin for each case, so an unfinished line left by one case cannot run into the
        // next.
        Plugin p("p", "/x", {}, 20s, false);
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            auto [n, err] = p.Write(c.chunks[i]);
            EXPECT_FALSE(err) << c.name << ": " << fmt::format("{}", err);
            // Write takes the whole chunk even if its lines are rejected. Bad output is logged,
            // not returned as an error.
            EXPECT_EQ(n, c.chunks[i].size()) << c.name;
        }
        EXPECT_EQ(drain(p), c.queued) << c.name;
        // The newline at the end pins the full logged text; without it a line logged with extra
        // characters would match as well.
        for (const auto& inv : c.invalid)
            EXPECT_TRUE(log.has("Plugin p returned invalid output: " + inv + "\n"))
                << c.name << inv;
        // The loop above proves that each expected text is there; the count proves that there are
        // no others.
        size_t invalidLines = 0;
        for (size_t at = 0;
             (at = log.text().find("returned invalid output", at)) != std::string::npos; ++at)
            ++invalidLines;
        EXPECT_EQ(invalidLines, c.invalid.size()) << c.name;
    }
}

// The buffer is logged as it was before the chunk is added: nothing at first, then the "PUTVAL a"
// that waits for the rest of its line.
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
    // One line more than the queue holds, so the last one has to wait.
    for (size_t i = 0; i <= pluginQueueLines; ++i)
        lines += "PUTVAL a/b 1:" + std::to_string(i) + "\n";
    // Write blocks on the last line, so it runs on another thread while this one watches the
    // queue.
    auto done = std::async(std::launch::async, [&] { return p.Write(lines).value; });
    // The writer stays blocked while the queue is full.
    for (int i = 0; i < 200 && p.output.size() < pluginQueueLines; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(p.output.size(), pluginQueueLines);
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    // The oldest line comes out first and its free slot lets the writer finish. The queue is then
    // full again, now with the last line in it.
    EXPECT_EQ(*p.output.tryReceive(), "PUTVAL a/b 1:0\n");
    EXPECT_EQ(done.get(), lines.size());
    EXPECT_EQ(p.output.size(), pluginQueueLines);
}

// The script path stands in a single-quoted PowerShell string, where a quote is written twice. The
// arguments follow as separate elements and are passed as they are, so "b c" stays one argument.
// UTF-8 output is set up before the script is called.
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

#ifdef _WIN32
// Counts matches that do not overlap. The text looked for must not be empty, because the search
// moves on by its length.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// Real plugin processes: the PowerShell stand-in runs the plugin file, its output
// comes through a pipe.
class WindowsPluginRun : public ::testing::Test {
  protected:
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir.file(name);
        testing::writeFile(path, body);
        return path;
    }
    // The environment handed to the plugin, built from scratch: what is not listed here does not
    // reach it.
    std::vector<std::string> env() {
        std::vector<std::string> e = {"PATH=" + pathValue, "COLLECTD_HOSTNAME=AB-12345678",
                                      "COLLECTD_INTERVAL=20"};
        if (auto root = osGetEnv("SystemRoot")) e.push_back("SystemRoot=" + *root);
        return e;
    }
    testing::TempDir dir;
    std::string pathValue =
        testing::standinsDir() + testing::pathListSeparator + osGetEnv("PATH").value_or("");
    testing::ScopedEnv path{"PATH", pathValue};
    LogCapture log;
};

TEST_F(WindowsPluginRun, SamplesAndTheEnvironmentPassJunkAndOverlongLinesAreDropped) {
    const std::string junk = dir.file("junk.txt");
    // Gives 2003 invalid lines: two over the limit, "oops", and 2000 repeats. The samples before
    // and after them must come through untouched.
    testing::writeFile(junk, std::string(70000, 'x') + "\n" + std::string(300000, 'y') + "\n" +
                                 "oops\n" + repeat("not a sample\n", 2000));
    // The quote and the space in the file name send the quoting of the command line through a real
    // process.
    auto p = NewPlugin("p",
                       script("it's plugin.ps1",
                              "Write-Output \"PUTVAL $env:COLLECTD_HOSTNAME/exec-x/gauge-x "
                              "interval=$env:COLLECTD_INTERVAL 1:1\"\n"
                              "Get-Content '" +
                                  junk +
                                  "'\n"
                                  "Write-Output 'PUTVAL after/x 1:2'\n"),
                       {}, 20s, false);
    // Returns only after the plugin has ended, so the exit signal, the error and the queued lines
    // can be read at once.
    p->run(env());
    EXPECT_TRUE(p->exited.tryReceive());
    auto err = p->takeErr();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(drain(*p),
              (std::vector<std::string>{"PUTVAL AB-12345678/exec-x/gauge-x interval=20 1:1\n",
                                        "PUTVAL after/x 1:2\n"}));
    EXPECT_TRUE(log.has("Plugin p: started executable pid=")) << log.text();
    EXPECT_EQ(occurrences(log.text(), "... (over 65536 bytes)\n"), 2u) << log.text();
    EXPECT_TRUE(log.has("Plugin p returned invalid output: oops\n"));
    // Only the first pluginLoggedLines invalid lines are logged one by one, which keeps a noisy
    // plugin from filling the log. The rest are only counted.
    EXPECT_EQ(occurrences(log.text(), "returned invalid output"), size_t(pluginLoggedLines));
    // A new cycle reports how many lines were held back.
    p->newCycle();
    EXPECT_TRUE(log.has(fmt::format("Plugin p: {} more lines of invalid output dropped\n",
                                    2003 - pluginLoggedLines)))
        << log.text();
}

TEST_F(WindowsPluginRun, AFailingPluginsExitStatusIsRecorded) {
    auto p = NewPlugin("p", script("fails.ps1", "Write-Output 'PUTVAL a/b 1:1'\nexit 3\n"), {}, 20s,
                       false);
    p->run(env());
    EXPECT_TRUE(p->exited.tryReceive());
    // Lines written before the failure are kept; the exit status is recorded beside them.
    EXPECT_EQ(drain(*p), std::vector<std::string>{"PUTVAL a/b 1:1\n"});
    EXPECT_EQ(p->takeErr().message(), "exit status 3");
    EXPECT_TRUE(log.has("Plugin p: error waiting: exit status 3"));

    testing::ScopedEnv noPowerShell("PATH", dir.path());
    auto q = NewPlugin("q", dir.file("missing.ps1"), {}, 20s, false);
    q->run(env());
    // The end is signalled even if the process could not be started, so whoever waits for it is
    // not left hanging.
    EXPECT_TRUE(q->exited.tryReceive());
    EXPECT_TRUE(
        log.has("Plugin q: error starting: exec: \"powershell\": executable file not found"))
        << log.text();
}

// A plugin that never ends is ended by a stop, and the run returns.
TEST_F(WindowsPluginRun, StopEndsAPluginThatKeepsRunning) {
    const std::string big = dir.file("big.txt");
    std::string lines;
    // Four times what the queue holds, far more than can pass while nobody reads.
    for (size_t i = 0; i < 4 * pluginQueueLines; ++i) lines += fmt::format("PUTVAL a/b 1:{}\n", i);
    testing::writeFile(big, lines);
    // More samples than the queue holds: the plugin waits for the reader, and
    // nothing reads them.
    auto p = NewPlugin("p", script("held.ps1", "Get-Content '" + big + "'\n"), {}, 20s, false);
    // Runs on another thread because the run cannot end by itself: it is held up by the full
    // queue.
    auto done = std::async(std::launch::async, [&] { p->run(env()); });
    // A full queue shows that the plugin has started and is now being held, which is the state the
    // stop has to break.
    ASSERT_TRUE(testing::waitFor([&] { return p->output.size() == pluginQueueLines; }));
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    p->stop();
    // The stop must free both the process and the thread that waits for room in the queue.
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(p->waitIdle(30s));
    EXPECT_TRUE(log.has("Plugin p: stopping executable pid=")) << log.text();
}

// A plugin that leaves a child behind (the stand-in's Start-Process prints the
// child's id, which the plugin logs as invalid output).
class WindowsPluginTree : public WindowsPluginRun {
  protected:
    // The child sleeps for 300 s, longer than the waits in these tests, so it ends in time only if
    // something ends it. The text in after is what the plugin does once the child has started.
    PluginPtr plugin(const std::string& name, const std::string& after) {
        std::string child = script("child.ps1", "Start-Sleep 300\n");
        return NewPlugin(
            name,
            script(name + ".ps1", "Start-Process -NoNewWindow -PassThru '" + child + "'\n" + after),
            {}, 20s, false);
    }
    // Returns 0 if no id was logged within the time. It reads the first match in the log, which is
    // shared by the whole test, so each plugin in a test needs its own name.
    int childOf(const std::string& name) {
        std::string mark = "Plugin " + name + " returned invalid output: ";
        if (!testing::waitFor([&] { return log.has(mark); }, 60s)) return 0;
        std::string text = log.text();
        // The number is read up to the first character that is no digit, the end of the log line.
        return std::atoi(text.c_str() + text.find(mark) + mark.size());
    }
    // Whether the run ended within a minute; one that did not is ended with the
    // tree, so that a failure leaves nothing behind.
    bool endsInTime(std::future<void>& run, std::initializer_list<int> pids) {
        // Callers pass the ids they know; those that are 0 are left out below.
        if (run.wait_for(60s) == std::future_status::ready) return true;
        for (int pid : pids)
            if (pid > 0) testing::killProcess(pid);
        // A future from std::async waits for its thread when it is destroyed, so without the
        // killing above a failed test would hang here or at its end.
        run.wait();
        return false;
    }
};

// The run ends with the plugin's own exit, though its child still holds the
// output pipe; the child goes with it.
TEST_F(WindowsPluginTree, TheRunEndsWithThePluginWhileItsChildHoldsThePipe) {
    auto p = plugin("p", "Write-Output 'PUTVAL a/b 1:1'\n");
    auto run = std::async(std::launch::async, [&] { p->run(env()); });
    // Having the child's id also proves that the child is running before the end of the run is
    // checked.
    int child = childOf("p");
    ASSERT_GT(child, 0) << log.text();
    ASSERT_TRUE(endsInTime(run, {child})) << log.text();
    EXPECT_TRUE(p->exited.tryReceive());
    auto err = p->takeErr();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(drain(*p), std::vector<std::string>{"PUTVAL a/b 1:1\n"});
    // The child's end may be seen slightly later than the run's, so it is waited for.
    EXPECT_TRUE(testing::waitFor([&] { return testing::processEnded(child); }));
}

// A stop and the agent's shutdown end the plugin with the child it started.
TEST_F(WindowsPluginTree, StopAndShutdownEndThePluginWithItsChild) {
    for (std::string how : {"stop", "shutdown"}) {
        SCOPED_TRACE(how);
        // The plugin is named after the way it is ended, which keeps the two log prefixes apart
        // for childOf.
        auto p = plugin(how, "Start-Sleep 300\n");
        auto run = std::async(std::launch::async, [&] { p->run(env()); });
        int child = childOf(how);
        ASSERT_GT(child, 0) << log.text();
        // The child's id has come from the plugin's output, so its process has been started and
        // command() can be used.
        int pid = p->command()->pid();
        if (how == "stop")
            p->stop();
        else
            EXPECT_FALSE(p->killProcess());
        ASSERT_TRUE(endsInTime(run, {child, pid})) << log.text();
        // Checking both ids shows that the whole tree is gone, not just the process the agent
        // started.
        EXPECT_TRUE(testing::waitFor(
            [&] { return testing::processEnded(pid) && testing::processEnded(child); }));
        EXPECT_TRUE(p->waitIdle(30s));
        // An end that was asked for is no failure of the plugin and must not be logged as one.
        EXPECT_FALSE(log.has("Plugin " + how + ": error waiting")) << log.text();
    }
}
#endif

}  // namespace
}  // namespace ostrevo::monitoring
