#include "net/transfer.h"

#include "base/misc.h"
#include "base/os.h"
#include "base/verbs.h"
#include "net/handles_impl.h"
#include "net/trust_store.h"
#include "net/url.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>

namespace ostrevo::net {

namespace {

// http_proxy wins when set at all (an empty value means no proxy), HTTP_PROXY otherwise.
std::pair<std::string, std::string> proxyFromEnv() {
    std::shared_lock lock(transportEnvMu());
    std::string proxy = osGetEnv("http_proxy").value_or(osGetEnv("HTTP_PROXY").value_or(""));
    std::string noProxy = osGetEnv("no_proxy").value_or(osGetEnv("NO_PROXY").value_or(""));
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
    if (t->opts->stop.stop_requested()) {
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

// libcurl builds an SSL context per connection; it gets the shared store instead of
// reading the bundle itself.
CURLcode useSharedTrustStore(CURL*, void* sslctx, void* store) {
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    auto* st = static_cast<X509_STORE*>(store);
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), st);
    return CURLE_OK;
}

}  // namespace

namespace {

// A field with a line break would smuggle extra header lines onto the wire.
const std::string* invalidHeaderField(const Headers& h) {
    for (auto& [k, v] : h.All()) {
        if (k.empty() || k.find_first_of("\r\n:") != std::string::npos ||
            v.find_first_of("\r\n") != std::string::npos)
            return &k;
    }
    return nullptr;
}

// Where the request goes and where the answer comes in.
void setTarget(CURL* easy, const HTTPRequest& req, const TransferOptions& opts, Transfer& t,
               char* errbuf) {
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
    if (!opts.unixSocket.empty())
        curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, opts.unixSocket.c_str());
}

// Which connection cache the transfer takes its connection from and leaves it in.
void setConnectionReuse(CURL* easy, bool shared, CURLSH* threadSessions, CURLSH* share) {
    if (threadSessions) {
        curl_easy_setopt(easy, CURLOPT_SHARE, threadSessions);
        curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 4L);
    } else if (shared) {
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        // Room in the shared cache for the connections of every busy task, so
        // concurrent requests hand their connections back instead of closing them.
        curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 64L);
    } else {
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
}

// Peers are always verified; only the trust store can be chosen.
void setTrust(CURL* easy, X509_STORE* store) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The library reads no bundle of its own: every connection gets the shared store.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, useSharedTrustStore);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store);
}

// The proxy is always set explicitly, so other variables (https_proxy, all_proxy)
// never route a request behind the agent's back.
void setProxy(CURL* easy, const TransferOptions& opts) {
    std::string proxy, noProxy;
    if (opts.envProxy) std::tie(proxy, noProxy) = proxyFromEnv();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    if (!proxy.empty()) curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
}

// Time limits, the speed floor, the buffer and the progress callback that keeps
// the deadline and notices a stop.
void setLimits(CURL* easy, const TransferOptions& opts, Transfer& t) {
    if (opts.timeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
    if (opts.connectTimeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(opts.connectTimeout.count()));
    if (opts.deadline.count() > 0 || opts.stop.stop_possible()) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    if (opts.deadline.count() > 0 && opts.timeout.count() == 0) {
        // Backstop in case the progress callback comes late.
        auto total =
            opts.deadline + (opts.connectTimeout.count() > 0 ? opts.connectTimeout
                                                             : std::chrono::milliseconds(300000));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    }
    if (opts.lowSpeedTime.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, opts.lowSpeedLimit);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(opts.lowSpeedTime.count()));
    }
    if (opts.bufferSize > 0) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, opts.bufferSize);
}

bool hasBody(const HTTPRequest& req) {
    return !req.Body.empty() || req.Method == "POST" || req.Method == "PUT";
}

// A body (an OAuth form with the client secret, audit text) is never sent on to
// wherever a redirect points: such a request gets the redirect answer itself.
// Authorization stays with the original host and port (the library's default).
void setRedirects(CURL* easy, const HTTPRequest& req, const TransferOptions& opts, Transfer& t) {
    if (opts.maxRedirects <= 0 || hasBody(req)) return;
    t.followsRedirects = true;
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, opts.maxRedirects);
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
}

void setMethodAndBody(CURL* easy, const HTTPRequest& req) {
    if (req.Method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (req.Method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    if (!hasBody(req)) return;
    if (req.Method != "POST") curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (req.Method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.Body.data());
}

// The request's fields, without the ones the library would add of its own
// unless the caller sets them.
curl_slist* headerList(const HTTPRequest& req) {
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Expect:");
    if (!req.Header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
    if (!req.Header.Has("Content-Type") && !req.Body.empty())
        headers = curl_slist_append(headers, "Content-Type:");
    for (auto& [k, v] : req.Header.All()) {
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        headers = curl_slist_append(headers, line.c_str());
    }
    return headers;
}

// Runs the configured transfer, counts the connections it opened and leaves the
// handle pointing at nothing of this call, as it may be reused.
CURLcode run(CURL* easy, const HTTPRequest& req, Transfer& t) {
    curl_slist* headers = headerList(req);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(easy);
    long newConns = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConns);
    countConnections(newConns);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
    // A response without a body reaches neither callback's body path.
    if (rc == CURLE_OK && !deliverHead(t)) rc = CURLE_WRITE_ERROR;
    return rc;
}

// The URL's host and port, the scheme's port when it names none.
std::pair<std::string, std::string> peerOf(const std::string& url) {
    std::string host = splitURL(url).second;
    std::string name = host;
    bool bracketed = host.starts_with("[");
    auto close = host.find(']');
    auto colon = host.rfind(':');
    bool hasPort = bracketed
                       ? close != std::string::npos && colon != std::string::npos && colon > close
                       : colon != std::string::npos;
    if (hasPort) {
        name = host.substr(0, colon);
    } else {
        host += url.starts_with("http://") ? ":80" : ":443";
    }
    if (name.starts_with("[") && name.ends_with("]")) name = name.substr(1, name.size() - 2);
    return {host, name};
}

// The failure in the terms the self-check reports, whatever words the library used.
Error withPeerCause(const Error& err, CURLcode rc, CURL* easy, const std::string& url) {
    auto [hostPort, name] = peerOf(url);
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return err.withCause(Cause::NameNotFound, name);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return err.withCause(Cause::TLSTrust, hostPort);
        case CURLE_COULDNT_CONNECT: {
            long osError = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
            if (osConnectionRefused(osError))
                return err.withCause(Cause::ConnectionRefused, hostPort);
            return err;
        }
        default:
            return err;
    }
}

// The error of a failed transfer, in the words its callers log and compare.
HTTPResult failed(CURLcode rc, const Transfer& t, const char* errbuf, const HTTPRequest& req,
                  TransferFailure* failure) {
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
    Error err = errorf("{} \"{}\": {}", capitalMethod(req.Method), req.URL, detail);
    return {nullptr, withPeerCause(err, rc, t.easy, req.URL)};
}

}  // namespace

HTTPResult perform(const HTTPRequest& req, const TransferOptions& opts, TransferFailure* failure) {
    if (const std::string* bad = invalidHeaderField(req.Header)) {
        if (failure) *failure = {false, "invalid header field " + quote(*bad)};
        return {nullptr, errorf("{} \"{}\": invalid header field {}", capitalMethod(req.Method),
                                req.URL, quote(*bad))};
    }
    curlGlobalInit();
    uint64_t generation = 0;
    // The transfer's reference; connections it opens take their own.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(sharedTrustStore(&generation),
                                                                  X509_STORE_free);
    CurlShares shares = sharesFor(generation);
    // Under a store already replaced nothing is shared: no connection of it stays.
    bool shared = opts.shared && shares.share;
    bool threadConnections = shared && opts.threadConnections && shares.sessions;
    easyLease lease(shared, threadConnections ? shares.sessions : nullptr);
    CURL* easy = lease.get();
    if (!easy) {
        if (failure) *failure = {false, "cannot create an HTTP transfer"};
        return {nullptr, Error("cannot create an HTTP transfer")};
    }
    Transfer t;
    t.easy = easy;
    t.opts = &opts;
    char errbuf[CURL_ERROR_SIZE] = {0};
    setTarget(easy, req, opts, t, errbuf);
    setConnectionReuse(easy, shared, threadConnections ? shares.sessions : nullptr, shares.share);
    setTrust(easy, store.get());
    setProxy(easy, opts);
    setLimits(easy, opts, t);
    setRedirects(easy, req, opts, t);
    setMethodAndBody(easy, req);
    CURLcode rc = run(easy, req, t);
    if (rc != CURLE_OK) return failed(rc, t, errbuf, req, failure);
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

void setProxyEnv(const std::string& value) {
    std::lock_guard lock(transportEnvMu());
    osSetEnv("http_proxy", value);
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

}  // namespace ostrevo::net
