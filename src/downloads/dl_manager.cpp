#include "downloads/dl_manager.h"

#include "base/log.h"
#include "base/misc.h"
#include "base/os.h"
#include "base/task.h"
#include "net/transfer.h"
#include "net/url.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

namespace ostrevo {

Chan<Unit> downloadTokens(downloadSlots);
namespace {
// The download slots exist from the start, before any code can ask for one.
const bool downloadTokensFilled = [] {
    while (downloadTokens.trySend(Unit{})) {
    }
    return true;
}();
}  // namespace

std::string testDownloadHost = osGetEnv("ORV_TEST_DOWNLOAD_HOST").value_or("");
std::string fallbackDownloadHost = osGetEnv("ORV_FALLBACK_DOWNLOAD_HOST").value_or("");

downloadSpeedFloor downloadFloor;

std::function<downloadResult(const std::string&, const downloadItem&)> downloadOneFunc =
    downloadOneItem;

bool isPlainFileName(std::string_view name) {
    // No separator of either platform, and nothing the system would read as another file.
    return name.find_first_of("/\\") == std::string_view::npos && !osSafeRelativePath(name).err;
}

bool isPartialDownloadName(std::string_view name) {
    return name.size() > 1 && name[0] == '.' && hasTemplateSuffix(name.substr(1), ".part-");
}

namespace {

constexpr int maxAttempts = 10;
constexpr const char* fallbackNick = "skerry1";

// One GET streamed into a file descriptor; only a 200 body is written.
struct Transfer {
    int fd = -1;
    int status = 0;
    std::string statusLine;  // "404 Not Found"
    int64_t written = 0;
    int writeErrno = 0;
    net::HTTPResult result;
    net::TransferFailure failure;
    bool failed() const { return static_cast<bool>(result.err); }
};

void httpGet(const std::string& url, Transfer& t) {
    net::HTTPRequest req;
    req.URL = url;
    req.Header.Set("Accept", "*/*");
    net::TransferOptions o;
    o.httpsOnly = true;
    o.maxRedirects = 10;
    o.connectTimeout = std::chrono::seconds(30);
    // A stalled or dribbling transfer would keep one of the agent's four slots for days.
    o.lowSpeedLimit = downloadFloor.bytesPerSecond.load();
    o.lowSpeedTime = std::chrono::seconds(downloadFloor.windowSeconds.load());
    o.bufferSize = 256L * 1024L;
    o.onHead = [&t](const net::Response& head) {
        t.status = head.StatusCode;
        t.statusLine = head.Status;
        return true;
    };
    o.bodySink = [&t](std::string_view chunk) {
        if (t.status != 200) return true;  // error bodies are not kept
        size_t done = 0;
        while (done < chunk.size()) {
            long w = osWriteFd(t.fd, chunk.data() + done, chunk.size() - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                t.writeErrno = errno;
                return false;
            }
            done += static_cast<size_t>(w);
        }
        t.written += static_cast<int64_t>(chunk.size());
        return true;
    };
    t.result = net::perform(req, o, &t.failure);
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

double secondsSince(Time start) {
    return std::chrono::duration<double>(timeNow() - start).count();
}

// %.3f as the log has always shown it, infinities and NaN included.
std::string fixed3(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{:.3f}", v);
}

std::string pickHost(const std::vector<std::string>& hosts) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, hosts.size() - 1);
    return hosts[pick(rng)];
}

// The spool file is written under a hidden temporary name beside it and renamed
// into place once complete, so no reader (or later run) ever sees a partial file.
class SpoolFile {
  public:
    explicit SpoolFile(std::string target) : target_(std::move(target)) {}
    ~SpoolFile() { discard(); }

    Error create() {
        std::filesystem::path p(target_);
        std::string tmpl =
            (p.parent_path() / ("." + p.filename().string() + ".part-XXXXXX")).string();
        fd_ = osCreateTempFile(tmpl);
        if (fd_ < 0) return errorf("open {}: {}", target_, std::strerror(errno));
        tmp_ = tmpl;
        return {};
    }
    int fd() const { return fd_; }
    const std::string& tmpPath() const { return tmp_; }

    Error commit() {
        int fd = fd_;
        fd_ = -1;
        if (osCloseFd(fd) != 0) return errorf("close {}: {}", target_, std::strerror(errno));
        if (osRename(tmp_, target_) != 0)
            return errorf("rename {} {}: {}", tmp_, target_, std::strerror(errno));
        tmp_.clear();
        return {};
    }

    void discard() {
        if (fd_ >= 0) osCloseFd(fd_);
        fd_ = -1;
        if (!tmp_.empty()) osRemoveFile(tmp_);
        tmp_.clear();
    }

  private:
    std::string target_;
    std::string tmp_;
    int fd_ = -1;
};

// Holds one of the agent's download slots; always given back.
class DownloadToken {
  public:
    DownloadToken() : held_(downloadTokens.receive().has_value()) {}
    ~DownloadToken() {
        if (held_) downloadTokens.send(Unit{});
    }
    DownloadToken(const DownloadToken&) = delete;
    DownloadToken& operator=(const DownloadToken&) = delete;
    bool held() const { return held_; }

  private:
    bool held_;
};

struct Batch {
    std::mutex mu;
    Error err;
    int64_t total = 0;

    bool failed() {
        std::lock_guard lock(mu);
        return static_cast<bool>(err);
    }
    void record(const Error& e) {
        std::lock_guard lock(mu);
        err = e;
    }
    void add(int64_t n) {
        std::lock_guard lock(mu);
        total += n;
    }
};

downloadResult attempt(const std::string& kind, const downloadItem& item) {
    try {
        return downloadOneFunc(kind, item);
    } catch (const std::exception& e) {
        return {false, 0, errorf("{}", e.what())};
    } catch (...) {
        return {false, 0, Error("unknown failure")};
    }
}

void downloadTask(const std::string& kind, const downloadItem& item, Batch& batch) {
    for (int n = 0; n < maxAttempts; ++n) {
        DownloadToken token;  // held through the attempt and its pause
        if (!token.held()) {
            batch.record(errorf("No download slot for {}", item.nickname));
            return;
        }
        if (batch.failed()) return;
        downloadResult r = attempt(kind, item);
        if (!r.err) {
            batch.add(r.bytes);
            return;
        }
        logf("        Error downloading {}:", item.nickname);
        logf("          {}", r.err);
        if (!r.retry) {
            batch.record(r.err);
            return;
        }
        timeSleep(std::chrono::milliseconds(500) * (int64_t{1} << n));
        if (n == maxAttempts - 1) batch.record(r.err);
    }
}

}  // namespace

Error downloadManager(const std::string& kind, const std::vector<downloadItem>& items) {
    Time start = timeNow();
    Batch batch;
    // Each item's task waits for a slot before its first attempt, so more threads than
    // slots would only wait: a few threads take the items' tasks in turn, in order.
    std::atomic<size_t> next{0};
    auto worker = [&kind, &items, &batch, &next] {
        for (size_t i; (i = next.fetch_add(1)) < items.size();) downloadTask(kind, items[i], batch);
    };
    TaskGroup tasks("download");
    size_t workers = std::min(items.size(), downloadSlots);
    size_t started = 0;
    for (; started < workers; ++started) {
        // No more threads to be had: the ones started share the batch.
        if (!tasks.tryStart("download", worker).empty()) break;
    }
    if (started == 0) worker();  // not even one: do it here
    // Each ends with the batch; a stop would cut their retries short.
    while (!tasks.waitLive(0, std::chrono::hours(1))) {
    }

    double elapsed = secondsSince(start);
    int64_t total;
    Error err;
    {
        std::lock_guard lock(batch.mu);
        total = batch.total;
        err = batch.err;
    }
    logf("    Done with {} {}s: {}KB in {:.1f}s -> {}MB/s", items.size(), kind, total / 1024,
         elapsed, fixed3(static_cast<double>(total) / static_cast<double>(MiB) / elapsed));
    return err;
}

downloadResult downloadOneItem(const std::string& kind, const downloadItem& item) {
    if (osFileExists(item.filename)) {
        logf("        Skipping existing {} {}\n", kind, item.nickname);
        return {false, 0, {}};
    }
    if (item.hosts.empty()) return {false, 0, errorf("No host to download {} from", item.nickname)};

    SpoolFile file(item.filename);
    if (Error err = file.create()) return {false, 0, errorf("Error creating: {}", err)};

    std::string tail = item.path + (item.rawQuery.empty() ? "" : "?" + item.rawQuery);
    std::string host = pickHost(item.hosts);
    std::string url = item.scheme + "://" + host + tail;
    logf("        Downloading {} {} ", kind, item.nickname);
    Time start = timeNow();

    Transfer t;
    t.fd = file.fd();
    httpGet(url, t);

    if (t.failed() && t.status != 200)
        return {t.failure.transient, 0, errorf("{} -- URL={}", t.failure.cause, url)};
    if (!t.failed() && t.status == 404 && !testDownloadHost.empty() &&
        !fallbackDownloadHost.empty() && hasSuffix(host, testDownloadHost)) {
        logf("        Re-downloading {} from {}...", item.nickname, fallbackNick);
        url = item.scheme + "://" + fallbackDownloadHost + tail;
        t = Transfer{};
        t.fd = file.fd();
        httpGet(url, t);
        if (t.failed() && t.status != 200)
            return {false, 0,
                    errorf("Error downloading from {}: {}", fallbackNick, t.failure.cause)};
    }
    if (t.status == 200) {
        Error copyErr;
        if (t.writeErrno)
            copyErr = errorf("write {}: {}", file.tmpPath(), std::strerror(t.writeErrno));
        else if (t.failed())
            copyErr = Error(t.failure.cause);
        else
            copyErr = file.commit();
        if (copyErr) return {true, 0, errorf("{} -- Reading {}", copyErr, item.nickname)};
        logf("        {:.1f}KB in {:.1f}s for {}", static_cast<double>(t.written) / 1024.0,
             secondsSince(start), item.nickname);
        return {false, t.written, {}};
    }
    return {t.status >= 500, 0, errorf("{} -- URL={}", t.statusLine, url)};
}

}  // namespace ostrevo
