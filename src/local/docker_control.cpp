#include "local/docker_control.h"

#include "agent/options.h"
#include "agent/state.h"
#include "base/log.h"
#include "base/task.h"
#include "docker/socket.h"
#include "lifecycle/lifecycle.h"
#include "tag/tagger.h"
#include "tss/tss.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

namespace ostrevo {

const std::map<std::string, int> dockerFeatures = {{"none", 0}, {"tags", 1}, {"all", 2}};

std::function<void(const std::string& reason)> dockerRestart = [](const std::string& reason) {
    gracefulRestart(reason);
};

namespace {

std::mutex watcherMu;
docker::DaemonPtr watcher;
bool collectorAdded = false;

const std::string& featureNameList() {
    static const std::string list = [] {
        std::string s;
        for (const auto& [name, _] : dockerFeatures) s += (s.empty() ? "" : "|") + name;
        return s;
    }();
    return list;
}

const RE2& featurePattern() {
    static const RE2 re("^(?i:" + featureNameList() + ")$");
    return re;
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string first(const std::multimap<std::string, std::string>& q, const std::string& name) {
    auto it = q.find(name);
    return it == q.end() ? "" : it->second;
}

}  // namespace

docker::DaemonPtr dockerWatcher() {
    std::lock_guard lock(watcherMu);
    return watcher;
}

void setDockerWatcher(docker::DaemonPtr d) {
    std::lock_guard lock(watcherMu);
    watcher = std::move(d);
    collectorAdded = false;
}

void setupDockerd() {
    int level;
    std::string host;
    {
        SharedLock lock(StateLock);
        level = State.DockerFeatures;
        host = State.DockerHost;
    }
    // Set-ups come from start-up and from concurrent local requests.
    std::lock_guard lock(watcherMu);
    if (level < 1) {
        if (watcher) watcher->SetFeatures(0);
        return;
    }
    if (!watcher) {
        watcher = docker::NewDaemon(host.empty() ? docker::defaultEngineHost() : host,
                                    tag::selfCollection);
        if (!watcher) return;
    }
    watcher->SetRootDir(opts.rootfs);
    watcher->Debug = debugEnabled();
    if (level >= 2 && !collectorAdded) {
        if (auto md = monitoringDaemon()) {
            md->AddCollector(watcher);
            collectorAdded = true;
        }
    }
    watcher->SetFeatures(level);
    watcher->Start();
}

std::string dockerFeatureName(int level) {
    std::string name;
    for (const auto& [n, l] : dockerFeatures)
        if (l == level) name = n;
    return name;
}

DockerReply handleGetDockerControl() {
    SharedLock lock(StateLock);
    return {200, fmt::format("{{\"enable_docker\":\"{}\",\"docker_host\":\"{}\"}}",
                             dockerFeatureName(State.DockerFeatures), State.DockerHost)};
}

DockerReply handlePutDockerControl(const std::multimap<std::string, std::string>& query) {
    std::string enable = first(query, "enable_docker");
    std::string host = first(query, "docker_host");
    if (!enable.empty() && !RE2::FullMatch(enable, featurePattern()))
        return {400, "enable_docker parameter is not in " + featureNameList()};
    if (host.empty()) host = docker::defaultEngineHost();
    // Switching off needs no engine: an address this system cannot use is not
    // stored then, but never keeps the feature on.
    const bool off = !enable.empty() && dockerFeatures.at(lower(enable)) == 0;
    const bool hostOK = !docker::parseEngineHost(host).err;
    if (!hostOK && !off)
        return {400, "docker_host parameter must be a well-formed URL (or absent)"};
    if (!enable.empty()) {
        std::string name = lower(enable);
        {
            LockGuard lock(StateLock);
            State.DockerFeatures = dockerFeatures.at(name);
            if (hostOK) State.DockerHost = host;
        }
        saveState(opts.boot);
        setupDockerd();
        logf("Docker: enable_docker set to '{}'", name);
    }
    int level;
    {
        SharedLock lock(StateLock);
        level = State.DockerFeatures;
    }
    if (host.rfind("unix://", 0) == 0 && level > 0) {
        auto client = docker::newEngineClient(host);
        Error err = client.err;
        if (!err) err = client.value->Info().err;
        if (err) {
            logLine(err.message());
            if (err.message().find("permission denied") != std::string::npos) {
                agentTasks().start("docker-restart",
                                   [] { dockerRestart("Unable to access Docker socket"); });
                return {200, "attempting restart of ostrevo"};
            }
        }
    }
    return {200, ""};
}

void addDockerRoutes(qxclient::Router& router) {
    router.Handle("GET", "/orv/docker/control", [](net::LocalRequest&, net::ResponseWriter& w) {
        auto rep = handleGetDockerControl();
        net::writeJSON(w, rep.status, rep.body);
    });
    router.Handle("PUT", "/orv/docker/control", [](net::LocalRequest& req, net::ResponseWriter& w) {
        auto rep = handlePutDockerControl(req.Query());
        net::writeText(w, rep.status, rep.body);
    });
}

}  // namespace ostrevo
