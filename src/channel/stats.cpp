#include "channel/stats.h"

#include "agent/defaults.h"
#include "base/log.h"
#include "base/os.h"
#include "base/task.h"
#include "base/verbs.h"
#include "lifecycle/lifecycle.h"
#include "qxclient/client.h"

#include <atomic>
#include <map>

namespace ostrevo {

Time startTime = Clock::now();

namespace {

using namespace std::chrono_literals;

constexpr int statsProtocolVersion = 24;

int64_t unixSeconds(Time t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string localClock(Time t) {
    LocalTime lt = osLocalTime(static_cast<std::time_t>(unixSeconds(t)));
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", lt.tm.tm_year + 1900,
                       lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

// %+v of a map of mixed values: map[key:value ...] with texts unquoted.
std::string vJSONMap(const nlohmann::json& m) {
    std::map<std::string, std::string> parts;
    for (const auto& [k, v] : m.items()) {
        if (v.is_string()) {
            parts.emplace(k, v.get<std::string>());
        } else if (v.is_number_float()) {
            parts.emplace(k, shortestG(v.get<double>()));
        } else {
            parts.emplace(k, v.dump());
        }
    }
    return vMap(parts);
}

nlohmann::ordered_json operationResult(const nlohmann::json& value) {
    return {{"json_class", "Quorvex::OperationResult"},
            {"data", nlohmann::ordered_json::array({0, nlohmann::ordered_json(value)})}};
}

std::atomic<int> statsErrorsLogged{0};

}  // namespace

nlohmann::json pingInfo() {
    bool auth = quorvex && quorvex->AuthOK();
    return {{"identity", agentId},
            {"hostname", osHostname()},
            {"version", VERSION},
            {"client", fmt::format("auth: {}", auth)},
            {"time", localClock(timeNow())}};
}

nlohmann::json prepStats() {
    int64_t now = unixSeconds(timeNow());
    int64_t started = unixSeconds(startTime);
    return {{"name", "instance"},
            {"identity", agentId},
            {"hostname", osHostname()},
            {"memory", osResidentMemory() / 1024},
            {"version", statsProtocolVersion},
            {"revision", VERSION},
            {"last reset time", started},
            {"stat time", now},
            {"service uptime", now - started},
            {"machine uptime", 0.0}};
}

Error SendStats() {
    nlohmann::json record = prepStats();
    qxclient::WSMessage m;
    m.Type = "Stats";
    m.From = agentId;
    m.Version = statsProtocolVersion;
    m.Data = record;
    nlohmann::ordered_json envelope;
    envelope["event"] = net::encodeWSMessage(m);
    std::string text;
    try {
        text = envelope.dump();
    } catch (const std::exception& e) {
        return errorf("cannot encode stats: {}", e.what());
    }
    if (debugEnabled()) logf("Sending server stats: {}", vJSONMap(record));
    if (!quorvex) return Error("Ooops, websocket not open yet");
    return quorvex->WSSendRaw(text);
}

void statsWorker(const std::function<bool()>& stop) {
    // Sleeps end early when the agent stops its tasks.
    auto st = taskStopToken();
    if (!sleepFor(60s, st)) return;
    for (;;) {
        if (stop && stop()) return;
        if (quorvex && quorvex->AuthOK()) {
            Error err = SendStats();
            if (err && statsErrorsLogged < 3) {
                ++statsErrorsLogged;
                logf("Error sending stats: {}", err);
            }
        }
        if (!sleepFor(300s, st)) return;
    }
}

void handlePingRequest(qxclient::WSMessage msg) {
    nlohmann::json info = pingInfo();
    logf("WS: Responding to ping from {} with {}", msg.From, vJSONMap(info));
    if (Error err = msg.Reply(operationResult(info))) logf("WS: ping reply failed: {}", err);
}

void handleStatsRequest(qxclient::WSMessage msg) {
    nlohmann::json record = prepStats();
    logf("WS: Responding to stats from {} with {}", msg.From, vJSONMap(record));
    if (Error err = msg.Reply(operationResult(record))) logf("WS: stats reply failed: {}", err);
}

void registerStatsHandlers() {
    qxclient::WSDispatch["Request /agent_manager/ping"] = handlePingRequest;
    qxclient::WSDispatch["Request /agent_manager/stats"] = handleStatsRequest;
}

}  // namespace ostrevo
