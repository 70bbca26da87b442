#include "qxclient/http.h"

#include "base/misc.h"
#include "base/os.h"
#include "base/verbs.h"
#include "qxclient/truststore.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <vector>

namespace ostrevo::qxclient {

// Header names are ASCII: compared without the locale, whose facet lookups cost
// more than the rest of a proxied request's header handling.
std::string Headers::Get(std::string_view name) const {
    for (auto& [k, v] : fields_)
        if (equalFold(k, name)) return v;
    return "";
}

bool Headers::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](auto& f) { return equalFold(f.first, name); });
}

void Headers::Set(std::string name, std::string value) {
    Del(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
    std::erase_if(fields_, [&](auto& f) { return equalFold(f.first, name); });
}

namespace {

// A share of connections, DNS answers and TLS sessions, reused
// by every transfer, whichever thread runs it; without connections for the
// transfers that keep theirs in their thread's own cache.
class CurlShare {
  public:
    explicit CurlShare(bool connections) {
        sh_ = curl_share_init();
        curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
        curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
        curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
        if (connections) curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    CURLSH* get() const { return sh_; }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<CurlShare*>(self)->mu_[slot(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<CurlShare*>(self)->mu_[slot(data)].unlock();
    }
    static size_t slot(curl_lock_data data) {
        auto i = static_cast<size_t>(data);
        return i < kSlots ? i : 0;
    }
    static constexpr size_t kSlots = CURL_LOCK_DATA_LAST;
    std::mutex mu_[kSlots];
    CURLSH* sh_ = nullptr;
};

void curlGlobalInit() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

}  // namespace

namespace {

std::atomic<uint64_t> connectionCount{0};
// Read by every request, written when the settings change.
std::shared_mutex proxyEnvMu;

std::string envValue(const char* name) {
    return osGetEnv(name).value_or("");
}

// http_proxy wins when set at all (an empty value means no proxy), HTTP_PROXY otherwise.
std::pair<std::string, std::string> proxyFromEnv() {
    std::shared_lock lock(proxyEnvMu);
    std::string proxy = osGetEnv("http_proxy").value_or(envValue("HTTP_PROXY"));
    std::string noProxy = osGetEnv("no_proxy").value_or(envValue("NO_PROXY"));
    return {proxy, noProxy};
}

struct Transfer {
    Response resp;
    const TransferOptions* opts = nullptr;
    bool truncated = false;
    CURL* easy = nullptr;
    bool deadlinePassed = false;
    bool headDelivered = false;
    bool stoppedByReceiver = false;
    bool followsRedirects = false;
};

// Hands the head to onHead once; false when the receiver wants no more.
bool deliverHead(Transfer& t) {
    if (t.headDelivered) return true;
    t.headDelivered = true;
    if (t.opts->onHead && !t.opts->onHead(t.resp)) {
        t.stoppedByReceiver = true;
        return false;
    }
    return true;
}

// Whether a header block that just ended is the last before the body: interim
// answers and the redirects the transfer follows have another block after them.
bool finalHead(const Transfer& t) {
    int code = t.resp.StatusCode;
    if (code >= 100 && code < 200) return false;
    bool followed = t.followsRedirects && code >= 300 && code < 400 && code != 304 &&
                    t.resp.Header.Has("Location");
    return !followed;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or an interim 1xx): start afresh.
        t->resp.Header = Headers();
        t->resp.Body.clear();
        auto sp = line.find(' ');
        int code = 0;
        std::string reason;
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            auto sp2 = rest.find(' ');
            code = std::atoi(std::string(rest.substr(0, sp2)).c_str());
            if (sp2 != std::string_view::npos) reason = std::string(rest.substr(sp2 + 1));
        }
        t->resp.StatusCode = code;
        t->resp.Status = reason.empty() ? statusLine(code) : fmt::format("{} {}", code, reason);
        return len;
    }
    if (line.empty()) {
        if (t->resp.StatusCode != 0 && finalHead(*t) && !deliverHead(*t)) return 0;
        return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        t->resp.Header.Add(std::string(line.substr(0, colon)), std::string(value));
    }
    return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (!deliverHead(*t)) return 0;
    if (t->opts->bodySink) {
        if (t->opts->bodySink(std::string_view(data, len))) return len;
        t->stoppedByReceiver = true;
        return 0;
    }
    size_t maxBody = t->opts->maxBody;
    if (maxBody > 0 && t->resp.Body.empty()) {
        // Sized once from the announced length, as far as the bound: a body of
        // megabytes is not copied over and over while it grows.
        uint64_t announced = 0;
        std::string cl = t->resp.Header.Get("Content-Length");
        auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), announced);
        if (ec == std::errc() && end == cl.data() + cl.size())
            t->resp.Body.reserve(static_cast<size_t>(std::min<uint64_t>(announced, maxBody)));
    }
    if (maxBody > 0 && t->resp.Body.size() + len > maxBody) {
        t->resp.Body.append(data, maxBody - t->resp.Body.size());
        t->truncated = true;
        return 0;  // stop reading; the rest stays unread
    }
    t->resp.Body.append(data, len);
    return len;
}

// Enforces the per-connection deadline: counted from the moment the connection stood.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->opts->keepGoing && !t->opts->keepGoing()) {
        t->stoppedByReceiver = true;
        return 1;
    }
    if (t->opts->deadline.count() <= 0) return 0;
    curl_off_t connectUs = 0, totalUs = 0;
    curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connectUs);
    if (connectUs <= 0) return 0;
    curl_easy_getinfo(t->easy, CURLINFO_TOTAL_TIME_T, &totalUs);
    if (totalUs - connectUs >
        std::chrono::duration_cast<std::chrono::microseconds>(t->opts->deadline).count()) {
        t->deadlinePassed = true;
        return 1;
    }
    return 0;
}

// Time-outs and dropped connections are worth another attempt; refused
// certificates, bad URLs and the like are not.
bool transient(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return true;
        default:
            return false;
    }
}

std::string capitalMethod(const std::string& method) {
    std::string m;
    for (size_t i = 0; i < method.size(); ++i)
        m += i == 0 ? method[i]
                    : static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
    return m;
}

// The target and host of an absolute URL, as a request line and Host header show them.
std::pair<std::string, std::string> splitURL(const std::string& url) {
    auto scheme = url.find("://");
    size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    auto slash = url.find_first_of("/?#", hostStart);
    std::string host =
        url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
    std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    if (!target.empty() && target[0] == '?') target = "/" + target;
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    return {target, host};
}

}  // namespace

namespace {

std::atomic<uint64_t> trustLoads{0};

// What identifies the store on disk: the two locations and the bundle file's identity,
// so a bundle rewritten in place (or another SSL_CERT_FILE) is read afresh. Without
// either variable the system's own store is added too (where OpenSSL's default
// paths are not it).
struct trustKey {
    std::string file, dir;
    bool system = false;
    bool present = false;
    std::filesystem::file_time_type mtime{};
    bool operator==(const trustKey&) const = default;
};

trustKey currentTrustKey() {
    trustKey k;
    {
        std::shared_lock lock(proxyEnvMu);  // in step with setProxyEnv
        k.file = envValue("SSL_CERT_FILE");
        k.dir = envValue("SSL_CERT_DIR");
    }
    k.system = k.file.empty() && k.dir.empty();
    if (k.file.empty()) k.file = X509_get_default_cert_file();
    if (k.dir.empty()) k.dir = X509_get_default_cert_dir();
    // Asked for every request, so one look at the file: its time of change, which a
    // bundle rewritten in place moves on.
    std::error_code ec;
    k.mtime = std::filesystem::last_write_time(std::filesystem::path(k.file), ec);
    k.present = !ec;
    if (!k.present) k.mtime = {};
    return k;
}

// OpenSSL's own loaders: the bundle read whole (text around its blocks skipped), the
// directory consulted certificate by certificate as a chain asks for it.
X509_STORE* loadTrustStore(const trustKey& k) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    ++trustLoads;
    // libcurl sets these on the store of every connection it makes; set from the start,
    // they stay the same whichever connection comes first.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    if (k.present) X509_STORE_load_file(store, k.file.c_str());
    X509_STORE_load_path(store, k.dir.c_str());
    if (k.system) addSystemTrust(store);
    ERR_clear_error();  // a missing or unreadable location leaves an error behind; the store is
                        // still usable
    return store;
}

// The store in force and the connection share that goes with it: a connection
// verified against one store is never reused once another is in force, so each
// store has its share. Earlier shares are kept, never used again (stores change
// only when SSL_CERT_FILE / SSL_CERT_DIR or the bundle do).
struct trustCache {
    std::shared_mutex mu;
    trustKey key;
    X509_STORE* store = nullptr;
    CurlShare* share = nullptr;
    CurlShare* sessions = nullptr;  // DNS and TLS sessions only
    std::vector<CurlShare*> retired;
};

trustCache& trustStoreCache() {
    static trustCache* cache = new trustCache();  // used by transfers until exit
    return *cache;
}

struct trustNow {
    X509_STORE* store = nullptr;  // a new reference, or null when none can be made
    CURLSH* share = nullptr;
    CURLSH* sessions = nullptr;
};

// The store and shares in force now.
trustNow currentTrust() {
    trustKey k = currentTrustKey();
    trustCache& c = trustStoreCache();
    {
        // Every request comes here; only a changed bundle needs the lock alone.
        std::shared_lock lock(c.mu);
        if (c.store && c.key == k) {
            X509_STORE_up_ref(c.store);
            return {c.store, c.share->get(), c.sessions->get()};
        }
    }
    std::lock_guard lock(c.mu);
    if (!c.store || !(c.key == k)) {
        X509_STORE* fresh = loadTrustStore(k);
        if (!fresh)
            return {nullptr, c.share ? c.share->get() : nullptr,
                    c.sessions ? c.sessions->get() : nullptr};
        if (c.store) X509_STORE_free(c.store);
        if (c.share) c.retired.push_back(c.share);
        if (c.sessions) c.retired.push_back(c.sessions);
        c.store = fresh;
        c.key = k;
        c.share = new CurlShare(true);
        c.sessions = new CurlShare(false);
    }
    X509_STORE_up_ref(c.store);
    return {c.store, c.share->get(), c.sessions->get()};
}

// libcurl builds an SSL context per connection; it gets the shared store instead of
// reading the bundle itself.
CURLcode useSharedTrustStore(CURL*, void* sslctx, void* store) {
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    auto* st = static_cast<X509_STORE*>(store);
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), st);
    return CURLE_OK;
}

// One easy handle per thread, reset between transfers: creating one (with its own
// internal multi handle) for every request costs more than many small requests do.
struct threadEasy {
    CURL* handle = nullptr;
    bool busy = false;
    // The share the connections in the handle's own cache were made under: once
    // another is in force (a new trust store) they are not reused.
    CURLSH* ownConnectionsOf = nullptr;
#ifndef _WIN32
    // Windows keeps no handle here (see easyLease), and there a thread_local with
    // a destructor makes the MinGW runtime delete a thread key at exit, which
    // deadlocks with a thread ending at the same time.
    ~threadEasy() {
        close();
    }
#endif
    void close() {
        if (handle) curl_easy_cleanup(handle);
        handle = nullptr;
    }
};
thread_local threadEasy easyOfThread;

// Lends a transfer its handle: the thread's own when free and the transfer uses the
// shared caches, a fresh one otherwise (a callback that sends a request of its own,
// transfers that must not share).
class easyLease {
  public:
    // ownConnections: the share of a transfer that keeps its connections in the
    // thread's handle, null for one that uses the shared cache.
    easyLease(bool shared, CURLSH* ownConnections) {
#ifdef _WIN32
        // A handle kept past its transfer ends in a crash inside libcurl on Windows
        // (seen under Wine at thread exit and at the next reset): one per transfer there.
        shared = false;
#endif
        if (shared && !easyOfThread.busy) {
            if (easyOfThread.handle && ownConnections &&
                easyOfThread.ownConnectionsOf != ownConnections) {
                easyOfThread.close();  // closes what it kept
            }
            if (ownConnections) easyOfThread.ownConnectionsOf = ownConnections;
            if (!easyOfThread.handle)
                easyOfThread.handle = curl_easy_init();
            else
                curl_easy_reset(easyOfThread.handle);
            if (easyOfThread.handle) {
                easyOfThread.busy = true;
                own_ = true;
                h_ = easyOfThread.handle;
                return;
            }
        }
        h_ = curl_easy_init();
    }
    ~easyLease() {
        if (own_)
            easyOfThread.busy = false;
        else if (h_)
            curl_easy_cleanup(h_);
    }
    easyLease(const easyLease&) = delete;
    easyLease& operator=(const easyLease&) = delete;
    CURL* get() const {
        return h_;
    }

  private:
    CURL* h_ = nullptr;
    bool own_ = false;
};

}  // namespace

void releaseThreadTransfer() {
    if (!easyOfThread.busy) easyOfThread.close();
    // The thread's OpenSSL state (its error queue) too: freed at thread exit
    // otherwise, after whoever waits for the thread has already gone on.
    OPENSSL_thread_stop();
}

struct KeptTransfer::Parts {
    CURL* handle = nullptr;
    CURLSH* ownConnectionsOf = nullptr;
    void close() {
        if (handle) curl_easy_cleanup(handle);
        handle = nullptr;
    }
};

KeptTransfer::KeptTransfer() : parts_(std::make_unique<Parts>()) {}
KeptTransfer::~KeptTransfer() {
    if (parts_) parts_->close();
}
KeptTransfer::KeptTransfer(KeptTransfer&&) noexcept = default;
KeptTransfer& KeptTransfer::operator=(KeptTransfer&& other) noexcept {
    if (this != &other) {
        if (parts_) parts_->close();
        parts_ = std::move(other.parts_);
    }
    return *this;
}

void KeptTransfer::takeFromThread() {
    if (!parts_) parts_ = std::make_unique<Parts>();
    parts_->close();
    if (easyOfThread.busy) return;
    parts_->handle = std::exchange(easyOfThread.handle, nullptr);
    parts_->ownConnectionsOf = std::exchange(easyOfThread.ownConnectionsOf, nullptr);
}

void KeptTransfer::giveToThread() {
    if (easyOfThread.busy || !parts_) return;
    easyOfThread.close();
    easyOfThread.handle = std::exchange(parts_->handle, nullptr);
    easyOfThread.ownConnectionsOf = std::exchange(parts_->ownConnectionsOf, nullptr);
}

::x509_store_st* sharedTrustStore() {
    curlGlobalInit();
    return currentTrust().store;
}

uint64_t trustStoreLoads() {
    return trustLoads.load();
}

HTTPResult perform(const HTTPRequest& req, const TransferOptions& opts, TransferFailure* failure) {
    // A line break inside a field would smuggle extra header lines onto the wire.
    for (auto& [k, v] : req.Header.All()) {
        if (k.empty() || k.find_first_of("\r\n:") != std::string::npos ||
            v.find_first_of("\r\n") != std::string::npos) {
            if (failure) *failure = {false, "invalid header field " + quote(k)};
            return {nullptr, errorf("{} \"{}\": invalid header field {}", capitalMethod(req.Method),
                                    req.URL, quote(k))};
        }
    }
    curlGlobalInit();
    auto [store, share, sessions] = currentTrust();
    // The transfer's reference; connections it opens take their own.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> storeRef(store, X509_STORE_free);
    bool threadConnections = opts.shared && opts.threadConnections && sessions;
#ifdef _WIN32
    threadConnections = false;  // no handle outlives its transfer there (see easyLease)
#endif
    easyLease lease(opts.shared, threadConnections ? sessions : nullptr);
    CURL* easy = lease.get();
    if (!easy) {
        if (failure) *failure = {false, "cannot create an HTTP transfer"};
        return {nullptr, Error("cannot create an HTTP transfer")};
    }
    Transfer t;
    t.easy = easy;
    t.opts = &opts;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(easy, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, opts.httpsOnly ? "https" : "http,https");
    // A redirect never leaves TLS.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (threadConnections) {
        curl_easy_setopt(easy, CURLOPT_SHARE, sessions);
        curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 4L);
    } else if (opts.shared) {
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        // Room in the shared cache for the connections of every busy task, so
        // concurrent requests hand their connections back instead of closing them.
        curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 64L);
    } else {
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }

    // Peers are always verified; only the trust store can be chosen.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The library reads no bundle of its own: every connection gets the shared store.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, useSharedTrustStore);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store);

    // The proxy is always set explicitly, so other variables (https_proxy,
    // all_proxy) never route a request behind the agent's back.
    std::string proxy, noProxy;
    if (opts.envProxy) std::tie(proxy, noProxy) = proxyFromEnv();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    if (!proxy.empty()) curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);

    if (opts.timeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
    if (opts.connectTimeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(opts.connectTimeout.count()));
    if (!opts.unixSocket.empty())
        curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, opts.unixSocket.c_str());
    if (opts.deadline.count() > 0 || opts.keepGoing) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    if (opts.deadline.count() > 0) {
        if (opts.timeout.count() == 0) {
            // Backstop in case the progress callback comes late.
            auto total = opts.deadline + (opts.connectTimeout.count() > 0
                                              ? opts.connectTimeout
                                              : std::chrono::milliseconds(300000));
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        }
    }
    if (opts.lowSpeedTime.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, opts.lowSpeedLimit);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(opts.lowSpeedTime.count()));
    }
    if (opts.bufferSize > 0) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, opts.bufferSize);
    // A body (an OAuth form with the client secret, audit text) is never sent on to
    // wherever a redirect points: such a request gets the redirect answer itself.
    // Authorization stays with the original host and port (the library's default).
    bool hasBody = !req.Body.empty() || req.Method == "POST" || req.Method == "PUT";
    if (opts.maxRedirects > 0 && !hasBody) {
        t.followsRedirects = true;
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, opts.maxRedirects);
        curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }

    if (req.Method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (req.Method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    if (hasBody) {
        if (req.Method != "POST") curl_easy_setopt(easy, CURLOPT_POST, 1L);
        if (req.Method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.Body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.Body.data());
    }

    curl_slist* headers = nullptr;
    // The library's own additions stay out unless the caller sets them.
    headers = curl_slist_append(headers, "Expect:");
    if (!req.Header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
    if (!req.Header.Has("Content-Type") && !req.Body.empty())
        headers = curl_slist_append(headers, "Content-Type:");
    for (auto& [k, v] : req.Header.All()) {
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        headers = curl_slist_append(headers, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(easy);
    long newConns = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConns);
    connectionCount += static_cast<uint64_t>(std::max(0L, newConns));
    // The handle may be reused: nothing of this call stays pointed at.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);

    if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
    // A response without a body reaches neither callback's body path.
    if (rc == CURLE_OK && !deliverHead(t)) rc = CURLE_WRITE_ERROR;
    if (rc != CURLE_OK) {
        std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        while (!cause.empty() && cause.back() == '\n') cause.pop_back();
        // libcurl puts the time spent into its connect errors ("... after 3 ms: ..."); callers
        // that log a failure once until its text changes need the same text every time.
        static const RE2 elapsedRE(" after \\d+ ms:");
        RE2::Replace(&cause, elapsedRE, ":");
        std::string detail = cause;
        if (t.deadlinePassed) detail = "deadline exceeded";
        if (t.stoppedByReceiver) detail = cause = "transfer ended by its receiver";
        if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE)
            detail = "certificate not trusted: " + detail;
        if (failure) *failure = {transient(rc), cause};
        return {nullptr, errorf("{} \"{}\": {}", capitalMethod(req.Method), req.URL, detail)};
    }
    return {std::make_shared<Response>(std::move(t.resp)), {}};
}

std::string dumpRequest(const HTTPRequest& req) {
    auto [target, host] = splitURL(req.URL);
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.Method, target, host);
    for (auto& [k, v] : req.Header.All()) out += fmt::format("{}: {}\r\n", k, v);
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT")
        out += fmt::format("Content-Length: {}\r\n", req.Body.size());
    out += "\r\n";
    out += req.Body;
    return out;
}

std::string dumpResponseHead(const Response& resp) {
    std::string out = fmt::format("HTTP/1.1 {}\r\n", resp.Status);
    for (auto& [k, v] : resp.Header.All()) out += fmt::format("{}: {}\r\n", k, v);
    return out + "\r\n";
}

uint64_t connectionsOpened() {
    return connectionCount.load();
}

void setProxyEnv(const std::string& value) {
    std::lock_guard lock(proxyEnvMu);
    osSetEnv("http_proxy", value);
}

Result<URLParts> parseURL(const std::string& url) {
    curlGlobalInit();
    CURLU* u = curl_url();
    if (!u) return {{}, Error("out of memory")};
    URLParts parts;
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        curl_url_cleanup(u);
        return {{}, Error(curl_url_strerror(rc))};
    }
    auto part = [&](CURLUPart which) -> std::string {
        char* v = nullptr;
        if (curl_url_get(u, which, &v, 0) != CURLUE_OK || !v) return "";
        std::string out = v;
        curl_free(v);
        return out;
    };
    parts.scheme = part(CURLUPART_SCHEME);
    parts.host = part(CURLUPART_HOST);
    std::string port = part(CURLUPART_PORT);
    if (!port.empty()) parts.host += ":" + port;
    parts.path = part(CURLUPART_PATH);
    parts.query = part(CURLUPART_QUERY);
    curl_url_cleanup(u);
    return {parts, {}};
}

HTTPResult TimeoutClient::Do(const HTTPRequest& req) const {
    TransferOptions o;
    o.connectTimeout = dialer_.connectTimeout;
    o.deadline = dialer_.deadline;
    o.shared = false;
    o.envProxy = false;
    // Its callers read at most this much; the rest never arrives.
    o.maxBody = MiB;
    return perform(req, o);
}

HTTPResult TimeoutClient::Get(const std::string& url) const {
    HTTPRequest req;
    req.URL = url;
    return Do(req);
}

std::shared_ptr<TimeoutClient> NewTimeoutClient(std::chrono::milliseconds connectTimeout,
                                                std::chrono::milliseconds deadline) {
    return std::make_shared<TimeoutClient>(TimeoutDialer{connectTimeout, deadline});
}

std::string statusLine(int code) {
    std::string reason = statusText(code);
    return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

std::string statusText(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Request Entity Too Large";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 499:
            return "";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

}  // namespace ostrevo::qxclient
