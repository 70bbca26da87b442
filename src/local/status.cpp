#include "local/status.h"

#include "agent/defaults.h"
#include "agent/state.h"
#include "base/misc.h"
#include "local/docker_control.h"
#include "qxclient/client.h"

#include <nlohmann/json.hpp>

namespace ostrevo {

namespace {

std::string stateName(int state) {
    switch (state) {
        case StateBooting:
            return "booting";
        case StateOperational:
            return "operational";
        case StateStranded:
            return "stranded";
        default:
            return "unknown";
    }
}

}  // namespace

std::string statusJSON() {
    nlohmann::json out;
    {
        SharedLock lock(StateLock);
        out["state"] = stateName(State.State);
        out["monitoring"] = State.MonFeatures;
        out["docker"] = dockerFeatureName(State.DockerFeatures);
    }
    auto client = quorvex;
    out["websocket_connected"] = client && client->WSConnected();
    out["last_error"] = nullptr;
    out["last_error_at"] = nullptr;
    if (auto failure = client ? client->LastFailure() : std::nullopt) {
        out["last_error"] = failure->message;
        out["last_error_at"] = formatRFC3339UTC(failure->at);
    }
    out["version"] = VERSION;
    // Error texts may carry bytes of a platform answer that are not UTF-8.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void handleGetStatus(net::LocalRequest&, net::ResponseWriter& w) {
    net::writeJSON(w, 200, statusJSON());
}

void addStatusRoutes(qxclient::Router& router) {
    router.Handle("GET", "/orv/status", handleGetStatus);
}

}  // namespace ostrevo
