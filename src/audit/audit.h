// Audit entries: text the agent produces (run output, its own log) streamed
// into platform audit entries. Writers never fail and never talk to the
// platform; one worker per entry does, paced by an agent-wide slot pool.
#pragma once

#include "base/chan.h"
#include "base/error.h"
#include "base/misc.h"
#include "base/streams.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "qxclient/client.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrevo::audit {

// "no connection or self href not yet known"
extern const Error errorNoConn;

class Daemon;

// A non-failing writer into one platform audit entry.
class AuditEntry : public WriteCloser {
  public:
    // Marks the entry closed; it stays usable until the clean-up finalizes it.
    Error Close() override = 0;
    // The platform id; 0 while the entry does not exist there yet.
    virtual uint64_t Id() = 0;
    virtual bool IsLog() = 0;
    template <typename... Args>
    void Printf(fmt::format_string<Args...> format, Args&&... args) {
        WriteString(fmt::format(format, std::forward<Args>(args)...));
    }
    // The log entry reports its own failures on standard output, not in the log.
    virtual void SetLog(bool isLog) = 0;
    // Every text written goes to the tee first, unchanged (carriage returns kept).
    virtual void Tee(std::shared_ptr<WriteCloser> writer) = 0;
    virtual void UpdateSummary(const std::string& text) = 0;
    // Always reports the full length and no error.
    Result<size_t> Write(std::string_view data) override = 0;
    virtual void WriteString(std::string_view text) = 0;
};

using AuditEntryPtr = std::shared_ptr<AuditEntry>;

// Replaceable clock, sleep and standard-output printer of one daemon.
using NowFunc = std::function<Time()>;
using SleepFunc = std::function<void(Duration)>;
using PrintFunc = std::function<void(std::string_view)>;

class auditEntry;
class detailText;

class Daemon {
  public:
    static constexpr size_t auditEntryQueue = 500;
    static constexpr size_t cleanupThreshold = 100;
    static constexpr size_t slotPoolSize = 10;
    // Closed entries that never got a platform id are given up above this count.
    static constexpr size_t uncreatedLimit = 100;

    Daemon(NowFunc now, SleepFunc sleep, PrintFunc print);
    // Only tests end a daemon: queues and the slot pool are closed, tasks joined.
    // The injected sleep must return promptly by then.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    qxclient::ClientPtr Client();
    void SetClient(qxclient::ClientPtr client);
    std::string SelfHref();
    void SetSelfHref(const std::string& href);

    AuditEntryPtr NewAuditEntry(const std::string& summary);
    // Hooks into a registered entry, else starts one that appends to an entry
    // the platform already has (a non-zero id) or creates one (id 0).
    AuditEntryPtr NewAuditEntryWithId(uint64_t id, const std::string& summary);
    void AERegistryAdd(uint64_t id, AuditEntryPtr entry);
    // Pushes out pending text for at most 15 s; runs once, later calls wait for it.
    void FlushAuditEntries();

    // Keeps the text of entries started from now on in files under dir (created
    // owner-only), so that it survives the process; spool files found there are
    // left for RecoverSpools. Set before the first entry.
    Error SetSpoolDir(const std::string& dir);
    // Sends what an earlier run left undelivered in its spool files, each to its
    // entry followed by restartLine; damaged files are set aside with a log line.
    void RecoverSpools();
    static constexpr std::string_view restartLine =
        "*QX> Ostrevo restarted; the text above was written before the restart\n";

    // The interval at which the slot pool gains one slot (10 s by default).
    Duration AuditEntryRate() const { return Duration(auditEntryRate_.load()); }
    void SetAuditEntryRate(Duration d) { auditEntryRate_.store(d.count()); }

    size_t RegistrySize();
    bool Registered(uint64_t id);
    int32_t PendingAudits() const { return pendingAudits_.load(); }
    // Tasks of the daemon's own running now (entry workers, reports, a
    // clean-up); the pacer not counted.
    int RunningTasks();
    // Waits until none of the daemon's tasks runs (each one joined); false on timeout.
    bool WaitTasksEnded(Duration timeout);

  private:
    friend class auditEntry;

    void init();
    std::shared_ptr<auditEntry> startEntry(uint64_t id, uint64_t offset,
                                           const std::string& summary);
    std::string spoolDir();
    void recoverSpool(const std::string& path);
    void slotPacer(const std::stop_token& st);
    void offerCleanup();
    void cleanupTask();
    void finalize(const std::shared_ptr<auditEntry>& e);
    void auditEntryWorker(const std::shared_ptr<auditEntry>& e);
    void appendQueued(const std::shared_ptr<auditEntry>& e);
    void resumeWorker(const std::shared_ptr<auditEntry>& e);
    Error createAuditEntry(auditEntry& e, const std::string& summary, const detailText& detail);
    Error appendAuditEntry(auditEntry& e, uint64_t offset, const std::string& summary,
                           const detailText& detail);
    // Returns the new offset; false in first when the daemon is ending.
    std::pair<bool, uint64_t> doAppend(auditEntry& e, uint64_t offset, std::string summary,
                                       detailText detail);
    bool takeSlot();
    void report(const auditEntry& e, const std::string& message);
    void logLater(std::string message);
    void spawn(const char* name, std::function<void()> fn);
    void sleep(Duration d);
    void printf(std::string_view text) { print_(text); }
    void giveUpUncreated();
    void releaseAfterLarge(uint64_t sent, bool burstOver);

    std::atomic<Duration::rep> auditEntryRate_;
    SharedMutex clientMutex_;
    qxclient::ClientPtr client_ GUARDED_BY(clientMutex_);
    SharedMutex selfHrefMutex_;
    std::string selfHref_ GUARDED_BY(selfHrefMutex_);
    std::atomic<int32_t> pendingAudits_{0};
    // Items queued in entries and not yet carried by a request.
    std::atomic<int64_t> unsent_{0};
    std::atomic<int32_t> auditAccelFactor_{1};
    std::atomic<bool> cleaning_{false};
    Mutex aeRegistryMutex_;
    std::map<uint64_t, AuditEntryPtr> aeRegistry_ GUARDED_BY(aeRegistryMutex_);
    Chan<Unit> auditEntrySlots_{slotPoolSize};
    std::atomic<bool> flushStarted_{false};
    Chan<Unit> flushDone_{0};
    NowFunc now_;
    SleepFunc sleep_;
    PrintFunc print_;

    // Entries still without a platform id, oldest first.
    Mutex uncreatedMu_;
    std::list<std::weak_ptr<auditEntry>> uncreated_ GUARDED_BY(uncreatedMu_);
    // Every entry started, so that ending the daemon can close them.
    Mutex entriesMu_;
    std::list<std::weak_ptr<auditEntry>> entries_ GUARDED_BY(entriesMu_);

    Mutex spoolMu_;
    std::string spoolDir_ GUARDED_BY(spoolMu_);
    std::vector<std::string> leftover_ GUARDED_BY(spoolMu_);

    Mutex releaseMu_;
    Time lastRelease_ GUARDED_BY(releaseMu_){};

    std::atomic<bool> stopping_{false};
    TaskGroup tasks_{"audit"};
    Task pacer_;
};

using DaemonPtr = std::shared_ptr<Daemon>;

// Each function passed empty means the real one (clock, sleep, standard output).
DaemonPtr NewDaemon(NowFunc now = nullptr, SleepFunc sleep = nullptr, PrintFunc print = nullptr);

// The summary as sent: 250 bytes or more keep 118 at each end around " [...cut...] ".
std::string cutSummary(const std::string& summary);
// The detail as sent: above 1 MiB the middle is replaced by a marker.
void cutDetail(std::string& detail);

}  // namespace ostrevo::audit

namespace ostrevo {
// The process-wide audit daemon and the entry that carries the process log
// (none in self-check mode). Set once during start-up.
extern audit::DaemonPtr ad;
extern audit::AuditEntryPtr logAuditEntry;
}  // namespace ostrevo
