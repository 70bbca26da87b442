// The monitoring daemon: every interval it asks its collectors for samples,
// adds what the plugins printed, and posts it all as collectd text.
#pragma once

#include "base/misc.h"
#include "base/task.h"
#include "monitoring/plugin.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrevo::monitoring {

// One sample.
struct Measurement {
    std::string Metric;  // e.g. cpu-0/cpu-idle, without the host part
    Time Ts;
    std::vector<double> Values;
};

class Collector {
  public:
    virtual ~Collector() = default;
    // Never fails towards the daemon: logs its own errors and returns nothing.
    virtual std::vector<Measurement> Collect(int features) = 0;
};

using CollectorPtr = std::shared_ptr<Collector>;

// Posts one body: (path, content type, body) -> (status, response body).
using PostFunc = std::function<std::pair<int, std::string>(
    const std::string& path, const std::string& contentType, const std::string& body)>;

// The collectd text line of one sample; empty when it has no values.
std::string putvalLine(const std::string& tssId, const Measurement& m, Duration interval);

class Daemon {
  public:
    Daemon(Duration interval, std::string qxAccount, std::string tssId, PostFunc post,
           std::map<std::string, std::string> baseEnv, std::vector<CollectorPtr> collectors);
    // Ends a running loop and waits for it (tests; the agent keeps its daemon).
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    std::atomic<int> Features{0};

    void Start();
    bool Enabled() const { return enabled.load() == 1; }
    void Stop();
    // For agent shutdown: kills every started plugin process and empties the table.
    void Shutdown();
    void AddPlugin(const std::string& name, const std::string& path,
                   const std::vector<std::string>& args);
    void RemovePlugin(const std::string& name);
    // Appends a collector; the loop picks it up at its next cycle.
    void AddCollector(CollectorPtr c);

    std::string CollectData(int features);
    // Also reports each plugin's unlogged invalid lines and renews its junk budget.
    std::string CollectPluginsData();

    std::string TSSId() const;
    void SetTSSId(const std::string& id);

    // The plugin of that name, null if absent (tests and diagnostics).
    PluginPtr plugin(const std::string& name);
    // Whether a cycle loop is alive, possibly sleeping out its last interval.
    bool loopAlive();
    // Waits for the loop's thread to end, when there is one.
    void joinLoop();

  private:
    void loop();
    void restartExitedPlugins();
    std::vector<std::string> pluginEnv() const;
    void startPlugin(const PluginPtr& p);

    std::atomic<int> enabled{0};
    const Duration interval;
    const std::string qxAccount;
    mutable std::mutex idMu;
    std::string tssId;
    const PostFunc postTSSCollectd;
    const std::map<std::string, std::string> baseEnv;
    std::mutex collectorsMu;
    std::vector<CollectorPtr> collectors;
    std::mutex pluginsMutex;
    // Under pluginsMutex: the loop has started the plugins, so one added now starts itself;
    // before that the loop's own start takes it (never both).
    bool pluginsStarted = false;
    std::map<std::string, PluginPtr> plugins;

    // Start and the loop's ending step take it, so at most one loop is alive
    // and a new loop never starts plugins the old one is still stopping.
    std::mutex loopMu;
    bool alive = false;
    Task loopThread;
};

}  // namespace ostrevo::monitoring
