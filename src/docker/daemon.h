// The Docker watcher: mirrors the engine's images and running containers into
// the instance's "qx_docker:" tags and follows the engine's events. It is also
// the container collector of monitoring.
#pragma once

#include "base/task.h"
#include "docker/engine.h"
#include "monitoring/mon.h"
#include "tag/tagger.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrevo::docker {

inline constexpr const char* tagNamespace = "qx_docker:";

// The part of an id after its first ":" (the digest algorithm dropped), else the id.
std::string idKey(const std::string& id);
// ["a","b"] without blanks, with <, > and & written as \u003c, \u003e, \u0026.
std::string htmlEscapedArray(const std::vector<std::string>& items);
std::string imagePrefix(const std::string& id);
std::string containerPrefix(const std::string& id);
std::string hostTag(const EngineInfo& info);
// "[]" when names is empty or starts with "<none>:<none>".
std::string imageTag(const std::string& id, const std::vector<std::string>& names);
std::string containerTag(const ContainerDetails& c);

// Read and write counters of one disk.
struct readWrite {
    uint64_t Read = 0;
    uint64_t Write = 0;
};

class Daemon : public monitoring::Collector {
  public:
    Daemon(std::string host, EnginePtr engine, tag::CollectionPtr tags);
    ~Daemon() override;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    std::atomic<bool> Debug{false};
    const std::string Host;
    // Root-filesystem prefix of the host files; set-ups change it while monitoring reads.
    void SetRootDir(const std::string& dir);
    std::string RootDir() const;

    int Features() const { return features.load(); }
    void SetFeatures(int level) { features.store(level); }
    bool IsRunning() const { return running.load() == 1; }
    bool Enabled() const { return enabled.load() == 1; }

    void Start();
    // Ends the event subscriptions; the loop removes the tags and ends within a second.
    void Stop();
    // Stop, and wait for the loop to end (tests and shutdown).
    void StopAndWait();

    void resync();
    // Container starts and deaths are merged per container and second, image events per
    // image: the first is handled at once, later ones in the same second wait for the
    // loop's next turn, and only the last of them is handled then.
    void handleEvent(const Event& ev);

    std::vector<monitoring::Measurement> Collect(int features) override;

    // The disk name of a device number, read from the host files once.
    std::optional<std::string> diskName(int64_t major, int64_t minor);

  private:
    void loop(const std::stop_token& st);
    void resyncLocked();
    void react(const Event& ev);
    void handlePending();
    void imageUpdate(const std::string& label, const Event& ev);
    // True when the collection is known to carry tag already (or, for unset, no tag
    // with the prefix): the request would change nothing.
    bool knownSet(const std::string& tag) const;
    bool knownUnset(const std::string& prefix) const;
    std::optional<std::string> hostTagNow();
    void tagSet(const std::string& label, const std::string& tag);
    void tagUnset(const std::string& label, const std::string& prefix);
    void tagReplace(const std::string& label, const std::string& prefix,
                    const std::vector<std::string>& tags);
    void log(const std::string& text) const;
    void debug(const std::string& text) const;
    void buildDeviceNames();

    std::atomic<int> features{0};
    std::atomic<int> enabled{0};
    std::atomic<int> running{0};
    EnginePtr engine;
    tag::CollectionPtr tags;
    std::mutex mu;
    Task loopThread;
    // Under mu: the latest event per container ("c-" and its key) or image ("i-" and the
    // event's id) not yet handled, and the second each was last handled in.
    std::map<std::string, Event> pending;
    std::map<std::string, int64_t> handledSecond;
    std::optional<std::map<int64_t, std::string>> deviceNames;
    mutable std::mutex rootMu;
    std::string rootDir;
};

using DaemonPtr = std::shared_ptr<Daemon>;

// Connects to the engine: null (after a log line) when the client cannot be made
// or the engine does not answer.
DaemonPtr NewDaemon(const std::string& host, tag::CollectionPtr tags);

// The container statistics document, as far as it is read.
struct ContainerStats {
    std::string Read;  // read time
    struct Net {
        uint64_t RxBytes = 0, RxPackets = 0, RxErrors = 0, RxDropped = 0;
        uint64_t TxBytes = 0, TxPackets = 0, TxErrors = 0, TxDropped = 0;
    } Network;
    uint64_t TotalUsage = 0, UsageInUsermode = 0, UsageInKernelmode = 0;
    uint64_t MemUsage = 0, TotalRss = 0, TotalPgfault = 0, TotalPgmajfault = 0;
    struct BlkioEntry {
        int64_t Major = 0, Minor = 0;
        std::string Op;
        uint64_t Value = 0;
    };
    std::vector<BlkioEntry> IoServiceBytes, IoServiced;
};

Result<ContainerStats> decodeStats(std::string_view body);
// Parses the engine's read time (RFC 3339 with fractions); the clock's now when unreadable.
Time statsTime(const std::string& read);

}  // namespace ostrevo::docker
