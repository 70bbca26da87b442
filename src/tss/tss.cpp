#include "tss/tss.h"

#include "agent/defaults.h"
#include "agent/options.h"
#include "agent/state.h"
#include "base/log.h"
#include "lifecycle/lifecycle.h"
#include "monitoring/collectors.h"
#include "qxclient/client.h"
#include "runs/exec_env.h"
#include "runs/exec_os.h"
#include "tag/tagger.h"

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

namespace ostrevo {

namespace {

using namespace std::chrono_literals;

constexpr size_t tssLogBodyLimit = 2048;

std::mutex daemonMu;
std::shared_ptr<monitoring::Daemon> daemonPtr;

// What the previous post did, so a run of failures or of one status logs once.
std::mutex postMu;
bool prevPostFailed = false;
int prevPostStatus = 0;

const std::string& featureNameList() {
    static const std::string list = [] {
        std::string s;
        for (const auto& [name, _] : monitoringFeatures) s += (s.empty() ? "" : "|") + name;
        return s;
    }();
    return list;
}

const RE2& featurePattern() {
    static const RE2 re("^(?i:" + featureNameList() + ")$");
    return re;
}

const RE2& tssIdPattern() {
    static const RE2 re("^[A-Z0-9]{2}-[A-Z0-9]{8,14}$");
    return re;
}

TSSReply notInitialized() {
    return {400, "monitoring not initialized"};
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

void setMonitoringTags(bool on) {
    auto tags = tag::selfCollection;
    if (!tags) return;
    // A tag failure does not change what monitoring does.
    if (on)
        (void)tags->Set(monitoringStateTags());
    else
        (void)tags->Unset(monitoringStateTags());
}

nlohmann::json pluginJSON(const TSSPluginConfig& p) {
    nlohmann::json o = {{"executable", p.Executable}};
    if (!p.Arguments.empty()) o["arguments"] = p.Arguments;
    return o;
}

}  // namespace

std::shared_ptr<monitoring::Daemon> monitoringDaemon() {
    std::lock_guard lock(daemonMu);
    return daemonPtr;
}

void setMonitoringDaemon(std::shared_ptr<monitoring::Daemon> d) {
    std::lock_guard lock(daemonMu);
    daemonPtr = std::move(d);
}

int monitoringLevel(const std::string& name) {
    auto it = monitoringFeatures.find(name);
    return it == monitoringFeatures.end() ? 0 : it->second;
}

const std::vector<std::string>& monitoringStateTags() {
    static const std::vector<std::string> tags = {"qx_monitoring:state=auth",
                                                  "qx_monitoring:util=v2"};
    return tags;
}

std::pair<int, std::string> postTSSCollectd(const std::string& path, const std::string& contentType,
                                            const std::string& body) {
    if (debugEnabled()) {
        std::string flat = body;
        for (size_t at = 0; (at = flat.find('\n', at)) != std::string::npos; at += 4)
            flat.replace(at, 1, " || ");
        logf("TSS request {} -- {}", path, flat);
    }
    auto client = quorvex;
    net::HTTPResult res;
    if (client)
        res = client->PostTSS(path, contentType, body);
    else
        res.err = Error("no platform client");
    if (debugEnabled())
        logf("TSS response: status={} body={} error={}", res.resp ? res.resp->StatusCode : 0,
             res.resp ? logExcerpt(res.resp->Body) : std::string(), res.err);

    std::string host;
    {
        SharedLock lock(StateLock);
        host = State.TSSHostname;
    }
    if (res.err || !res.resp) {
        Error err = res.err ? res.err : Error("no response");
        std::lock_guard lock(postMu);
        if (!prevPostFailed) logf("TSS error for https://{}{}: {}", host, path, err);
        prevPostFailed = true;
        prevPostStatus = 0;
        return {500, err.message()};
    }
    int status = res.resp->StatusCode;
    std::string answer = res.resp->Body.substr(0, MiB);
    {
        std::lock_guard lock(postMu);
        if (prevPostFailed || prevPostStatus != status)
            logf("TSS returned {} for https://{}{} -- {}", status, host, path,
                 std::string_view(answer).substr(0, tssLogBodyLimit));
        prevPostFailed = false;
        prevPostStatus = status;
    }
    return {status, answer};
}

void setupMonitoring() {
    qxclient::InstancePtr inst;
    {
        std::lock_guard lock(selfMu);
        inst = self;
    }
    std::string id = inst ? inst->MonitoringID() : "";
    std::string server = inst ? inst->MonitoringServer() : "";
    std::string features;
    std::map<std::string, TSSPluginConfig> plugins;
    {
        LockGuard lock(StateLock);
        State.TSSId = id;
        State.TSSHostname = server;
        features = State.MonFeatures;
        plugins = State.TSSPlugins;
    }
    logf("Monitoring info from API1.5: server={} id={}", server, id);
    if (id.empty() || server.empty()) return;
    if (quorvex) quorvex->SetTSSHostname(server);

    auto d = std::make_shared<monitoring::Daemon>(20s, opts.account, id, postTSSCollectd,
                                                  osGetBaseEnv(), monitoring::builtinCollectors());
    d->Features = monitoringLevel(features);
    for (const auto& [name, p] : plugins) d->AddPlugin(name, p.Executable, p.Arguments);
    setMonitoringDaemon(d);
    monitoringActiveHook = [] {
        auto md = monitoringDaemon();
        return md && md->Features.load() > 0;
    };
    monitoringShutdownHook = [] {
        if (auto md = monitoringDaemon()) md->Shutdown();
    };
    if (d->Features.load() == 0) return;
    d->Start();
    setMonitoringTags(true);
}

// ---- Local handlers ----------------------------------------------------------

std::string TSSRequest::queryValue(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? "" : it->second;
}

std::string TSSRequest::formValue(const std::string& name) const {
    if (auto it = postForm.find(name); it != postForm.end()) return it->second;
    return queryValue(name);
}

std::vector<std::string> TSSRequest::formValues(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [it, end] = postForm.equal_range(name); it != end; ++it) out.push_back(it->second);
    for (auto [it, end] = query.equal_range(name); it != end; ++it) out.push_back(it->second);
    return out;
}

TSSReply handleGetTSSHostname(const TSSRequest&) {
    logf("Deprecation warning: the TSS hostname API resource is no longer needed");
    return {200, quorvex ? quorvex->TSSHostname() : ""};
}

TSSReply handlePutTSSHostname(const TSSRequest& r) {
    logf("Deprecation warning: the TSS hostname API resource is no longer needed");
    static const RE2 scheme("^.*://");
    static const RE2 valid("^[-A-Za-z0-9:.]+$");
    std::string host = r.queryValue("hostname");
    RE2::Replace(&host, scheme, "");
    if (!RE2::FullMatch(host, valid))
        return {400, "hostname parameter missing or not a valid hostname format"};
    std::string old;
    {
        SharedLock lock(StateLock);
        old = State.TSSHostname;
    }
    if (host != old) {
        logf("TSS hostname changed from {} to {}", old, host);
        {
            LockGuard lock(StateLock);
            State.TSSHostname = host;
        }
        saveState(opts.boot);
    }
    if (quorvex) quorvex->SetTSSHostname(host);
    return {200, ""};
}

TSSReply handleGetTSSControl(const TSSRequest&) {
    SharedLock lock(StateLock);
    return {200, fmt::format("{{\"enable_monitoring\":\"{}\", \"tss_id\":\"{}\"}}",
                             State.MonFeatures, State.TSSId)};
}

TSSReply handlePutTSSControl(const TSSRequest& r) {
    std::string tssId = r.queryValue("tss_id");
    std::string enable = r.queryValue("enable_monitoring");
    if (!tssId.empty() && !RE2::FullMatch(tssId, tssIdPattern()))
        return {400, "tss_id parameter not a valid monitoring id format"};
    if (!enable.empty() && !RE2::FullMatch(enable, featurePattern()))
        return {400, "enable_monitoring parameter is not in " + featureNameList()};
    auto d = monitoringDaemon();
    if ((!tssId.empty() || !enable.empty()) && !d) return notInitialized();

    if (!tssId.empty()) {
        std::string current;
        {
            SharedLock lock(StateLock);
            current = State.TSSId;
        }
        if (tssId != current) {
            logf("TSS tss_id changed from {} to {}", d->TSSId(), tssId);
            logf("Deprecation warning: changing the TSS ID is deprecated, it is no longer needed");
            {
                LockGuard lock(StateLock);
                State.TSSId = tssId;
            }
            saveState(opts.boot);
        }
        d->SetTSSId(tssId);
    }
    if (!enable.empty()) {
        std::string name = lower(enable);
        if (name == "true") name = "all";
        if (name == "false") name = "none";
        {
            LockGuard lock(StateLock);
            State.MonFeatures = name;
        }
        saveState(opts.boot);
        int level = monitoringLevel(name);
        d->Features = level;
        if (level != 0) {
            d->Start();
            setMonitoringTags(true);
        } else {
            d->Stop();
            setMonitoringTags(false);
        }
        logf("TSS monitoring_enable set to '{}'", name);
    }
    return {200, ""};
}

TSSReply handlePostTSSCollectd(const TSSRequest& r) {
    // The server cuts these bodies already; a copy is made only for a longer one.
    std::string cut;
    if (r.body.size() > MiB) cut = r.body.substr(0, MiB);
    const std::string& body = r.body.size() > MiB ? cut : r.body;
    if (!quorvex || quorvex->TSSHostname().empty()) return {400, "TSS Hostname not set."};
    const std::string_view v4 = "collectdv4";
    bool isV4 =
        r.uri.size() >= v4.size() && r.uri.compare(r.uri.size() - v4.size(), v4.size(), v4) == 0;
    std::string path =
        fmt::format("/push/acct/{}/{}", opts.account, isV4 ? "collectdv4" : "collectdv5");
    auto [status, answer] = postTSSCollectd(path, r.contentType, body);
    return {status, answer};
}

TSSReply handleGetTSSPlugins(const TSSRequest&) {
    nlohmann::json all = nlohmann::json::object();
    SharedLock lock(StateLock);
    for (const auto& [name, p] : State.TSSPlugins) all[name] = pluginJSON(p);
    return {200, all.dump()};
}

TSSReply handleGetTSSPlugin(const TSSRequest& r) {
    SharedLock lock(StateLock);
    auto it = State.TSSPlugins.find(r.name);
    if (it == State.TSSPlugins.end()) return {404, "Custom Monitoring Plugin not found: " + r.name};
    nlohmann::json one = {{r.name, pluginJSON(it->second)}};
    return {200, one.dump()};
}

TSSReply handlePutTSSPlugin(const TSSRequest& r) {
    auto d = monitoringDaemon();
    if (!d) return notInitialized();
    std::string exe = r.formValue("executable");
    if (exe.empty()) return {400, "Custom Monitoring Plugin parameter 'executable' not set."};
    if (auto err = osCheckScriptExecutable(exe))
        return {400, fmt::format("Provided executable path is not valid: {}: {}", exe, err)};
    TSSPluginConfig p{exe, r.formValues("arguments[]")};
    {
        LockGuard lock(StateLock);
        auto it = State.TSSPlugins.find(r.name);
        if (it != State.TSSPlugins.end() && it->second == p) return {200, ""};
        d->RemovePlugin(r.name);
        State.TSSPlugins[r.name] = p;
        d->AddPlugin(r.name, p.Executable, p.Arguments);
    }
    saveState(opts.boot);
    return {204, ""};
}

TSSReply handleDeleteTSSPlugin(const TSSRequest& r) {
    auto d = monitoringDaemon();
    if (!d) return notInitialized();
    {
        LockGuard lock(StateLock);
        auto it = State.TSSPlugins.find(r.name);
        if (it == State.TSSPlugins.end()) return {404, "Custom Monitoring Plugin not found."};
        State.TSSPlugins.erase(it);
        d->RemovePlugin(r.name);
    }
    saveState(opts.boot);
    return {204, ""};
}

}  // namespace ostrevo
