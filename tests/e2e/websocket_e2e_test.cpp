// The command channel with the real agent against the sandbox router: requests
// and their replies, scheduled work, decommission, reconnection and proxies.
#include "qxclient/auth.h"
#include "sandbox/sandbox.h"
#include "support/sandbox_env.h"
#include "support/testutil.h"
#include "support/tinyproxy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sandbox::Sandbox;
using testing::agentBinary;
using testing::TempDir;

constexpr const char* kId = "cid";
constexpr const char* kSecret = "secret7";

class WebsocketE2E : public ::testing::Test {
  protected:
    std::map<std::string, std::string> env() const {
        auto e = testing::sandboxAgentEnv(dir, sb);
        e["ORV_SHUTDOWN_LOG"] = dir.file("shutdown.log");
        return e;
    }
    std::unique_ptr<testing::Child> start(std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv = {agentBinary(),
                                         "--boot=" + dir.file("state"),
                                         std::string("--client_id=") + kId,
                                         std::string("--client_secret=") + kSecret,
                                         "--api_hostname=" + sb.apiHost(),
                                         "--account=42"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<testing::Child>(argv, env());
    }
    // Starts the agent and waits until it is operational with the router connected.
    std::unique_ptr<testing::Child> startOperational() {
        auto agent = start();
        EXPECT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
        EXPECT_TRUE(sb.waitForWsConnections(1, 10s)) << agent->out();
        return agent;
    }
    // Sends a request and returns its reply envelope, after checking the acknowledgement.
    json request(const std::string& path, json data, const std::string& type = "Request") {
        std::string uuid = sb.wsRequest(type, path, std::move(data));
        EXPECT_TRUE(sb.waitForWsAck(uuid)) << uuid;
        return sb.waitForWsReply(uuid, 20s);
    }
    bool audited(const std::string& text) const {
        for (auto& e : sb.auditEntries())
            if (e.detail.find(text) != std::string::npos) return true;
        return false;
    }
    bool waitAudited(const std::string& text, std::chrono::milliseconds timeout = 60s) const {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (audited(text)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    TempDir dir;
    Sandbox sb;
};

json success() {
    return {{"json_class", "Quorvex::OperationResult"}, {"data", {0, nullptr}}};
}

TEST_F(WebsocketE2E, PingAndStatsAreAnsweredInTheReplyEnvelope) {
    int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto agent = startOperational();
    std::string uuid = sb.wsRequest("Request", "/agent_manager/ping", json::object());
    ASSERT_TRUE(sb.waitForWsAck(uuid)) << agent->out();
    json reply = sb.waitForWsReply(uuid);
    ASSERT_TRUE(reply.is_object()) << agent->out();

    // The raw text keeps the envelope's member order.
    std::string raw;
    for (const auto& t : sb.wsReceived())
        if (t.find(uuid) != std::string::npos && t.find("\"event\"") != std::string::npos) raw = t;
    EXPECT_TRUE(raw.starts_with("{\"event\":{\"uuid\":\"very-unique-orv-")) << raw;
    EXPECT_NE(raw.find("\"version\":0,\"type\":\"\",\"path\":\"\",\"data\":{\"duration\":"),
              std::string::npos)
        << raw;
    EXPECT_NE(raw.find("\"reply_to\":\"\",\"expires_at\":"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with(",\"tries\":null},\"routing_keys\":[\"response\"]}")) << raw;

    const json& ev = reply["event"];
    EXPECT_EQ(ev["from"], qxclient::clientAgentId(kId, kSecret));
    EXPECT_EQ(ev["data"]["request_uuid"], uuid);
    EXPECT_EQ(ev["data"]["request_from"], "qx-router");
    EXPECT_GE(ev["data"]["duration"].get<double>(), 0.0);
    const json& result = ev["data"]["result"];
    EXPECT_EQ(result["json_class"], "Quorvex::OperationResult");
    ASSERT_EQ(result["data"].size(), 2u);
    EXPECT_EQ(result["data"][0], 0);
    const json& info = result["data"][1];
    EXPECT_EQ(info["client"], "auth: true");
    EXPECT_TRUE(info["identity"].get<std::string>().starts_with("qx-instance-"));
    EXPECT_TRUE(info["version"].get<std::string>().starts_with("Ostrevo ") ||
                info["version"] == "ostrevo dev version - manually built");
    EXPECT_EQ(info["time"].get<std::string>().size(), 19u);
    EXPECT_TRUE(
        agent->waitForOutput("WS: Responding to ping from qx-router with map[client:auth: "
                             "true"))
        << agent->out();

    json stats = request("/agent_manager/stats", json::object());
    ASSERT_TRUE(stats.is_object()) << agent->out();
    const json& rec = stats["event"]["data"]["result"]["data"][1];
    EXPECT_EQ(rec["name"], "instance");
    EXPECT_EQ(rec["version"], 24);
    EXPECT_EQ(rec["machine uptime"], 0.0);
    EXPECT_GT(rec["memory"].get<uint64_t>(), 1000u);  // resident KiB of a running agent
    EXPECT_GE(rec["last reset time"].get<int64_t>(), before);
    EXPECT_LE(rec["service uptime"].get<int64_t>(), 30);
    EXPECT_EQ(rec["stat time"].get<int64_t>() - rec["last reset time"].get<int64_t>(),
              rec["service uptime"].get<int64_t>());
}

TEST_F(WebsocketE2E, ScheduledBundleIsAnsweredFirstThenRunIntoItsAuditEntry) {
    auto agent = startOperational();
    json bundle = sandbox::quilletBundle("scheduled", "default",
                                         {{.name = "hello", .text = "echo 'scheduled over ws'"}});
    json reply = request("/instance_scheduler/schedule_bundle", bundle);
    ASSERT_TRUE(reply.is_object()) << agent->out();
    EXPECT_EQ(reply["event"]["data"]["result"], success());
    ASSERT_TRUE(waitAudited("scheduled over ws")) << agent->out();

    json bad = request("/instance_scheduler/schedule_bundle", {{"json_class", "Quorvex::Nope"}});
    ASSERT_TRUE(bad.is_object()) << agent->out();
    const json& r = bad["event"]["data"]["result"];
    EXPECT_EQ(r["data"][0], 1);
    EXPECT_TRUE(r["data"][1].get<std::string>().starts_with("Error parsing executable bundle: "))
        << r.dump();
}

TEST_F(WebsocketE2E, DecommissionRunsTheRunlistThenShutsDownOrReboots) {
    sb.setBundle("decommission", sandbox::quilletBundle(
                                     "decommission", "default",
                                     {{.name = "bye", .text = "echo 'decommission runlist ran'"}}));
    auto agent = startOperational();
    json reply = request("/instance_scheduler/schedule_decommission",
                         {{"kind", "reboot"}, {"user_id", 17.9}});
    ASSERT_TRUE(reply.is_object()) << agent->out();
    EXPECT_EQ(reply["event"]["data"]["result"], success());
    ASSERT_TRUE(testing::waitForFileText(dir.file("shutdown.log"),
                                         "shutdown /r /c Shutdown by Ostrevo10 /t 120", 30s))
        << agent->out();
    EXPECT_TRUE(agent->waitForOutput(
        "Received decommissioning request for 'reboot' issued by QX user id=17, telling OS to "
        "shut down"));
    EXPECT_TRUE(agent->waitForOutput("Running decommission scripts on Windows OS"));
    EXPECT_TRUE(audited("decommission runlist ran")) << agent->out();
    auto states = sb.reportedStates();
    EXPECT_NE(std::find(states.begin(), states.end(), "decommissioned"), states.end());

    // An empty kind is a terminate: the shutdown, not a reboot.
    request("/instance_scheduler/schedule_decommission", {{"kind", ""}});
    ASSERT_TRUE(testing::waitForFileText(dir.file("shutdown.log"),
                                         "shutdown /s /c Shutdown by Ostrevo10 /t 120", 30s))
        << agent->out();
    EXPECT_TRUE(agent->waitForOutput("for 'terminate' issued by QX user id=0"));
}

TEST_F(WebsocketE2E, ReconnectsAfterDropsAndRefusals) {
    auto agent = startOperational();
    // A connection that carried a message and is then dropped is replaced soon.
    ASSERT_TRUE(request("/agent_manager/ping", json::object()).is_object());
    sb.wsDrop();
    ASSERT_TRUE(sb.waitForWsConnections(2, 15s)) << agent->out();

    // Refused upgrades are logged with status and body, then retried on the back-off
    // (4 s and 8 s after the connection that carried a message).
    ASSERT_TRUE(request("/agent_manager/ping", json::object()).is_object());
    sb.wsRefuse(503, "router down for maintenance", 1);
    sb.wsRefuse(401, "", 1);
    sb.wsClose();
    ASSERT_TRUE(sb.waitForWsConnections(3, 30s)) << agent->out();
    EXPECT_TRUE(agent->waitForOutput("-- 503 Service Unavailable -- router down for maintenance"));
    EXPECT_TRUE(agent->waitForOutput("-- 401 Unauthorized\r\n"));
    // The new connection carries requests again.
    EXPECT_TRUE(request("/agent_manager/ping", json::object()).is_object()) << agent->out();
}

TEST_F(WebsocketE2E, BadFramesEndTheConnectionAndTheAgentComesBack) {
    auto agent = startOperational();
    sb.wsSend("binary bytes", true);
    ASSERT_TRUE(agent->waitForOutput("WS: invalid message type=2")) << agent->out();
    ASSERT_TRUE(sb.waitForWsConnections(2, 15s)) << agent->out();
    sb.wsSend("this is not json");
    ASSERT_TRUE(agent->waitForOutput("WS: Error reading or unmarshalling message: "))
        << agent->out();
    ASSERT_TRUE(sb.waitForWsConnections(3, 15s)) << agent->out();
    sb.wsSend(R"({"uuid":"u-1","type":"Request","path":"/agent_manager/ping","version":"2"})");
    ASSERT_TRUE(sb.waitForWsConnections(4, 20s)) << agent->out();
    // Unknown pairs are acknowledged and logged with the raw text.
    std::string uuid = sb.wsRequest("Request", "/nowhere", json::object());
    EXPECT_TRUE(sb.waitForWsAck(uuid));
    EXPECT_TRUE(agent->waitForOutput("WS: no handler for 'Request /nowhere'"));
    EXPECT_TRUE(agent->waitForOutput("WS: details: {\"uuid\":\"" + uuid));
    EXPECT_TRUE(request("/agent_manager/ping", json::object()).is_object()) << agent->out();
}

TEST_F(WebsocketE2E, SelfCheckEndsAfterTheWebsocketTest) {
    auto ok = start({"--selfcheck"});
    auto code = ok->wait(30s);
    ASSERT_TRUE(code) << ok->err();
    EXPECT_EQ(*code, 0) << ok->err();
    EXPECT_NE(ok->err().find("Self-check succeeded"), std::string::npos) << ok->err();

    sb.wsRefuse(503, "no router", 100);
    auto bad = start({"--selfcheck"});
    code = bad->wait(30s);
    ASSERT_TRUE(code) << bad->err();
    EXPECT_EQ(*code, 1) << bad->err();
    EXPECT_NE(bad->err().find("WS: Websocket connection check failed - retrying"),
              std::string::npos);
    EXPECT_NE(bad->err().find("Self-check failed: Websocket self-test failed: Websocket "
                              "connection not open"),
              std::string::npos)
        << bad->err();
}

class WebsocketProxyE2E : public WebsocketE2E {};

TEST_F(WebsocketProxyE2E, TunnelsThroughAProxyWithAndWithoutCredentials) {
    {
        TempDir pdir;
        testing::TinyProxy proxy(pdir);
        if (!proxy.running()) GTEST_SKIP() << "tinyproxy could not be started";
        auto agent = start({"--http_proxy=http://" + proxy.address()});
        ASSERT_TRUE(sb.waitForWsConnections(1, 30s)) << agent->out();
        EXPECT_TRUE(request("/agent_manager/ping", json::object()).is_object());
        EXPECT_NE(proxy.log().find("CONNECT " + sb.apiHost()), std::string::npos);
    }
    {
        TempDir pdir;
        testing::TinyProxy proxy(pdir, "BasicAuth orv s3cr3tpw\n");
        if (!proxy.running()) GTEST_SKIP() << "tinyproxy could not be started";
        auto agent = start({"--http_proxy=http://orv:s3cr3tpw@" + proxy.address()});
        ASSERT_TRUE(sb.waitForWsConnections(2, 30s)) << agent->out();
        EXPECT_TRUE(request("/agent_manager/ping", json::object()).is_object());
        agent->signal(SIGTERM);
        agent->wait(30s);
        EXPECT_EQ(agent->out().find("s3cr3tpw"), std::string::npos) << agent->out();
    }
}

TEST_F(WebsocketProxyE2E, ProxyRefusingCredentialsFailsWithTheReasonPhrase) {
    TempDir pdir;
    testing::TinyProxy proxy(pdir, "BasicAuth orv right\n");
    if (!proxy.running()) GTEST_SKIP() << "tinyproxy could not be started";
    auto agent =
        start({"--http_proxy=http://orv:wrong@" + proxy.address(), "--no_proxy=127.0.0.1"});
    // The reason phrase of the proxy's 407 is the error (tinyproxy says "Unauthorized").
    ASSERT_TRUE(agent->waitForOutput("WS connect: ", 30s)) << agent->out();
    std::string out = agent->out();
    EXPECT_TRUE(out.find("WS connect: Unauthorized -- \r\n") != std::string::npos ||
                out.find("WS connect: Proxy Authentication Required -- \r\n") != std::string::npos)
        << out;
    EXPECT_NE(proxy.log().find("CONNECT " + sb.apiHost()), std::string::npos);
    EXPECT_EQ(sb.wsConnections(), 0u);
    agent->signal(SIGTERM);
    agent->wait(30s);
    EXPECT_EQ(agent->out().find(":wrong@"), std::string::npos);
}

}  // namespace
}  // namespace ostrevo
