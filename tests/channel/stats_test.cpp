// Ping and statistics replies, and the statistics worker on the injected clock.
#include "channel/stats.h"

#include "agent/defaults.h"
#include "base/log.h"
#include "lifecycle/lifecycle.h"
#include "support/client_stub.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;

// Records what goes over the websocket; the token's validity is set by the test.
class wsClient : public testing::ClientStub {
  public:
    bool AuthOK() override {
        std::lock_guard lock(mu);
        if (authAnswers.empty()) return auth;
        bool a = authAnswers.front();
        authAnswers.erase(authAnswers.begin());
        return a;
    }
    Time Now() override { return ostrevo::timeNow(); }
    Error WSSendRaw(const std::string& bytes) override {
        std::lock_guard lock(mu);
        sent.push_back(bytes);
        return fail;
    }
    std::mutex mu;
    bool auth = true;
    std::vector<bool> authAnswers;
    std::vector<std::string> sent;
    Error fail;
};

class StatsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedNow = timeNow;
        savedSleep = timeSleep;
        savedVersion = VERSION;
        VERSION = "Ostrevo 10.1.2 - 2026-12-20 06:00:00 - 0123abcd";
        timeNow = [this] { return now; };
        timeSleep = [this](Duration d) {
            sleeps.push_back(d);
            now += d;
        };
        startTime = now - 5s;
        setAgentId("client-7", "s3cr3t");
        wc = std::make_shared<wsClient>();
        quorvex = wc;
    }
    void TearDown() override {
        timeNow = savedNow;
        timeSleep = savedSleep;
        VERSION = savedVersion;
        quorvex = nullptr;
    }
    qxclient::WSMessage request(const std::string& path) {
        qxclient::WSMessage m;
        m.cl = wc;
        m.recvAt = now;
        m.Uuid = "req-1";
        m.From = "router-3";
        m.Type = "Request";
        m.Path = path;
        return m;
    }
    json lastResult() {
        json j = json::parse(wc->sent.back());
        return j["event"]["data"]["result"];
    }

    Time now = Time(std::chrono::seconds(1'800'000'000));
    std::vector<Duration> sleeps;
    std::function<Time()> savedNow;
    std::function<void(Duration)> savedSleep;
    std::string savedVersion;
    std::shared_ptr<wsClient> wc;
    LogCapture log;
};

TEST_F(StatsTest, WorkerSendsAfter60sThenEvery300sAndLogsThreeErrorsAtMost) {
    wc->authAnswers = {true, false, true, true, true, true};
    wc->fail = Error("Ooops, websocket not open yet");
    int rounds = 0;
    statsWorker([&] { return ++rounds > 6; });
    std::vector<Duration> want = {60s, 300s, 300s, 300s, 300s, 300s, 300s};
    EXPECT_EQ(sleeps, want);
    EXPECT_EQ(wc->sent.size(), 5u);  // none while the token was invalid
    std::string text = log.text();
    size_t errors = 0;
    for (size_t p = 0; (p = text.find("Error sending stats: Ooops, websocket not open yet", p)) !=
                       std::string::npos;
         ++p)
        ++errors;
    EXPECT_EQ(errors, 3u) << text;
}

TEST_F(StatsTest, SendStatsWrapsTheRecordAsAStatsEvent) {
    ASSERT_FALSE(SendStats());
    ASSERT_EQ(wc->sent.size(), 1u);
    const std::string& raw = wc->sent[0];
    std::string head = "{\"event\":{\"uuid\":\"\",\"from\":\"" + agentId +
                       "\",\"version\":24,\"type\":\"Stats\",\"path\":\"\",\"data\":{\"hostname\":";
    EXPECT_TRUE(raw.starts_with(head)) << raw;
    EXPECT_TRUE(raw.ends_with(",\"reply_to\":\"\",\"expires_at\":0,\"tries\":null}}")) << raw;
    json data = json::parse(raw)["event"]["data"];
    std::vector<std::string> keys;
    for (auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "identity", "last reset time",
                                              "machine uptime", "memory", "name", "revision",
                                              "service uptime", "stat time", "version"}));
    // Keys in sorted order in the text itself.
    EXPECT_LT(raw.find("\"last reset time\""), raw.find("\"machine uptime\""));
    EXPECT_NE(raw.find("\"machine uptime\":0.0"), std::string::npos) << raw;
    EXPECT_EQ(data["identity"], agentId);
    EXPECT_EQ(data["name"], "instance");
    EXPECT_EQ(data["revision"], VERSION);
    EXPECT_EQ(data["version"], 24);
    EXPECT_EQ(data["service uptime"], 5);
    EXPECT_EQ(data["last reset time"], 1'800'000'000 - 5);
    EXPECT_EQ(data["stat time"], 1'800'000'000);
    EXPECT_GT(data["memory"].get<uint64_t>(), 0u);
    EXPECT_FALSE(log.has("Sending server stats"));  // only at debug level
}

TEST_F(StatsTest, PingAndStatsRequestsAreAnsweredWithTheOperationResult) {
    wc->auth = false;
    handlePingRequest(request("/agent_manager/ping"));
    json r = lastResult();
    EXPECT_EQ(r["json_class"], "Quorvex::OperationResult");
    EXPECT_EQ(r["data"][0], 0);
    const json& info = r["data"][1];
    EXPECT_EQ(info["client"], "auth: false");  // still answered without a token
    EXPECT_EQ(info["identity"], agentId);
    EXPECT_EQ(info["version"], VERSION);
    std::string t = info["time"];
    ASSERT_EQ(t.size(), 19u);
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], ' ');
    EXPECT_EQ(t[13], ':');
    EXPECT_TRUE(
        log.has("WS: Responding to ping from router-3 with map[client:auth: false "
                "hostname:"));
    EXPECT_TRUE(log.has(" identity:" + agentId + " time:" + t + " version:" + VERSION + "]"));

    handleStatsRequest(request("/agent_manager/stats"));
    r = lastResult();
    EXPECT_EQ(r["data"][1]["service uptime"], 5);
    EXPECT_EQ(r["data"][1]["machine uptime"], 0.0);
    EXPECT_TRUE(log.has("WS: Responding to stats from router-3 with map[hostname:"));
    EXPECT_TRUE(log.has(" machine uptime:0 memory:"));
    EXPECT_EQ(json::parse(wc->sent.back())["event"]["data"]["request_uuid"], "req-1");

    registerStatsHandlers();
    EXPECT_EQ(qxclient::WSDispatch.count("Request /agent_manager/ping"), 1u);
    EXPECT_EQ(qxclient::WSDispatch.count("Request /agent_manager/stats"), 1u);
}

}  // namespace
}  // namespace ostrevo
