// The scheduler and instance-service handlers of the command channel.
#include "channel/schedule_bundle.h"

#include "agent/defaults.h"
#include "agent/state.h"
#include "lifecycle/lifecycle.h"
#include "runs/bundle_queue.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/scripted_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;

// Records websocket texts and the order of events around them.
class wsClient : public testing::ScriptedClient {
  public:
    Time Now() override { return ostrevo::timeNow(); }
    Error WSSendRaw(const std::string& bytes) override {
        std::lock_guard lock(mu);
        sent.push_back(bytes);
        events.push_back("reply");
        return {};
    }
    void note(const std::string& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
    }
    json result(size_t i) {
        std::lock_guard lock(mu);
        return json::parse(sent.at(i))["event"]["data"]["result"];
    }
    std::mutex mu;
    std::vector<std::string> sent;
    std::vector<std::string> events;
};

class ScheduleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedDecommission = doDecommissionBundle;
        savedShutdown = doOSShutdown;
        wc = std::make_shared<wsClient>();
        quorvex = wc;
        doDecommissionBundle = [this] { wc->note("decommission"); };
        doOSShutdown = [this](const std::string& kind) { wc->note("shutdown " + kind); };
        std::unique_lock lock(StateLock);
        State.ShutdownKind = "unset";
    }
    void TearDown() override {
        doDecommissionBundle = savedDecommission;
        doOSShutdown = savedShutdown;
        quorvex = nullptr;
    }
    qxclient::WSMessage request(const std::string& path, json data) {
        qxclient::WSMessage m;
        m.cl = wc;
        m.recvAt = timeNow();
        m.Uuid = "req-9";
        m.From = "router";
        m.Type = "Request";
        m.Path = path;
        m.Data = std::move(data);
        return m;
    }
    static std::string kind() {
        std::shared_lock lock(StateLock);
        return State.ShutdownKind;
    }

    std::function<void()> savedDecommission;
    std::function<void(const std::string&)> savedShutdown;
    std::shared_ptr<wsClient> wc;
    LogCapture log;
};

json success() {
    return {{"json_class", "Quorvex::OperationResult"}, {"data", {0, nullptr}}};
}

TEST_F(ScheduleTest, DecommissionKindsAndUserIds) {
    struct {
        json data;
        std::string kind;
        std::string logged;
    } cases[] = {
        {{{"kind", ""}, {"user_id", 12}}, "terminate", "for 'terminate' issued by QX user id=12,"},
        {{{"kind", "stop"}}, "stop", "for 'stop' issued by QX user id=0,"},
        {{{"kind", "reboot"}, {"user_id", 7.9}}, "reboot", "for 'reboot' issued by QX user id=7,"},
        {{{"kind", 5}, {"user_id", "12"}}, "", "for '' issued by QX user id=0,"},
        {json::object(), "", "for '' issued by QX user id=0,"},
        {{{"user_id", -3.5}}, "", "for '' issued by QX user id=-3,"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.data.dump());
        wc->events.clear();
        wc->sent.clear();
        LogCapture one;
        handleScheduleDecommission(request("/instance_scheduler/schedule_decommission", tc.data));
        EXPECT_EQ(kind(), tc.kind);
        EXPECT_EQ(wc->events,
                  (std::vector<std::string>{"reply", "decommission", "shutdown " + tc.kind}));
        EXPECT_EQ(wc->result(0), success());
        EXPECT_TRUE(
            one.has("Received decommissioning request " + tc.logged + " telling OS to shut down"))
            << one.text();
        EXPECT_TRUE(one.has("Running decommission scripts on Windows OS"));
    }
}

TEST_F(ScheduleTest, MalformedBundleIsAnsweredWithTheFailureAndNothingQueued) {
    handleScheduleBundle(
        request("/instance_scheduler/schedule_bundle", {{"json_class", "Quorvex::Nothing"}}));
    json r = wc->result(0);
    EXPECT_EQ(r["json_class"], "Quorvex::OperationResult");
    EXPECT_EQ(r["data"][0], 1);
    std::string text = r["data"][1];
    EXPECT_TRUE(text.starts_with("Error parsing executable bundle: ")) << text;
    EXPECT_TRUE(log.has(text));
    EXPECT_EQ(execBundleQueueCount(), 0u);
    EXPECT_EQ(failureResult("x").dump(),
              R"({"json_class":"Quorvex::OperationResult","data":[1,"x"]})");
}

// The platform hears that the bundle was taken before the bundle can start, and a
// bundle that cannot start is logged by the handler.
TEST_F(ScheduleTest, BundleIsRepliedToBeforeItsWorkerStarts) {
    testing::ScopedOverride<std::function<Error(std::function<void()>)>> starts{
        startQueueWorker, [this](std::function<void()>) {
            wc->note("worker start");
            return Error("no threads left");
        }};
    json policy = {{"json_class", "Quorvex::RunlistPolicy"}, {"data", {"r", "sched", 0}}};
    json bundle = {{"json_class", "Quorvex::ExecutableBundle"},
                   {"data",
                    {json::array(), nullptr, 0, false, json::array(), json::array(), nullptr,
                     policy, nullptr}}};
    handleScheduleBundle(request("/instance_scheduler/schedule_bundle", bundle));
    EXPECT_EQ(wc->events, (std::vector<std::string>{"reply", "worker start"}));
    EXPECT_EQ(wc->result(0), success());
    EXPECT_TRUE(
        log.has("Error running executable bundle: Starting the worker for thread sched "
                "failed: no threads left\n"))
        << log.text();
    EXPECT_EQ(execBundleQueueCount(), 0u);
}

TEST_F(ScheduleTest, RebootRepliesThenHandsTheNoticeOver) {
    std::thread handler([&] { handleReboot(request("/instance_services/reboot", {})); });
    auto notice = rebootReceived.receiveFor(10s);
    handler.join();
    EXPECT_TRUE(notice.has_value());
    ASSERT_EQ(wc->sent.size(), 1u);
    EXPECT_EQ(wc->result(0), success());
}

TEST_F(ScheduleTest, PushesLogAndAnswerNothing) {
    handleUpdateLoginPolicy(request("/instance_services/update_login_policy", {{"x", 1}}));
    EXPECT_TRUE(
        log.has("Skipping login policy: No path for the NSS login policy file has been "
                "defined for this OS"));

    wc->script("/api/corridon/scheduler/schedule_quillet", {testing::reply(204)});
    handleInstanceScheduleExecute(
        request("/instance_scheduler/execute",
                {{"quillet", "hello"}, {"arguments", {{"PASSWORD", "text:hunter2"}}}}));
    EXPECT_TRUE(log.has("Request to execute script: map[string]json{"));
    EXPECT_FALSE(log.has("hunter2"));  // argument values may be secret
    ASSERT_EQ(wc->posts().size(), 1u);
    EXPECT_NE(wc->posts()[0].body.find("quillet=hello"), std::string::npos);
    EXPECT_FALSE(log.has("Error fetching bundle to execute script"));

    wc->script("/api/corridon/scheduler/schedule_quillet", {testing::reply(500)});
    handleInstanceScheduleExecute(request("/instance_scheduler/execute", {{"quillet", "x"}}));
    EXPECT_TRUE(log.has("Error fetching bundle to execute script: "));
    EXPECT_TRUE(wc->sent.empty());

    registerScheduleHandlers();
    for (const char* key :
         {"Request /instance_scheduler/schedule_bundle",
          "Request /instance_scheduler/schedule_decommission", "Push /instance_scheduler/execute",
          "Request /instance_services/reboot", "Push /instance_services/update_login_policy"})
        EXPECT_EQ(qxclient::WSDispatch.count(key), 1u) << key;
}

}  // namespace
}  // namespace ostrevo
