// The keep-alive daemon against the sandbox's keep-alive service, its cycle on
// an injected clock: the alive URL, failure lines logged once, resurrection, and
// the death notice with its doubling retries.
#include "lifecycle/keepalive.h"

#include "agent/defaults.h"
#include "sandbox/sandbox.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/stepped_clock.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::waitFor;

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

TEST(KeepAliveAttr, DecodedFromTheCloudSpecificAttributes) {
    struct Case {
        std::optional<json> attrs;
        std::string error;  // empty: decoded
        std::string url, id;
    };
    std::vector<Case> cases = {
        {std::nullopt, "No keep-alive info found for this instance", "", ""},
        {json::object(), "No keep-alive info found for this instance", "", ""},
        {json{{"keep_alive_url", "http://ka"}, {"keep_alive_id", ""}},
         "No keep-alive info found for this instance", "", ""},
        {json{{"keep_alive_id", "i-1"}}, "No keep-alive info found for this instance", "", ""},
        {json{{"keep_alive_url", "http://ka"}, {"keep_alive_id", "i-1"}, {"zone", 3}}, "",
         "http://ka", "i-1"},
        {json{{"keep_alive_url", 5}, {"keep_alive_id", "i-1"}},
         "Decoding cloud-specific attributes failed: 'keep_alive_url' expected type 'string', "
         "got number",
         "", ""},
        {json{{"keep_alive_url", "http://ka"}, {"keep_alive_id", json::array()}},
         "Decoding cloud-specific attributes failed: 'keep_alive_id' expected type 'string', "
         "got array",
         "", ""},
        {json::array({1}),
         "Decoding cloud-specific attributes failed: expected a map of attributes, got array", "",
         ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.attrs ? tc.attrs->dump() : "none");
        LogCapture log;
        KeepAliveDaemon d;
        d.kaa = {"stale", "stale"};
        d.attributes = [&] { return tc.attrs; };
        Error err = d.extractKAAttr();
        if (tc.error.empty()) {
            EXPECT_FALSE(err) << fmt::format("{}", err);
            EXPECT_EQ(d.kaa.URL, tc.url);
            EXPECT_EQ(d.kaa.ID, tc.id);
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.message(), tc.error);
            if (tc.error.starts_with("No keep-alive")) {
                EXPECT_TRUE(err == NoKeepAliveInfo);
            }
            // Attributes without both values clear the record.
            if (tc.attrs && tc.error.starts_with("No keep-alive")) {
                EXPECT_EQ(d.kaa.URL, "");
                EXPECT_EQ(d.kaa.ID, "");
            }
        }
    }
    LogCapture log;
    KeepAliveDaemon d;
    d.attributes = [] {
        return json{{"keep_alive_url", "http://ka"}, {"keep_alive_id", "i-1"}, {"zone", "z1"}};
    };
    EXPECT_FALSE(d.extractKAAttr());
    EXPECT_TRUE(
        log.has("Decoded cloud-specific-attributes: map[keep_alive_id:i-1 keep_alive_url:http://ka "
                "zone:z1]\n"))
        << log.text();
}

TEST(KeepAliveResponse, ResurrectedMemberOrAnError) {
    struct Case {
        std::string body;
        bool ok;
        bool resurrected;
    };
    std::vector<Case> cases = {
        {R"({"resurrected": true})", true, true},
        {R"({"resurrected": false})", true, false},
        {"{}", true, false},
        {R"({"resurrected": null})", true, false},
        {R"({"other": 1})", true, false},
        {"not json", false, false},
        {"", false, false},
        {"[true]", false, false},
        {R"({"resurrected": "yes"})", false, false},
        {R"({"resurrected": true)", false, false},
    };
    for (const auto& tc : cases) {
        auto [r, err] = parseKeepAliveResponse(tc.body);
        EXPECT_EQ(!err, tc.ok) << tc.body;
        EXPECT_EQ(r.Resurrected, tc.resurrected) << tc.body;
    }
}

class KeepAliveRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon = std::make_unique<KeepAliveDaemon>();
        daemon->attributes = [this] { return attrs; };
        daemon->resurrect = [n = resurrections] { ++*n; };
        attrs = json{{"keep_alive_url", sb.keepaliveUrl()}, {"keep_alive_id", "i-1"}};
    }
    void TearDown() override {
        // Sleeps return from now on, so the daemon's tasks can see their stop.
        clock.releaseAll();
        daemon.reset();
    }
    // Lets the runner go round once more and waits until it sleeps again.
    void nextCycle() {
        size_t n = clock.sleeps().size();
        clock.release(1);
        ASSERT_TRUE(clock.waitSleeps(n + 1)) << log.text();
    }
    std::vector<std::string> aliveTargets() const {
        std::vector<std::string> out;
        for (const auto& r : sb.requests())
            if (r.server == "keepalive" && r.path.find("/alive/") != std::string::npos)
                out.push_back(r.target);
        return out;
    }

    testing::ScopedEnv noProxy{"no_proxy", "127.0.0.1"};
    sandbox::Sandbox sb;
    LogCapture log;
    testing::SteppedClock clock;
    json attrs;
    std::shared_ptr<std::atomic<int>> resurrections = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<KeepAliveDaemon> daemon;
};

TEST_F(KeepAliveRunner, NoKeepAliveIdMeansNoDaemonAndNoRequest) {
    attrs = json{{"keep_alive_url", sb.keepaliveUrl()}, {"keep_alive_id", ""}};
    EXPECT_FALSE(daemon->Start());
    EXPECT_TRUE(log.has("Not a UCA based server: No keep-alive info found for this instance\n"))
        << log.text();
    attrs = json{{"keep_alive_url", true}, {"keep_alive_id", "i-1"}};
    EXPECT_FALSE(daemon->Start());
    EXPECT_TRUE(
        log.has("Keep-alive daemon cannot start: Decoding cloud-specific attributes "
                "failed: 'keep_alive_url' expected type 'string', got boolean\n"))
        << log.text();
    daemon->Decommission();
    EXPECT_FALSE(daemon->Running());
    EXPECT_TRUE(sb.requests().empty());
}

TEST_F(KeepAliveRunner, AliveUrlIsJoinedAsGivenAndCyclesAre60To66Seconds) {
    // A base with a path and a trailing slash: nothing is added or removed at the join.
    attrs["keep_alive_url"] = sb.keepaliveUrl() + "/ka/";
    // The first answer takes 70 s, the others 5 s (on the test's clock): the wait
    // counts from the start of the cycle, and a cycle longer than 66 s waits not at all.
    std::atomic<int> answered{0};
    sb.handle("keepalive", "POST", "/ka//alive/i-1", [&](const sandbox::Request&) {
        clock.advance(answered++ == 0 ? 70s : 5s);
        return sandbox::Reply{200, {}, "{}"};
    });
    ASSERT_TRUE(daemon->Start());
    ASSERT_TRUE(clock.waitSleeps(1)) << log.text();
    EXPECT_EQ(aliveTargets().size(), 2u);
    for (int i = 0; i < 20; ++i) nextCycle();
    EXPECT_TRUE(
        log.has(fmt::format("Keep-alive daemon starting url:{}/ka/ id:i-1\n", sb.keepaliveUrl())));
    auto targets = aliveTargets();
    ASSERT_EQ(targets.size(), 22u);
    for (const auto& t : targets) EXPECT_EQ(t, "/ka//alive/i-1?1=1");
    auto req = sb.requests("keepalive", "/ka//alive/i-1").at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(req.header("Content-Type"), "");
    // 60 s plus up to 6 s from the start, 5 s of which the request took.
    Duration low = Duration::max(), high = Duration::min();
    for (auto d : clock.sleeps()) {
        EXPECT_GE(d, Duration(55s));
        EXPECT_LT(d, Duration(61s));
        low = std::min(low, d);
        high = std::max(high, d);
    }
    EXPECT_GT(high - low, Duration(0));  // the extra is random, not a constant
    EXPECT_EQ(count(log.text(), "UCA Keep-alive successful\n"), 22u);
}

TEST_F(KeepAliveRunner, RepeatedFailureIsLoggedOnceUntilItChanges) {
    sb.always("keepalive", "POST", "/alive/i-1", {500, {}, "down"});
    ASSERT_TRUE(daemon->Start());
    ASSERT_TRUE(clock.waitSleeps(1));
    for (int i = 0; i < 4; ++i) nextCycle();
    std::string url = sb.keepaliveUrl() + "/alive/i-1?1=1";
    std::string line500 = "UCA Keep-alive failed: 500 Internal Server Error url=" + url + "\n";
    EXPECT_EQ(count(log.text(), line500), 1u) << log.text();

    sb.always("keepalive", "POST", "/alive/i-1", {503, {}, "busy"});
    nextCycle();
    nextCycle();
    std::string line503 = "UCA Keep-alive failed: 503 Service Unavailable url=" + url + "\n";
    EXPECT_EQ(count(log.text(), line503), 1u) << log.text();

    // A success in between does not make the same failure worth a new line.
    sb.clear("keepalive", "POST", "/alive/i-1");
    nextCycle();
    EXPECT_TRUE(log.has("UCA Keep-alive successful\n"));
    sb.always("keepalive", "POST", "/alive/i-1", {503, {}, "busy"});
    nextCycle();
    nextCycle();
    EXPECT_EQ(count(log.text(), line503), 1u) << log.text();
    EXPECT_EQ(count(log.text(), "UCA Keep-alive failed"), 2u) << log.text();
    EXPECT_EQ(aliveTargets().size(), 10u);
}

TEST_F(KeepAliveRunner, ServiceDownIsOneLineAndNoGrowth) {
    // Nothing listens on port 1; a freed ephemeral port could be taken by a parallel test.
    std::string base = "http://127.0.0.1:1";
    attrs["keep_alive_url"] = base;
    ASSERT_TRUE(daemon->Start());
    ASSERT_TRUE(clock.waitSleeps(1));
    size_t after1 = log.text().size();
    for (int i = 0; i < 30; ++i) nextCycle();
    std::string text = log.text();
    EXPECT_EQ(count(text, "UCA Keep-alive failed: "), 1u) << text;
    EXPECT_THAT(text, HasSubstr(" url=" + base + "/alive/i-1?1=1\n"));
    EXPECT_EQ(text.size(), after1);  // 30 more failed cycles wrote nothing
}

TEST_F(KeepAliveRunner, ResurrectionStartsReidentificationOncePerAnswer) {
    sb.resurrectOnce();
    ASSERT_TRUE(daemon->Start());
    ASSERT_TRUE(clock.waitSleeps(1));
    ASSERT_TRUE(waitFor([&] { return *resurrections == 1; })) << log.text();
    EXPECT_TRUE(log.has("UCA Keep-alive: instance got resurrected\n"));
    EXPECT_FALSE(log.has("UCA Keep-alive successful"));
    nextCycle();
    EXPECT_TRUE(log.has("UCA Keep-alive successful\n"));

    // Malformed answers are logged and the cycles go on.
    sb.once("keepalive", "POST", "/alive/i-1", {200, {}, "<html>ok</html>"});
    nextCycle();
    EXPECT_TRUE(log.has("Error parsing keep-alive response: "));
    sb.resurrectOnce();
    nextCycle();
    ASSERT_TRUE(waitFor([&] { return *resurrections == 2; })) << log.text();
    EXPECT_EQ(count(log.text(), "UCA Keep-alive: instance got resurrected\n"), 2u);
    EXPECT_EQ(sb.keepaliveCalls(),
              (std::vector<std::string>{"alive i-1", "alive i-1", "alive i-1"}));
}

TEST_F(KeepAliveRunner, DecommissionStopsTheAliveRequestsAndSendsTheDeathNotice) {
    ASSERT_TRUE(daemon->Start());
    ASSERT_TRUE(clock.waitSleeps(1));
    nextCycle();
    daemon->Decommission();
    EXPECT_TRUE(log.has("UCA death notice successful\n")) << log.text();
    EXPECT_FALSE(daemon->Retrying());
    // The runner leaves at its next check, without another alive request.
    clock.release(1);
    ASSERT_TRUE(waitFor([&] { return !daemon->Running(); }));
    daemon->Decommission();  // a second one does nothing
    EXPECT_EQ(sb.keepaliveCalls(),
              (std::vector<std::string>{"alive i-1", "alive i-1", "dead i-1"}));
    EXPECT_EQ(sb.requests("keepalive", "/dead/i-1").at(0).target, "/dead/i-1");
}

TEST_F(KeepAliveRunner, RefusedDeathNoticeIsRetriedWithDoublingPauses) {
    sb.once("keepalive", "POST", "/dead/i-1", {500, {}, "no"});
    sb.once("keepalive", "POST", "/dead/i-1", {500, {}, "no"});
    ASSERT_TRUE(daemon->Start());
    ASSERT_TRUE(clock.waitSleeps(1));
    daemon->Decommission();
    // Decommission returned after its own attempt; the retry task has failed once
    // more when it begins its 2 s pause.
    std::string fail =
        "UCA death notice failed: 500 Internal Server Error url=" + sb.keepaliveUrl() +
        "/dead/i-1\n";
    EXPECT_TRUE(log.has(fail));
    ASSERT_TRUE(clock.waitSleeps(2)) << log.text();
    EXPECT_EQ(clock.sleeps().back(), Duration(2s));
    EXPECT_EQ(count(log.text(), fail), 2u) << log.text();
    EXPECT_FALSE(log.has("UCA death notice successful"));
    EXPECT_TRUE(daemon->Retrying());
    clock.releaseAll();
    ASSERT_TRUE(waitFor([&] { return !daemon->Retrying(); })) << log.text();
    std::string text = log.text();
    EXPECT_EQ(count(text, "UCA death notice successful\n"), 1u);
    EXPECT_LT(text.rfind(fail), text.find("UCA death notice successful"));
    EXPECT_EQ(sb.requests("keepalive", "/dead/i-1").size(), 3u);
}

TEST_F(KeepAliveRunner, RetryPausesDoubleUntilANoticeIsAccepted) {
    for (int i = 0; i < 5; ++i) sb.once("keepalive", "POST", "/dead/i-1", {502, {}, ""});
    ASSERT_TRUE(daemon->Start());
    ASSERT_TRUE(clock.waitSleeps(1));
    clock.releaseAll();
    daemon->Decommission();
    ASSERT_TRUE(waitFor([&] { return !daemon->Retrying(); })) << log.text();
    // The runner's own waits are 60 s less what its request took on this clock,
    // which the retry pauses move on by 30 s at most while one is in flight.
    std::vector<Duration> pauses;
    for (auto d : clock.sleeps())
        if (d < Duration(20s)) pauses.push_back(d);
    EXPECT_EQ(pauses, (std::vector<Duration>{2s, 4s, 8s, 16s}));
    EXPECT_EQ(count(log.text(), "UCA death notice failed: 502 Bad Gateway"), 5u);
    EXPECT_EQ(count(log.text(), "UCA death notice successful"), 1u);
}

}  // namespace
}  // namespace ostrevo
