#include "monitoring/mon.h"
#include "base/os.h"

#include "base/log.h"
#include "base/verbs.h"

#include <fmt/format.h>

#include <chrono>

namespace ostrevo::monitoring {

namespace {

// Truncates toward zero: 2.9 s gives 2, and an interval below one second gives 0.
long long wholeSeconds(Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

long long unixSeconds(Time t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// A value of 5 for memory/memory-free on host h at a 10 s interval gives "PUTVAL
// h/memory/memory-free interval=10 1700000000:5". Further values follow, each after its own colon.
std::string putvalLine(const std::string& tssId, const Measurement& m, Duration interval) {
    if (m.Values.empty()) return "";
    std::string line = fmt::format("PUTVAL {}/{} interval={} {}", tssId, m.Metric,
                                   wholeSeconds(interval), unixSeconds(m.Ts));
    for (double v : m.Values) {
        line += ':';
        line += shortestG(v);
    }
    line += '\n';
    return line;
}

Daemon::Daemon(Duration interval, std::string qxAccount, std::string tssId, PostFunc post,
               std::map<std::string, std::string> baseEnv, std::vector<CollectorPtr> collectors)
    : interval(interval),
      qxAccount(std::move(qxAccount)),
      tssId(std::move(tssId)),
      postTSSCollectd(std::move(post)),
      baseEnv(std::move(baseEnv)),
      collectors(std::move(collectors)) {}

Daemon::~Daemon() {
    enabled.store(0);
    joinLoop();
}

void Daemon::joinLoop() {
    Task t;
    {
        std::lock_guard lock(loopMu);
        t = std::move(loopThread);
    }
    t.join();
}

std::string Daemon::TSSId() const {
    std::lock_guard lock(idMu);
    return tssId;
}

void Daemon::SetTSSId(const std::string& id) {
    std::lock_guard lock(idMu);
    tssId = id;
}

void Daemon::AddCollector(CollectorPtr c) {
    std::lock_guard lock(collectorsMu);
    collectors.push_back(std::move(c));
}

PluginPtr Daemon::plugin(const std::string& name) {
    std::lock_guard lock(pluginsMutex);
    auto it = plugins.find(name);
    return it == plugins.end() ? nullptr : it->second;
}

bool Daemon::loopAlive() {
    std::lock_guard lock(loopMu);
    return alive;
}

void Daemon::Start() {
    std::lock_guard lock(loopMu);
    if (enabled.load() == 1 || Features.load() == 0) return;
    enabled.store(1);
    // A loop that has not yet noticed a Stop simply goes on: it reads enabled
    // again under loopMu before it ends, so there is never a second one.
    if (alive) return;
    if (loopThread.joinable()) loopThread.join();  // past its last step already
    alive = true;
    loopThread = Task("monitoring", [this] { loop(); });
}

void Daemon::Stop() {
    enabled.store(0);
}

void Daemon::Shutdown() {
    enabled.store(0);
    std::lock_guard lock(pluginsMutex);
    // Every plugin, also one whose run has no process yet: it is marked stopping
    // and that run ends its process as soon as it has one.
    for (auto& [name, p] : plugins)
        if (auto err = p->killProcess()) logf("Error killing plugin {}: {}", name, err);
    plugins.clear();
}

void Daemon::AddPlugin(const std::string& name, const std::string& path,
                       const std::vector<std::string>& args) {
    std::lock_guard lock(pluginsMutex);
    auto p = NewPlugin(name, path, args, interval, false);
    plugins[name] = p;
    if (Enabled() && pluginsStarted) startPlugin(p);
    logf("New plugin has been added: {}", name);
}

void Daemon::RemovePlugin(const std::string& name) {
    std::lock_guard lock(pluginsMutex);
    if (auto it = plugins.find(name); it != plugins.end()) {
        // stop() returns at once; its detached thread holds its own reference, so the plugin
        // outlives the erase below.
        it->second->stop();
        plugins.erase(it);
    }
    logf("Plugin has been removed: {}", name);
}

std::vector<std::string> Daemon::pluginEnv() const {
    std::vector<std::string> env;
    env.reserve(baseEnv.size() + 2);
    for (const auto& [k, v] : baseEnv) env.push_back(k + "=" + v);
    // Read at each start, so a changed id reaches a running plugin only when it is next started.
    env.push_back("COLLECTD_HOSTNAME=" + TSSId());
    env.push_back(fmt::format("COLLECTD_INTERVAL={}", wholeSeconds(interval)));
    return env;
}

// Called with pluginsMutex held.
void Daemon::startPlugin(const PluginPtr& p) {
    p->start(pluginEnv());
}

std::string Daemon::CollectData(int features) {
    std::vector<CollectorPtr> walk;
    {
        // Collectors run on a copy, so a slow one does not block AddCollector.
        std::lock_guard lock(collectorsMu);
        walk = collectors;
    }
    std::string id = TSSId();
    std::string out;
    for (const auto& c : walk)
        for (const auto& m : c->Collect(features)) out += putvalLine(id, m, interval);
    return out;
}

std::string Daemon::CollectPluginsData() {
    std::string out;
    std::lock_guard lock(pluginsMutex);
    for (auto& [_, p] : plugins) {
        while (auto line = p->output.tryReceive()) out += *line;
        p->newCycle();
    }
    return out;
}

void Daemon::restartExitedPlugins() {
    std::lock_guard lock(pluginsMutex);
    for (auto& [name, p] : plugins) {
        // Receiving consumes the exit signal, so one exit causes one restart. A failed start
        // signals too and is therefore tried again once per cycle.
        if (!p->exited.tryReceive()) continue;
        if (auto err = p->takeErr())
            logf("Plugin {} has unexpectedly exited: {}, re-running", name, err);
        else
            logf("Plugin {} has unexpectedly exited, re-running", name);
        startPlugin(p);
    }
}

void Daemon::loop() {
    auto st = taskStopToken();
    Time start = timeNow();
    int level = Features.load();
    {
        std::vector<std::string> names;
        std::lock_guard lock(pluginsMutex);
        for (auto& [name, p] : plugins) {
            startPlugin(p);
            names.push_back(name);
        }
        pluginsStarted = true;
        logf("Starting monitoring loop with features={} and plugins: {}", level,
             fmt::join(names, ", "));
    }
    for (;;) {
        int now = Features.load();
        if (now != level) {
            logf("Monitoring features changed to {}", now);
            level = now;
        }
        bool stopped = st.stop_requested();
        if (stopped || !Enabled() || level == 0) {
            std::lock_guard lock(loopMu);
            // A Start since the check above wants this loop to go on.
            if (!stopped && Enabled() && Features.load() != 0) continue;
            logf("Stopping monitoring loop");
            enabled.store(0);
            {
                std::lock_guard plock(pluginsMutex);
                pluginsStarted = false;
                for (auto& [name, p] : plugins) {
                    p->stop();
                    p = NewPlugin(name, p->Path(), p->Args(), p->Interval(), p->Debug());
                }
            }
            alive = false;
            return;
        }
        std::string body = CollectData(level) + CollectPluginsData();
        if (!body.empty())
            postTSSCollectd(fmt::format("/push/acct/{}/collectdv5", qxAccount), "text/plain", body);
        restartExitedPlugins();
        Duration elapsed = timeNow() - start;
        Duration into = elapsed % interval;
        if (into < Duration::zero()) into += interval;  // a clock that stepped back
        (void)sleepFor(interval - into, st);
    }
}

}  // namespace ostrevo::monitoring
