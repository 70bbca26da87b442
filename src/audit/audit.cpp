#include "audit/audit.h"

#include "base/log.h"
#include "base/verbs.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <vector>

namespace ostrevo {
audit::DaemonPtr ad;
audit::AuditEntryPtr logAuditEntry;
}  // namespace ostrevo

namespace ostrevo::audit {

using namespace std::chrono_literals;

const Error errorNoConn("no connection or self href not yet known");

namespace {

constexpr size_t detailLimit = 1048576;
constexpr size_t detailHead = 524288;
constexpr size_t detailTail = 524237;
constexpr std::string_view skipMarker = "\n\n!!! audit entry text skipped in Ostrevo10 !!!\n\n";
constexpr const char* formType = "application/x-www-form-urlencoded";

struct auditItem {
    std::string summary;  // empty: no change
    std::string detail;
};

qxclient::HTTPResult post(const qxclient::ClientPtr& c, const std::string& path,
                          const std::string& body) {
    try {
        return c->PostNolog(path, formType, body);
    } catch (const std::exception& ex) {
        return {nullptr, Error(ex.what())};
    }
}

}  // namespace

std::string cutSummary(const std::string& summary) {
    if (summary.size() < 250) return summary;
    return summary.substr(0, 118) + " [...cut...] " + summary.substr(summary.size() - 118);
}

void cutDetail(std::string& detail) {
    if (detail.size() <= detailLimit) return;
    std::string out;
    out.reserve(detailHead + skipMarker.size() + detailTail);
    out.append(detail, 0, detailHead);
    out.append(skipMarker);
    out.append(detail, detail.size() - detailTail, detailTail);
    detail = std::move(out);
}

// The one implementation of AuditEntry.
class auditEntry final : public AuditEntry, public std::enable_shared_from_this<auditEntry> {
  public:
    auditEntry(Daemon* d, uint64_t id) : id_(id), d_(d), q_(Daemon::auditEntryQueue) {}

    Error Close() override {
        {
            std::lock_guard lock(closedAtMutex_);
            closedAt_ = d_->now_();
        }
        if (Id() == 0) d_->giveUpUncreated();
        return {};
    }
    uint64_t Id() override { return id_.load(); }
    bool IsLog() override { return isLog_.load(); }
    void SetLog(bool isLog) override { isLog_.store(isLog); }
    void Tee(std::shared_ptr<WriteCloser> writer) override {
        std::lock_guard lock(teeMu_);
        tee_ = std::move(writer);
    }

    void UpdateSummary(const std::string& text) override {
        d_->unsent_.fetch_add(1);
        if (!q_.send(auditItem{text, {}})) {
            d_->unsent_.fetch_sub(1);
            closedNote(fmt::format(
                "attempting to update summary of closed audit entry {} with {}\n", Id(), text));
        }
    }

    void WriteString(std::string_view text) override {
        if (auto tee = teeWriter()) {
            if (tee->Write(text).err) {
                stderrWriter()->Write(fmt::format("Failed to tee.Write() audit entry {}\n", Id()));
            }
        }
        std::string clean;
        clean.reserve(text.size());
        for (char c : text) {
            if (c != '\r') clean += c;
        }
        d_->unsent_.fetch_add(1);
        if (!q_.send(auditItem{{}, clean})) {
            d_->unsent_.fetch_sub(1);
            closedNote(
                fmt::format("attempting to append to closed audit entry {}: {}\n", Id(), clean));
        }
    }

    Result<size_t> Write(std::string_view data) override {
        WriteString(data);
        return {data.size(), {}};
    }

    Time ClosedAt() {
        std::lock_guard lock(closedAtMutex_);
        return closedAt_;
    }

    // Takes what is queued right now into summary and detail. Only that much:
    // chasing a writer that keeps up would hold the request back for ever.
    void concatAuditEntryText(std::string& summary, std::string& detail) {
        for (size_t n = q_.size(); n > 0; --n) {
            auto item = q_.tryReceive();
            if (!item) break;
            ++taken_;
            detail += item->detail;
            if (!item->summary.empty()) summary = std::move(item->summary);
            cutDetail(detail);
        }
    }

    // The worker holds taken items until a request carried them (or they are dropped).
    void tookOne() { ++taken_; }
    void sentTaken() {
        d_->unsent_.fetch_sub(static_cast<int64_t>(taken_));
        taken_ = 0;
    }

    std::shared_ptr<WriteCloser> teeWriter() {
        std::lock_guard lock(teeMu_);
        return tee_;
    }

  private:
    friend class Daemon;

    // The log entry must not write its own troubles into the log.
    void closedNote(const std::string& message) {
        if (IsLog()) {
            d_->printf(message);
        } else {
            logLine(message);
        }
    }

    std::atomic<uint64_t> id_;
    Daemon* d_;
    std::atomic<bool> isLog_{false};
    Chan<auditItem> q_;
    std::mutex teeMu_;
    std::shared_ptr<WriteCloser> tee_;
    Time closedAt_{};
    std::mutex closedAtMutex_;
    std::atomic<bool> finalized_{false};
    std::atomic<bool> abandoned_{false};
    size_t taken_ = 0;  // worker only
};

Daemon::Daemon(NowFunc now, SleepFunc sleep, PrintFunc print)
    : auditEntryRate_(Duration(10s).count()),
      now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })),
      sleep_(sleep ? std::move(sleep)
                   : SleepFunc([](Duration d) { std::this_thread::sleep_for(d); })),
      print_(print ? std::move(print)
                   : PrintFunc([](std::string_view text) { stdoutWriter()->Write(text); })) {
    init();
}

DaemonPtr NewDaemon(NowFunc now, SleepFunc sleep, PrintFunc print) {
    return std::make_shared<Daemon>(std::move(now), std::move(sleep), std::move(print));
}

void Daemon::init() {
    cleanup_ = std::thread([this] { cleanupTask(); });
    for (size_t i = 0; i < slotPoolSize; ++i) auditEntrySlots_.trySend(Unit{});
    pacer_ = std::thread([this] { slotPacer(); });
}

Daemon::~Daemon() {
    stopping_.store(true);
    auditEntrySlots_.close();
    triggerCleanup_.close();
    {
        std::lock_guard lock(entriesMu_);
        for (auto& w : entries_) {
            if (auto e = w.lock()) e->q_.close();
        }
    }
    if (pacer_.joinable()) pacer_.join();
    if (cleanup_.joinable()) cleanup_.join();
    std::unique_lock lock(tasksMu_);
    tasksCv_.wait(lock, [&] { return tasks_ == 0; });
}

qxclient::ClientPtr Daemon::Client() {
    std::shared_lock lock(clientMutex_);
    return client_;
}

void Daemon::SetClient(qxclient::ClientPtr client) {
    std::unique_lock lock(clientMutex_);
    client_ = std::move(client);
}

std::string Daemon::SelfHref() {
    std::shared_lock lock(selfHrefMutex_);
    return selfHref_;
}

void Daemon::SetSelfHref(const std::string& href) {
    std::unique_lock lock(selfHrefMutex_);
    selfHref_ = href;
}

size_t Daemon::RegistrySize() {
    std::lock_guard lock(aeRegistryMutex_);
    return aeRegistry_.size();
}

bool Daemon::Registered(uint64_t id) {
    std::lock_guard lock(aeRegistryMutex_);
    return aeRegistry_.count(id) != 0;
}

void Daemon::AERegistryAdd(uint64_t id, AuditEntryPtr entry) {
    std::lock_guard lock(aeRegistryMutex_);
    aeRegistry_[id] = std::move(entry);
}

AuditEntryPtr Daemon::NewAuditEntry(const std::string& summary) {
    return NewAuditEntryWithId(0, summary);
}

AuditEntryPtr Daemon::NewAuditEntryWithId(uint64_t id, const std::string& summary) {
    if (id != 0) {
        AuditEntryPtr existing;
        {
            std::lock_guard lock(aeRegistryMutex_);
            if (auto it = aeRegistry_.find(id); it != aeRegistry_.end()) existing = it->second;
        }
        if (existing) {
            logf("Hooking into existing audit entry {}\n", id);
            existing->UpdateSummary(summary);
            return existing;
        }
    }
    auto e = std::make_shared<auditEntry>(this, id);
    e->UpdateSummary(summary);
    {
        std::lock_guard lock(entriesMu_);
        entries_.remove_if([](const std::weak_ptr<auditEntry>& w) { return w.expired(); });
        entries_.push_back(e);
    }
    if (id == 0) {
        std::lock_guard lock(uncreatedMu_);
        uncreated_.push_back(e);
    }
    spawn([this, e] { auditEntryWorker(e); });
    if (RegistrySize() > cleanupThreshold) triggerCleanup_.trySend(true);
    if (id == 0) giveUpUncreated();
    return e;
}

void Daemon::spawn(std::function<void()> fn) {
    {
        std::lock_guard lock(tasksMu_);
        ++tasks_;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // drop what the task holds before the daemon may go
        // Notified under the lock: the destructor cannot see the count reach
        // zero (and destroy the condition variable) before the notification is done.
        std::lock_guard lock(tasksMu_);
        --tasks_;
        tasksCv_.notify_all();
    }).detach();
}

void Daemon::sleep(Duration d) {
    if (!stopping_.load()) sleep_(d);
}

bool Daemon::takeSlot() {
    return auditEntrySlots_.receive().has_value() && !stopping_.load();
}

void Daemon::logLater(std::string message) {
    spawn([message = std::move(message)] { logLine(message); });
}

void Daemon::report(const auditEntry& e, const std::string& message) {
    if (e.isLog_.load()) {
        printf(message);
    } else {
        logLater(message);
    }
}

void Daemon::slotPacer() {
    while (!stopping_.load()) {
        if (!auditEntrySlots_.send(Unit{})) return;
        int32_t factor = std::max<int32_t>(1, auditAccelFactor_.load());
        sleep(AuditEntryRate() / factor);
    }
}

void Daemon::cleanupTask() {
    while (triggerCleanup_.receive()) {
        for (;;) {
            std::vector<AuditEntryPtr> snapshot;
            {
                std::lock_guard lock(aeRegistryMutex_);
                for (auto& [id, entry] : aeRegistry_) snapshot.push_back(entry);
            }
            std::shared_ptr<auditEntry> oldest;
            Time oldestAt{};
            for (auto& entry : snapshot) {
                auto e = std::dynamic_pointer_cast<auditEntry>(entry);
                if (!e) continue;
                Time at = e->ClosedAt();
                if (at == Time{}) continue;
                if (!oldest || at < oldestAt) {
                    oldest = e;
                    oldestAt = at;
                }
            }
            if (!oldest) break;
            finalize(oldest);
            if (RegistrySize() <= cleanupThreshold) break;
        }
    }
}

void Daemon::finalize(const std::shared_ptr<auditEntry>& e) {
    uint64_t id = e->Id();
    // Unregistered last: whoever finds the entry gone finds it wholly finished.
    auto unregister = [&] {
        std::lock_guard lock(aeRegistryMutex_);
        if (auto it = aeRegistry_.find(id); it != aeRegistry_.end() && it->second == e) {
            aeRegistry_.erase(it);
        }
    };
    if (e->finalized_.exchange(true)) {
        unregister();
        logLine(fmt::format("closing closed audit entry {}\n", id));
        return;
    }
    printf(fmt::format("AE: closed audit entry {}\n", id));
    if (auto tee = e->teeWriter()) tee->Close();
    e->q_.close();
    unregister();
}

// Keeps the text of entries that will never reach the platform bounded: once
// more than uncreatedLimit of them exist, the oldest closed ones are dropped.
void Daemon::giveUpUncreated() {
    std::vector<std::shared_ptr<auditEntry>> live;
    {
        std::lock_guard lock(uncreatedMu_);
        uncreated_.remove_if([](const std::weak_ptr<auditEntry>& w) {
            auto e = w.lock();
            return !e || e->Id() != 0;
        });
        if (uncreated_.size() <= uncreatedLimit) return;
        for (auto& w : uncreated_) {
            if (auto e = w.lock()) live.push_back(e);
        }
    }
    std::vector<std::pair<Time, std::shared_ptr<auditEntry>>> closed;
    for (auto& e : live) {
        Time at = e->ClosedAt();
        if (at != Time{}) closed.emplace_back(at, e);
    }
    std::stable_sort(closed.begin(), closed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t excess = live.size() - uncreatedLimit;
    for (size_t i = 0; i < excess && i < closed.size(); ++i) {
        auto& e = closed[i].second;
        if (e->abandoned_.exchange(true)) continue;
        e->q_.close();
        std::lock_guard lock(uncreatedMu_);
        uncreated_.remove_if([&](const std::weak_ptr<auditEntry>& w) { return w.lock() == e; });
    }
}

void Daemon::auditEntryWorker(const std::shared_ptr<auditEntry>& e) {
    std::string summary, detail;
    uint64_t offset = 0;

    auto giveUp = [&] {
        e->concatAuditEntryText(summary, detail);
        e->sentTaken();
        logLater(fmt::format("Audit entry {} could not be created; dropping {} bytes of its text\n",
                             quote(summary), detail.size()));
    };

    while (!Client() || SelfHref().empty()) {
        if (stopping_.load()) return;
        if (e->abandoned_.load()) return giveUp();
        sleep(1s);
        e->concatAuditEntryText(summary, detail);
    }

    if (e->Id() == 0) {
        pendingAudits_.fetch_add(1);
        Duration backOff = 1s;
        for (;;) {
            if (!takeSlot()) {
                pendingAudits_.fetch_sub(1);
                return;
            }
            if (e->abandoned_.load()) {
                pendingAudits_.fetch_sub(1);
                return giveUp();
            }
            e->concatAuditEntryText(summary, detail);
            Error err = createAuditEntry(*e, summary, detail);
            if (!err) break;
            if (err == errorNoConn) continue;
            report(*e, fmt::format("Error creating audit entry: {}\n", err));
            sleep(backOff);
            backOff = std::min<Duration>(backOff * 2, 300s);
        }
        e->sentTaken();
        pendingAudits_.fetch_sub(1);
        offset = detail.size();
        summary.clear();
        detail.clear();
    }

    AERegistryAdd(e->Id(), e);

    if (!summary.empty() || !detail.empty()) {
        auto [ok, next] = doAppend(*e, offset, std::move(summary), std::move(detail));
        if (!ok) return;
        offset = next;
    }
    while (auto item = e->q_.receive()) {
        e->tookOne();
        auto [ok, next] = doAppend(*e, offset, std::move(item->summary), std::move(item->detail));
        if (!ok) return;
        offset = next;
    }
}

std::pair<bool, uint64_t> Daemon::doAppend(auditEntry& e, uint64_t offset, std::string summary,
                                           std::string detail) {
    pendingAudits_.fetch_add(1);
    struct Done {
        std::atomic<int32_t>& n;
        ~Done() { n.fetch_sub(1); }
    } done{pendingAudits_};
    for (;;) {
        if (!takeSlot()) return {false, offset};
        e.concatAuditEntryText(summary, detail);
        Error err = appendAuditEntry(e, offset, summary, detail);
        if (!err) {
            e.sentTaken();
            break;
        }
        if (err == errorNoConn) continue;
        report(e, fmt::format("Error appending to audit entry: {}\n", err));
    }
    return {true, offset + detail.size()};
}

Error Daemon::createAuditEntry(auditEntry& e, const std::string& summary,
                               const std::string& detail) {
    auto c = Client();
    std::string href = SelfHref();
    if (!c || href.empty()) return errorNoConn;
    std::string body = "audit_entry[auditee_href]=" + href +
                       "&audit_entry[summary]=" + formEscape(cutSummary(summary)) +
                       "&notify=Notification";
    if (!detail.empty()) body += "&audit_entry[detail]=" + formEscape(detail);
    auto res = post(c, "/api/audit_entries", body);
    if (res.err) return res.err;
    if (res.resp->StatusCode != 201) return errorf("expected 201 got {}", res.resp->Status);
    static const RE2 aeHrefRE("audit_entries/(\\d+)");
    std::string location = res.resp->Header.Get("Location");
    std::string digits;
    uint64_t id = 0;
    if (!RE2::PartialMatch(location, aeHrefRE, &digits)) {
        return errorf("cannot parse href: {}", location);
    }
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || id == 0) {
        return errorf("cannot parse href: {}", location);
    }
    e.id_.store(id);
    AERegistryAdd(id, e.shared_from_this());
    printf(fmt::format("Audit entry created, id={}\n", id));
    return {};
}

Error Daemon::appendAuditEntry(auditEntry& e, uint64_t offset, const std::string& summary,
                               const std::string& detail) {
    auto c = Client();
    if (!c) return errorNoConn;
    std::string body = fmt::format("offset={}", offset);
    if (!summary.empty()) body += "&notify=Notification&summary=" + formEscape(cutSummary(summary));
    if (!detail.empty()) body += "&detail=" + formEscape(detail);
    auto res = post(c, fmt::format("/api/audit_entries/{}/append", e.Id()), body);
    if (res.err) return res.err;
    if (res.resp->StatusCode != 204) return errorf("expected 204 got {}", res.resp->Status);
    return {};
}

void Daemon::FlushAuditEntries() {
    if (flushStarted_.exchange(true)) {
        flushDone_.receive();
        return;
    }
    logLine("Flushing audit entries\n");
    auditAccelFactor_.store(100);
    while (auditEntrySlots_.trySend(Unit{})) {
    }
    Time start = now_();
    // Text still queued counts too, once it can be sent at all: an entry whose
    // worker has not yet taken it would otherwise be left behind by a flush that
    // finds nothing in flight.
    auto unsentSendable = [this] { return unsent_.load() != 0 && Client() && !SelfHref().empty(); };
    while (pendingAudits_.load() != 0 || unsentSendable()) {
        sleep(100ms);
        if (now_() - start >= 15s) {
            logf(
                "Audit entries were not all flushed in within {} seconds and some may have been "
                "lost.\n",
                15);
            break;
        }
    }
    auditAccelFactor_.store(1);
    flushDone_.close();
}

}  // namespace ostrevo::audit
