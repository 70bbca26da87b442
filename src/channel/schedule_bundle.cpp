#include "channel/schedule_bundle.h"

#include "agent/defaults.h"
#include "agent/state.h"
#include "base/log.h"
#include "lifecycle/lifecycle.h"
#include "login/login_policy.h"
#include "runs/bundle_queue.h"
#include "runs/exec_bundle.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace ostrevo {

nlohmann::ordered_json failureResult(const std::string& message) {
    return {{"json_class", "Quorvex::OperationResult"},
            {"data", nlohmann::ordered_json::array({1, message})}};
}

namespace {

void replyOrLog(const qxclient::WSMessage& msg, const nlohmann::ordered_json& result) {
    if (Error err = msg.Reply(result)) logf("WS: reply to {} failed: {}", msg.Uuid, err);
}

const nlohmann::json& dataObject(const qxclient::WSMessage& msg) {
    static const nlohmann::json empty = nlohmann::json::object();
    return msg.Data.is_object() ? msg.Data : empty;
}

}  // namespace

void handleScheduleBundle(qxclient::WSMessage msg) {
    auto [bundle, err] = parseExecutableBundle(dataObject(msg));
    if (err) {
        std::string text = fmt::format("Error parsing executable bundle: {}", err);
        logf("{}", text);
        replyOrLog(msg, failureResult(text));
        return;
    }
    replyOrLog(msg, successResult());
    ErrorChan outcome = EnqueueBundle(bundle, false);
    auto result = outcome->receive();
    if (result && *result) logf("Error running executable bundle: {}", *result);
}

void handleInstanceScheduleExecute(qxclient::WSMessage msg) {
    const nlohmann::json& data = dataObject(msg);
    logf("Request to execute script: {}", debugDump(data));
    if (!quorvex) return;
    if (Error err = fetchExecutableBundle(*quorvex, agentId, data))
        logf("Error fetching bundle to execute script: {}", err);
}

void handleScheduleDecommission(qxclient::WSMessage msg) {
    replyOrLog(msg, successResult());
    const nlohmann::json& data = dataObject(msg);
    std::string kind;
    if (auto it = data.find("kind"); it != data.end() && it->is_string()) {
        kind = it->get<std::string>();
        if (kind.empty()) kind = "terminate";
    }
    {
        LockGuard lock(StateLock);
        State.ShutdownKind = kind;
    }
    int64_t userId = 0;
    if (auto it = data.find("user_id"); it != data.end() && it->is_number()) {
        double v = std::trunc(it->get<double>());
        // Out-of-range ids would be undefined to convert; they count as none.
        if (std::isfinite(v) && std::fabs(v) < 9.2e18) userId = static_cast<int64_t>(v);
    }
    logf(
        "Received decommissioning request for '{}' issued by QX user id={}, telling OS to shut "
        "down",
        kind, userId);
    if (std::string(osType) == "windows") {
        logf("Running decommission scripts on Windows OS");
        doDecommissionBundle();
    }
    doOSShutdown(kind);
}

void handleReboot(qxclient::WSMessage msg) {
    replyOrLog(msg, successResult());
    rebootReceived.send(Unit{});
}

void handleUpdateLoginPolicy(qxclient::WSMessage msg) {
    updateLoginPolicy(dataObject(msg));
}

void registerScheduleHandlers() {
    auto& d = qxclient::WSDispatch;
    d["Request /instance_scheduler/schedule_bundle"] = handleScheduleBundle;
    d["Request /instance_scheduler/schedule_decommission"] = handleScheduleDecommission;
    d["Push /instance_scheduler/execute"] = handleInstanceScheduleExecute;
    d["Request /instance_services/reboot"] = handleReboot;
    d["Push /instance_services/update_login_policy"] = handleUpdateLoginPolicy;
}

}  // namespace ostrevo
