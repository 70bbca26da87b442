// A monitoring plugin: a user's program run through PowerShell that prints
// collectd PUTVAL lines, read line by line into a bounded queue.
#pragma once

#include "base/chan.h"
#include "base/error.h"
#include "base/misc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo::monitoring {

// One started plugin process (platform specific).
class PluginProcess {
  public:
    virtual ~PluginProcess() = default;
    virtual int pid() const = 0;
    // A polite kill first, a forced one with force; an error once the process is gone.
    virtual Error kill(bool force) = 0;
    // Hands the standard output to sink until the process ends, then reaps it.
    // A sink error stops the handing over (the output is still drained) and is
    // reported when the exit status is 0.
    virtual Error wait(const std::function<Result<size_t>(std::string_view)>& sink) = 0;
};

using PluginProcessPtr = std::shared_ptr<PluginProcess>;

// Starts program (from the search path) with args and exactly env; standard
// input and error are the null device.
Result<PluginProcessPtr> osStartPlugin(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env);

// The longest output line, its line end included; a longer one is dropped.
inline constexpr size_t maxPluginLine = 65536;
// Lines queued for the daemon; a fuller queue holds the plugin up.
inline constexpr size_t pluginQueueLines = 128;
// Invalid lines a run logs in full (cut to pluginShownLine bytes); later ones are
// only counted, and the count is logged once a cycle.
inline constexpr int pluginLoggedLines = 5;
inline constexpr size_t pluginShownLine = 256;
// Invalid output read per cycle before the plugin is held up until the next one:
// a plugin printing junk at full speed costs a bounded amount per cycle.
inline constexpr size_t pluginJunkPerCycle = 1 << 20;

class Plugin : public std::enable_shared_from_this<Plugin> {
  public:
    Plugin(std::string name, std::string path, std::vector<std::string> args, Duration interval,
           bool debug);

    // One life of the process on the calling task; ends with one value on exited.
    void run(const std::vector<std::string>& env);
    // The same on a task of its own.
    void start(std::vector<std::string> env);
    // The sink of the process's standard output.
    Result<size_t> Write(std::string_view data);
    // Requests the end of the current process and returns at once.
    void stop();
    // Kills the current process at once (agent shutdown).
    Error killProcess();
    // Once a cycle: logs how many invalid lines went unlogged since the last call
    // and lets a plugin held up by its invalid output go on.
    void newCycle();
    // True while the output reader waits for newCycle.
    bool heldUp();

    PluginProcessPtr command() const;
    bool isStopping() const { return stopping.load() == 1; }
    void setStopping(bool on) { stopping.store(on ? 1 : 0); }
    // Waits (real time, bounded) until no run of this plugin is in progress.
    bool waitIdle(std::chrono::milliseconds timeout);
    // Runs (and stop sequences) in progress.
    int activeRuns() {
        std::lock_guard lock(runsMu);
        return runs;
    }
    // The last start or wait error; cleared by the call.
    Error takeErr();

    // The program and arguments a run launches.
    std::vector<std::string> commandLine() const;

    const std::string& Name() const { return name; }
    const std::string& Path() const { return path; }
    const std::vector<std::string>& Args() const { return args; }
    Duration Interval() const { return interval; }
    bool Debug() const { return debug; }

    // One value (1) per ended run; the daemon tests it without waiting.
    Chan<int> exited{1};
    Chan<std::string> output{pluginQueueLines};

  private:
    void runCounted(const std::vector<std::string>& env);
    void stopSequence(PluginProcessPtr proc);
    void handleLine(std::string_view line, size_t length);
    // length: the line's bytes with its line end.
    void invalidLine(std::string_view line, size_t length, bool tooLong);
    // Adds the chunk's invalid output to the cycle's and waits while that is over
    // the budget.
    void countJunk();
    // Nobody takes the output any more: a Write held up by the queue or the junk
    // budget lets go.
    void closeOutput();

    std::string buffer;
    bool buffered = false;
    bool skipping = false;  // in a line over the limit
    // Touched by the output reader only.
    int loggedThisRun = 0;
    size_t chunkUnlogged = 0;
    size_t chunkJunk = 0;
    std::mutex junkMu;
    std::condition_variable junkCv;
    size_t unlogged = 0;  // since the last newCycle
    size_t junk = 0;      // bytes since the last newCycle
    bool held = false;
    bool outputClosed = false;
    const std::string name;
    std::atomic<int> stopping{0};
    const std::string path;
    const std::vector<std::string> args;
    mutable std::mutex cmdMu;
    PluginProcessPtr cmd;
    std::mutex errMu;
    Error err;
    std::mutex runsMu;
    std::condition_variable runsCv;
    int runs = 0;
    const Duration interval;
    const bool debug;
};

using PluginPtr = std::shared_ptr<Plugin>;

PluginPtr NewPlugin(const std::string& name, const std::string& path,
                    const std::vector<std::string>& args, Duration interval, bool debug);

}  // namespace ostrevo::monitoring
