#include "local/proc.h"

#include "agent/defaults.h"
#include "agent/options.h"
#include "agent/state.h"
#include "base/log.h"
#include "base/misc.h"
#include "lifecycle/lifecycle.h"
#include "qxclient/client.h"
#include "runs/exec_env.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>

namespace ostrevo {

namespace {

std::mutex binPathMu;
std::optional<std::string> binPathValue;

// Serialises log-level changes, so two callers cannot both see the old level.
std::mutex logLevelMu;

}  // namespace

std::function<void(bool on)> dockerDebugHook;

void initBinPath() {
    auto [path, err] = osExecutablePath();
    std::lock_guard lock(binPathMu);
    if (err) {
        binPathValue.reset();
    } else {
        binPathValue = path;
    }
}

std::optional<std::string> binPath() {
    std::lock_guard lock(binPathMu);
    return binPathValue;
}

void setBinPath(std::optional<std::string> path) {
    std::lock_guard lock(binPathMu);
    binPathValue = std::move(path);
}

std::map<std::string, std::string> procVars() {
    std::map<std::string, std::string> vars;
    vars["full_version"] = VERSION;
    vars["version"] = versionNumber(VERSION);
    vars["identity"] = agentId;
    vars["protocol_version"] = "24";
    {
        SharedLock lock(StateLock);
        vars["log_level"] = State.LogLevel > 0 ? "debug" : "info";
        vars["shutdown_kind"] = State.ShutdownKind;
    }
    if (auto path = binPath()) {
        vars["bin_path"] = *path;
    } else {
        logf("Error finding path to executable, upgrade may not work");
    }
    return vars;
}

void handleIndexProc(net::LocalRequest&, net::ResponseWriter& w) {
    nlohmann::json doc(procVars());
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    net::writeText(w, 200,
                   escapeHTML(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void handleGetProc(net::LocalRequest& req, net::ResponseWriter& w) {
    auto vars = procVars();
    auto it = vars.find(req.Params["name"]);
    if (it == vars.end()) {
        w.WriteHeader(404);
        return;
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    if (!it->second.empty()) (void)w.Write(it->second);
}

void handlePutProc(net::LocalRequest& req, net::ResponseWriter& w) {
    // The reader would stop at the limit; a cut value must not pass for the whole.
    if (req.Body.size() > MiB) {
        net::writeText(w, 400, fmt::format("payload larger than {} bytes", MiB));
        return;
    }
    StringReader body(req.Body);
    auto [payload, err] = readPayload(body, req.Header.Get("Content-Type"));
    if (err) {
        net::writeText(w, 400, err.message());
        return;
    }
    if (req.Params["name"] != "log_level") {
        net::writeText(w, 400, "Unsupported proc var name. Supported values: log_level");
        return;
    }
    int level;
    if (payload == "info") {
        level = 0;
    } else if (payload == "debug") {
        level = 1;
    } else {
        net::writeText(w, 400,
                       "Unknown value for log_level provided, must be either info or debug");
        return;
    }
    {
        std::lock_guard serial(logLevelMu);
        int current;
        {
            SharedLock lock(StateLock);
            current = State.LogLevel;
        }
        if (current != level) {
            logf("Ostrevo10 logging set to {}\n", payload);
            setLogLevel(level);
            saveState(opts.boot);
            if (quorvex) quorvex->SetDebug(level > 0);
            if (dockerDebugHook) dockerDebugHook(level > 0);
        }
    }
    w.WriteHeader(200);
}

void addProcRoutes(qxclient::Router& router) {
    router.Handle("GET", "/orv/proc", handleIndexProc);
    router.Handle("GET", "/orv/proc/:name", handleGetProc);
    router.Handle("PUT", "/orv/proc/:name", handlePutProc);
}

}  // namespace ostrevo
