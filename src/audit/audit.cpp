#include "audit/audit.h"

#include "audit/spool.h"

#include "base/log.h"
#include "base/os.h"
#include "base/verbs.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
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

net::HTTPResult post(const qxclient::ClientPtr& c, const std::string& path,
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

// Text on its way into one request. Only the part a request can carry is
// kept: once more than 1 MiB has gathered, the first detailHead bytes and at
// least the last detailTail, so that however much arrives the memory stays
// bounded and view() gives what cutDetail() would make of the whole.
class detailText {
  public:
    bool empty() const { return buf_.empty(); }

    void append(std::string_view s) {
        if (!skipped_) {
            if (buf_.size() + s.size() <= detailLimit + slack) {
                buf_.append(s);
                return;
            }
            // More than a request carries: keep the head, drop the middle.
            if (buf_.size() < detailHead) {
                size_t k = detailHead - buf_.size();
                buf_.append(s.substr(0, k));
                s.remove_prefix(k);
            }
            skipped_ = true;
        }
        if (s.size() >= detailTail) {
            buf_.resize(detailHead);
            buf_.append(s.substr(s.size() - detailTail));
            return;
        }
        buf_.append(s);
        size_t tail = buf_.size() - detailHead;
        if (tail > detailTail + slack) buf_.erase(detailHead, tail - detailTail);
    }

    // Appends text that followed this one, cut or not.
    void append(detailText&& later) {
        if (!later.skipped_) {
            if (buf_.empty() && !skipped_) {
                buf_ = std::move(later.buf_);
            } else {
                append(std::string_view(later.buf_));
            }
            return;
        }
        // Its head fills ours, then its tail (at least detailTail long) is ours.
        append(std::string_view(later.buf_).substr(0, detailHead));
        buf_.resize(detailHead);
        skipped_ = true;
        append(std::string_view(later.buf_).substr(detailHead));
    }

    // Appends the form-escaped text a request carries, without a cut copy of it first.
    void escapeInto(std::string& body) const {
        if (!skipped_ && buf_.size() <= detailLimit) return formEscapeAppend(body, buf_);
        std::string_view tail = std::string_view(buf_).substr(detailHead);
        formEscapeAppend(body, std::string_view(buf_).substr(0, detailHead));
        formEscapeAppend(body, skipMarker);
        formEscapeAppend(body, tail.substr(tail.size() - detailTail));
    }

    // The bytes of a request carrying it.
    size_t sentSize() const {
        if (!skipped_ && buf_.size() <= detailLimit) return buf_.size();
        return detailHead + skipMarker.size() + detailTail;
    }

    // Bytes held, up to about 1.5 MiB.
    size_t held() const { return buf_.size(); }

  private:
    // Room to grow before the middle is dropped again, so that bytes are
    // moved about once each rather than once per piece.
    static constexpr size_t slack = 512 * 1024;

    std::string buf_;
    bool skipped_ = false;
};

struct auditItem {
    std::string summary;  // empty: no change
    detailText detail;    // without a spool; with one the text waits in its file
    uint64_t end = 0;     // the spool's stream position after this item's text
};

// An entry's queue. Text joins the item at the back, so a writer never waits
// for the pacing however small its pieces; a summary opens an item of its
// own, and at most capacity items wait. Once the entry exists on the platform
// its worker rests (ends) when nothing is queued; the next push tells its
// writer to start one again, so an idle entry holds no thread.
class auditQueue {
  public:
    auditQueue(size_t capacity, std::atomic<int64_t>& unsent, std::shared_ptr<entrySpool> spool)
        : cap_(capacity), unsent_(unsent), spool_(std::move(spool)) {}

    // False once the queue is closed. wake is set when the worker rests and
    // must be started again.
    bool pushSummary(std::string summary, bool& wake) {
        std::unique_lock lock(mu_);
        if (!closed_ && items_.size() >= cap_) {
            ++senders_;
            room_.wait(lock, [&] { return closed_ || items_.size() < cap_; });
            --senders_;
        }
        if (closed_) return false;
        uint64_t end = 0;
        if (spool_) spool_->add('S', summary, end);
        items_.push_back(auditItem{std::move(summary), {}, end});
        unsent_.fetch_add(1);
        pushed(wake);
        return true;
    }

    bool pushText(std::string_view text, bool& wake) {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        if (items_.empty()) {
            items_.emplace_back();
            unsent_.fetch_add(1);
        }
        // Without a spool, or once its file fails, the text waits here, cut as a
        // request would cut it.
        uint64_t end;
        if (spool_ && spool_->add('D', text, end)) {
            items_.back().end = end;
        } else {
            items_.back().detail.append(text);
        }
        pushed(wake);
        return true;
    }

    // The next item; none when the queue is empty, and then the worker rests
    // until a push wakes it (or for good once the queue is closed).
    std::optional<auditItem> receiveOrRest() {
        std::lock_guard lock(mu_);
        if (items_.empty()) {
            resting_ = !closed_;
            return std::nullopt;
        }
        auditItem item = std::move(items_.front());
        items_.pop_front();
        if (senders_ > 0) room_.notify_all();
        return item;
    }

    // A start of the worker failed: the next push tries again.
    void restAgain() {
        std::lock_guard lock(mu_);
        if (!closed_) resting_ = true;
    }

    // Takes every item queued right now into summary and detail without
    // waiting; returns how many it took.
    // Spooled text comes before the item's own: spooled(to, detail) reads the
    // spool up to stream position to.
    size_t drain(std::string& summary, detailText& detail, uint64_t& end,
                 const std::function<void(uint64_t, detailText&)>& spooled) {
        std::deque<auditItem> taken;
        {
            std::lock_guard lock(mu_);
            taken.swap(items_);
            if (senders_ > 0) room_.notify_all();
        }
        for (auto& item : taken) {
            if (!item.summary.empty()) summary = std::move(item.summary);
            if (item.end > end) {
                end = item.end;
                spooled(end, detail);
            }
            detail.append(std::move(item.detail));
        }
        return taken.size();
    }

    bool empty() {
        std::lock_guard lock(mu_);
        return items_.empty();
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        room_.notify_all();
    }

  private:
    void pushed(bool& wake) {
        if (resting_) {
            resting_ = false;
            wake = true;
        }
    }

    std::mutex mu_;
    std::condition_variable room_;
    std::deque<auditItem> items_;
    size_t cap_;
    std::atomic<int64_t>& unsent_;
    std::shared_ptr<entrySpool> spool_;
    int senders_ = 0;
    bool closed_ = false;
    bool resting_ = false;
};

// The one implementation of AuditEntry.
class auditEntry final : public AuditEntry, public std::enable_shared_from_this<auditEntry> {
  public:
    auditEntry(Daemon* d, uint64_t id, uint64_t offset, std::shared_ptr<entrySpool> spool)
        : id_(id),
          d_(d),
          q_(Daemon::auditEntryQueue, d->unsent_, spool),
          spool_(std::move(spool)),
          offset_(offset) {}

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
        bool wake = false;
        if (!q_.pushSummary(text, wake)) {
            closedNote(fmt::format(
                "attempting to update summary of closed audit entry {} with {}\n", Id(), text));
        }
        if (wake) d_->resumeWorker(shared_from_this());
    }

    void WriteString(std::string_view text) override {
        if (auto tee = teeWriter()) {
            if (tee->Write(text).err) {
                (void)stderrWriter()->Write(
                    fmt::format("Failed to tee.Write() audit entry {}\n", Id()));
            }
        }
        std::string clean;
        std::string_view queued = text;
        if (std::memchr(text.data(), '\r', text.size()) != nullptr) {
            clean.reserve(text.size());
            while (!text.empty()) {
                const void* cr = std::memchr(text.data(), '\r', text.size());
                size_t len = cr ? static_cast<size_t>(static_cast<const char*>(cr) - text.data())
                                : text.size();
                clean.append(text.data(), len);
                text.remove_prefix(cr ? len + 1 : len);
            }
            queued = clean;
        }
        bool wake = false;
        if (!q_.pushText(queued, wake)) {
            closedNote(
                fmt::format("attempting to append to closed audit entry {}: {}\n", Id(), queued));
        }
        if (wake) d_->resumeWorker(shared_from_this());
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
    void concatAuditEntryText(std::string& summary, detailText& detail) {
        taken_ +=
            q_.drain(summary, detail, spoolEnd_, [this](uint64_t, detailText& d) { readSpool(d); });
    }

    // The spooled text up to the last item taken joins detail.
    void readSpool(detailText& detail) {
        if (spool_) spool_->readNext(spoolEnd_, [&](std::string_view p) { detail.append(p); });
    }

    // Everything taken so far reached the platform, which now holds offset bytes.
    void deliveredUpTo(uint64_t offset) {
        if (spool_) spool_->delivered(spoolEnd_, offset);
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
    auditQueue q_;
    std::mutex teeMu_;
    std::shared_ptr<WriteCloser> tee_;
    Time closedAt_{};
    std::mutex closedAtMutex_;
    std::atomic<bool> finalized_{false};
    std::atomic<bool> abandoned_{false};
    std::shared_ptr<entrySpool> spool_;  // none without a spool directory
    size_t taken_ = 0;                   // worker only
    uint64_t offset_ = 0;                // worker only: detail bytes appended so far
    uint64_t spoolEnd_ = 0;              // worker only: stream position of the text taken
};

Daemon::Daemon(NowFunc now, SleepFunc sleep, PrintFunc print)
    : auditEntryRate_(Duration(10s).count()),
      now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })),
      sleep_(sleep ? std::move(sleep)
                   : SleepFunc([](Duration d) { (void)sleepForReal(d, taskStopToken()); })),
      print_(print ? std::move(print)
                   : PrintFunc([](std::string_view text) { (void)stdoutWriter()->Write(text); })) {
    init();
}

DaemonPtr NewDaemon(NowFunc now, SleepFunc sleep, PrintFunc print) {
    return std::make_shared<Daemon>(std::move(now), std::move(sleep), std::move(print));
}

void Daemon::init() {
    for (size_t i = 0; i < slotPoolSize; ++i) auditEntrySlots_.trySend(Unit{});
    pacer_ = Task("audit-pacer", [this](std::stop_token st) { slotPacer(st); });
}

Daemon::~Daemon() {
    stopping_.store(true);
    auditEntrySlots_.close();
    {
        LockGuard lock(entriesMu_);
        for (auto& w : entries_) {
            if (auto e = w.lock()) e->q_.close();
        }
    }
    pacer_.join();
    tasks_.stop();
}

qxclient::ClientPtr Daemon::Client() {
    SharedLock lock(clientMutex_);
    return client_;
}

void Daemon::SetClient(qxclient::ClientPtr client) {
    LockGuard lock(clientMutex_);
    client_ = std::move(client);
}

std::string Daemon::SelfHref() {
    SharedLock lock(selfHrefMutex_);
    return selfHref_;
}

void Daemon::SetSelfHref(const std::string& href) {
    LockGuard lock(selfHrefMutex_);
    selfHref_ = href;
}

size_t Daemon::RegistrySize() {
    LockGuard lock(aeRegistryMutex_);
    return aeRegistry_.size();
}

bool Daemon::Registered(uint64_t id) {
    LockGuard lock(aeRegistryMutex_);
    return aeRegistry_.count(id) != 0;
}

int Daemon::RunningTasks() {
    return static_cast<int>(tasks_.live());
}

bool Daemon::WaitTasksEnded(Duration timeout) {
    return tasks_.waitLive(0, timeout);
}

void Daemon::AERegistryAdd(uint64_t id, AuditEntryPtr entry) {
    LockGuard lock(aeRegistryMutex_);
    aeRegistry_[id] = std::move(entry);
}

AuditEntryPtr Daemon::NewAuditEntry(const std::string& summary) {
    return NewAuditEntryWithId(0, summary);
}

AuditEntryPtr Daemon::NewAuditEntryWithId(uint64_t id, const std::string& summary) {
    if (id != 0) {
        AuditEntryPtr existing;
        {
            LockGuard lock(aeRegistryMutex_);
            if (auto it = aeRegistry_.find(id); it != aeRegistry_.end()) existing = it->second;
        }
        if (existing) {
            logf("Hooking into existing audit entry {}\n", id);
            existing->UpdateSummary(summary);
            return existing;
        }
    }
    return startEntry(id, 0, summary);
}

std::shared_ptr<auditEntry> Daemon::startEntry(uint64_t id, uint64_t offset,
                                               const std::string& summary) {
    std::shared_ptr<entrySpool> spool;
    if (std::string dir = spoolDir(); !dir.empty()) {
        // Wall-clock time first, so that a later run sorts them oldest first; never the
        // name of a file already there (a pid seen again after a reboot).
        static std::atomic<uint64_t> seq{0};
        std::string path;
        do {
            auto t = std::chrono::system_clock::now().time_since_epoch();
            path =
                pathJoin(dir, fmt::format("{:020}-{}-{}.spool", std::chrono::nanoseconds(t).count(),
                                          osProcessId(), seq.fetch_add(1) + 1));
        } while (osPathPresent(path));
        spool = std::make_shared<entrySpool>(
            path, id, [this](std::function<void()> fn) { spawn("audit-spool", std::move(fn)); },
            [this](std::string message) { printf(message); });
    }
    auto e = std::make_shared<auditEntry>(this, id, offset, std::move(spool));
    e->UpdateSummary(summary);
    {
        LockGuard lock(entriesMu_);
        entries_.remove_if([](const std::weak_ptr<auditEntry>& w) { return w.expired(); });
        entries_.push_back(e);
    }
    if (id == 0) {
        LockGuard lock(uncreatedMu_);
        uncreated_.push_back(e);
    }
    spawn("audit-entry", [this, e] { auditEntryWorker(e); });
    if (RegistrySize() > cleanupThreshold) offerCleanup();
    if (id == 0) giveUpUncreated();
    return e;
}

std::string Daemon::spoolDir() {
    LockGuard lock(spoolMu_);
    return spoolDir_;
}

Error Daemon::SetSpoolDir(const std::string& dir) {
    if (auto err = mkdirAll(dir, 0700)) return err;
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".spool") found.push_back(it->path().string());
    }
    if (ec) return errorf("read {}: {}", dir, ec.message());
    // Oldest first: the names begin with the time they were made.
    std::sort(found.begin(), found.end());
    LockGuard lock(spoolMu_);
    spoolDir_ = dir;
    leftover_ = std::move(found);
    return {};
}

void Daemon::RecoverSpools() {
    std::vector<std::string> files;
    {
        LockGuard lock(spoolMu_);
        files.swap(leftover_);
    }
    for (const auto& path : files) recoverSpool(path);
}

void Daemon::recoverSpool(const std::string& path) {
    auto [c, err] = readSpoolFile(path);
    if (err) {
        // Kept aside for a person to look at, and not read again.
        logf("Audit spool skipped: {}", err);
        osRename(path, path + ".bad");
        return;
    }
    if (!c.cutNote.empty()) logf("Audit spool {}: {}; the text before it is kept", path, c.cutNote);
    if (!c.undelivered) {
        osRemoveFile(path);
        return;
    }
    auto e = c.id != 0 ? startEntry(c.id, c.offset, c.summary) : startEntry(0, 0, c.firstSummary);
    char last = '\n';
    readSpoolText(path, c, [&](std::string_view p) {
        e->WriteString(p);
        last = p.back();
    });
    if (last != '\n') e->WriteString("\n");
    e->WriteString(restartLine);
    (void)e->Close();
    // The text is in the new entry's spool before the old file goes.
    if (e->spool_) e->spool_->flush();
    osRemoveFile(path);
    if (c.id != 0) {
        logf("Audit entry {}: sending the text written before the restart", c.id);
    } else {
        logf("Audit entry {}: creating it with the text written before the restart",
             quote(c.firstSummary));
    }
}

void Daemon::spawn(const char* name, std::function<void()> fn) {
    tasks_.start(name, std::move(fn));
}

void Daemon::sleep(Duration d) {
    if (!stopping_.load()) sleep_(d);
}

bool Daemon::takeSlot() {
    return auditEntrySlots_.receive().has_value() && !stopping_.load();
}

void Daemon::logLater(std::string message) {
    spawn("audit-report", [message = std::move(message)] { logLine(message); });
}

void Daemon::report(const auditEntry& e, const std::string& message) {
    if (e.isLog_.load()) {
        printf(message);
    } else {
        logLater(message);
    }
}

void Daemon::slotPacer(const std::stop_token& st) {
    while (!stopping_.load() && !st.stop_requested()) {
        if (!auditEntrySlots_.send(Unit{}, st)) return;
        int32_t factor = std::max<int32_t>(1, auditAccelFactor_.load());
        sleep(AuditEntryRate() / factor);
    }
}

// The clean-up task runs only when woken: an idle agent keeps no thread for it.
// A wake-up while it runs is dropped, as it would be by a task that is busy.
void Daemon::offerCleanup() {
    if (stopping_.load() || cleaning_.exchange(true)) return;
    try {
        spawn("audit-cleanup", [this] {
            cleanupTask();
            cleaning_.store(false);
        });
    } catch (const std::exception& e) {
        cleaning_.store(false);
        logf("AE: cannot start the clean-up: {}", e.what());
    }
}

void Daemon::cleanupTask() {
    for (;;) {
        std::vector<AuditEntryPtr> snapshot;
        {
            LockGuard lock(aeRegistryMutex_);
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

void Daemon::finalize(const std::shared_ptr<auditEntry>& e) {
    uint64_t id = e->Id();
    // Unregistered last: whoever finds the entry gone finds it wholly finished.
    auto unregister = [&] {
        LockGuard lock(aeRegistryMutex_);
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
    if (auto tee = e->teeWriter()) (void)tee->Close();
    e->q_.close();
    unregister();
}

// Keeps the text of entries that will never reach the platform bounded: once
// more than uncreatedLimit of them exist, the oldest closed ones are dropped.
void Daemon::giveUpUncreated() {
    std::vector<std::shared_ptr<auditEntry>> live;
    {
        LockGuard lock(uncreatedMu_);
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
        LockGuard lock(uncreatedMu_);
        uncreated_.remove_if([&](const std::weak_ptr<auditEntry>& w) { return w.lock() == e; });
    }
}

void Daemon::auditEntryWorker(const std::shared_ptr<auditEntry>& e) {
    std::string summary;
    detailText detail;

    auto giveUp = [&] {
        e->concatAuditEntryText(summary, detail);
        e->sentTaken();
        if (e->spool_) e->spool_->discard();
        logLater(fmt::format("Audit entry {} could not be created; dropping {} bytes of its text\n",
                             quote(summary), detail.sentSize()));
    };

    uint64_t offset = e->offset_;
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
        offset = detail.sentSize();
        e->deliveredUpTo(offset);
        summary.clear();
        detail = detailText();
    }

    AERegistryAdd(e->Id(), e);

    if (!summary.empty() || !detail.empty()) {
        auto [ok, next] = doAppend(*e, offset, std::move(summary), std::move(detail));
        if (!ok) return;
        offset = next;
    }
    e->offset_ = offset;
    appendQueued(e);
}

// Appends what the entry's writers queue until nothing is left; the worker then
// rests and a later write starts it again here.
void Daemon::appendQueued(const std::shared_ptr<auditEntry>& e) {
    for (;;) {
        // Before resting: a delivered spool goes, a later write starts a new one.
        if (e->spool_ && e->q_.empty()) e->spool_->retire();
        auto item = e->q_.receiveOrRest();
        if (!item) break;
        e->tookOne();
        detailText detail;
        if (item->end > e->spoolEnd_) {
            e->spoolEnd_ = item->end;
            e->readSpool(detail);
        }
        detail.append(std::move(item->detail));
        uint64_t offset = e->offset_;
        auto [ok, next] = doAppend(*e, offset, std::move(item->summary), std::move(detail));
        if (!ok) return;
        releaseAfterLarge(next - offset, e->q_.empty());
        e->offset_ = next;
    }
}

void Daemon::resumeWorker(const std::shared_ptr<auditEntry>& e) {
    if (stopping_.load()) return;
    try {
        spawn("audit-entry", [this, e] { appendQueued(e); });
    } catch (const std::exception& ex) {
        e->q_.restAgain();
        printf(fmt::format("Cannot start the worker of audit entry {}: {}\n", e->Id(), ex.what()));
    }
}

// Large output leaves megabytes free in the allocator; they go back once the
// burst is over, or now and then while it lasts.
void Daemon::releaseAfterLarge(uint64_t sent, bool burstOver) {
    if (sent < 256 * 1024) return;
    Time t = now_();
    {
        LockGuard lock(releaseMu_);
        if (!burstOver && t - lastRelease_ < 2s) return;
        lastRelease_ = t;
    }
    osReleaseFreeMemory();
}

std::pair<bool, uint64_t> Daemon::doAppend(auditEntry& e, uint64_t offset, std::string summary,
                                           detailText detail) {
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
            e.deliveredUpTo(offset + detail.sentSize());
            break;
        }
        if (err == errorNoConn) continue;
        report(e, fmt::format("Error appending to audit entry: {}\n", err));
    }
    return {true, offset + detail.sentSize()};
}

Error Daemon::createAuditEntry(auditEntry& e, const std::string& summary,
                               const detailText& detail) {
    auto c = Client();
    std::string href = SelfHref();
    if (!c || href.empty()) return errorNoConn;
    std::string body;
    body.reserve(href.size() + summary.size() + detail.sentSize() + detail.sentSize() / 8 + 128);
    body += "audit_entry[auditee_href]=";
    formEscapeAppend(body, href);
    body += "&audit_entry[summary]=";
    formEscapeAppend(body, cutSummary(summary));
    body += "&notify=Notification";
    if (!detail.empty()) {
        body += "&audit_entry[detail]=";
        detail.escapeInto(body);
    }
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
    if (e.spool_) e.spool_->setId(id);
    AERegistryAdd(id, e.shared_from_this());
    printf(fmt::format("Audit entry created, id={}\n", id));
    return {};
}

Error Daemon::appendAuditEntry(auditEntry& e, uint64_t offset, const std::string& summary,
                               const detailText& detail) {
    auto c = Client();
    if (!c) return errorNoConn;
    std::string body;
    body.reserve(summary.size() + detail.sentSize() + detail.sentSize() / 8 + 64);
    body += fmt::format("offset={}", offset);
    if (!summary.empty()) {
        body += "&notify=Notification&summary=";
        formEscapeAppend(body, cutSummary(summary));
    }
    if (!detail.empty()) {
        body += "&detail=";
        detail.escapeInto(body);
    }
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
