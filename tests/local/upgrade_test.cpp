// The upgrade self-check: the named program run with "-selfcheck", its output
// into the log, bounded in time and size, and the route's answers.
#include "local/upgrade.h"

#include "agent/defaults.h"
#include "base/log.h"
#include "base/misc.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/platform_script.h"
#include "support/response_recorder.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::PlatformText;
using testing::ResponseRecorder;
using testing::ScopedOverride;
using testing::TempDir;

class SelfCheck : public ::testing::Test {
  protected:
    // The stand-in for a new agent executable.
    std::string script(const std::string& name, const PlatformText& text) {
        return testing::writeProgram(dir, name, text);
    }
    struct Answer {
        int status;
        std::string body;
    };
    Answer post(const std::string& query, const std::string& body = "") {
        net::LocalRequest req;
        req.Method = "POST";
        req.Path = "/orv/upgrade";
        req.RawQuery = query;
        req.Body = body;
        if (!body.empty()) req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
        ResponseRecorder w;
        handleUpgradeRequest(req, w);
        return {w.status, w.body};
    }

    TempDir dir;
    LogCapture log;
    ScopedOverride<std::string> version{VERSION, "Ostrevo 9.9.9 - test"};
    std::shared_ptr<std::atomic<int>> execs = std::make_shared<std::atomic<int>>(0);
    ScopedOverride<std::function<void(const std::string&)>> execSelf{
        osExecSelf, [n = execs](const std::string&) { ++*n; }};
};

TEST_F(SelfCheck, ArgumentOutputAndExitStatus) {
    std::string ok = script("ok", {"echo \"args: $*\"\necho to-stderr >&2\nprintf tail\n",
                                   "args\nerr to-stderr\nput tail\n"});
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    EXPECT_FALSE(runSelfCheck(ok, out, err));
    EXPECT_EQ(out->str(), "args: -selfcheck\ntail\n");
    EXPECT_EQ(err->str(), "to-stderr\n");

    std::string bad = script("bad", {"echo checking\nexit 3\n", "out checking\nexit 3\n"});
    Error e = runSelfCheck(bad, std::make_shared<StringWriter>(), std::make_shared<StringWriter>());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "exit status 3");
}

TEST_F(SelfCheck, PathsThatCannotRunAreErrors) {
    std::string plain = testing::writeNonProgram(dir, "plain");
    std::filesystem::create_directory(dir.file("sub"));
    struct Case {
        std::string path;
        std::string error;
    };
    std::vector<Case> cases = {
        {dir.file("missing"), "stat " + dir.file("missing") + ": No such file or directory"},
        {dir.file("sub"), dir.file("sub") + " is a directory"},
        {plain, plain + " is not executable"},
        {"ostrevo", "ostrevo is not an absolute path"},
    };
    for (const auto& tc : cases) {
        Error e = runSelfCheck(tc.path, nullptr, nullptr);
        ASSERT_TRUE(e) << tc.path;
        EXPECT_EQ(e.message(), tc.error);
    }
}

TEST_F(SelfCheck, HangingCheckIsKilledAfter60SecondsWithWhatItStarted) {
    testing::FakeClock clock(Time(std::chrono::seconds(1700000000)));
    clock.realSleep = 1ms;
    std::string hang =
        script("hang", {"sleep 1000 &\necho $! > " + dir.file("child") + "\necho $$ > " +
                            dir.file("ready") + "\nwait\n",
                        "child " + dir.file("child") + "\npid " + dir.file("ready") + "\nwait\n"});
    // The test's clock moves on only once the check has started its child.
    bool started = false;
    clock.onSleep = [&](Duration) {
        if (!started) started = testing::waitForFileText(dir.file("ready"), "\n", 20s);
    };
    Time before = clock.now();
    Error e =
        runSelfCheck(hang, std::make_shared<StringWriter>(), std::make_shared<StringWriter>());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "self-check still running after 60s: killed");
    EXPECT_GE(clock.now() - before, Duration(60s));
    EXPECT_LT(clock.now() - before, Duration(61s));
    ASSERT_TRUE(started);
    for (const char* f : {"child", "ready"}) {
        std::string pid = testing::readFile(dir.file(f));
        ASSERT_FALSE(pid.empty()) << f;
        EXPECT_TRUE(testing::waitFor([&] { return testing::processEnded(std::stoi(pid)); }))
            << f << " " << pid;
    }
}

TEST_F(SelfCheck, HugeOutputIsCutAndDrained) {
    std::string loud = script("loud", {"head -c 100000000 /dev/zero | tr '\\0' x\n"
                                       "head -c 50000000 /dev/zero | tr '\\0' y >&2\nexit 0\n",
                                       "fill out 100000000 x\nfill err 50000000 y\nexit 0\n"});
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    EXPECT_FALSE(runSelfCheck(loud, out, err));
    std::string note = "\n... self-check output cut after 1048576 bytes\n";
    EXPECT_EQ(out->str().size(), selfCheckOutputLimit + note.size());
    EXPECT_TRUE(out->str().ends_with(note));
    EXPECT_EQ(err->str().size(), selfCheckOutputLimit + note.size());
}

TEST_F(SelfCheck, RouteAnswers) {
    auto a = post("");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "exec= missing\n");
    EXPECT_TRUE(log.has("  Exec parameter missing\n"));

    std::string bad = script(
        "bad", {"echo checking now\necho half\nexit 3\n", "out checking now\nout half\nexit 3\n"});
    a = post("exec=" + formEscape(bad));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "Self-upgrade failed in self-check: exit status 3\n");
    EXPECT_TRUE(log.has("SELFCHECK> checking now\nSELFCHECK> half\n")) << log.text();
    EXPECT_TRUE(log.has("  Self-upgrade failed in self-check: exit status 3\n"));

    a = post("exec=" + formEscape(dir.file("nope")));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "Self-upgrade failed in self-check: stat " + dir.file("nope") +
                          ": No such file or directory\n");

    testing::FakeClock clock;
    clock.realSleep = 5ms;
    std::string good = script("good", {"echo all fine\n", "out all fine\n"});
    a = post("", "exec=" + formEscape(good));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "Self-upgrade self-check successful.");
    EXPECT_TRUE(log.has("SELFCHECK> all fine\n"));
    EXPECT_TRUE(log.has("  Self-upgrade self-check successful.\n"));
    // The hand-over a second later: this build never replaces itself and goes on.
    ASSERT_TRUE(testing::waitFor([&] { return log.has("*** Continuing on"); })) << log.text();
    EXPECT_TRUE(log.has("*** Continuing on (version Ostrevo 9.9.9 - test)\n"));
    EXPECT_EQ(*execs, 1);
    auto sleeps = clock.sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), Duration(1s)), sleeps.end());
}

TEST(SelfUpgrade, OsExecSelfOnlyLogs) {
    LogCapture log;
    osExecSelf("/bin/false");
    EXPECT_EQ(log.text().substr(20), "Self-upgrade is not yet supported on Windows\n");
}

}  // namespace
}  // namespace ostrevo
