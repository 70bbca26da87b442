#include "qxclient/http.h"

#include <boost/algorithm/string/predicate.hpp>

#include "base/misc.h"
#include "base/os.h"
#include "base/verbs.h"
#include "qxclient/truststore.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace ostrevo::qxclient {

namespace {
using boost::algorithm::iequals;
}  // namespace

std::string Headers::Get(std::string_view name) const {
    for (auto& [k, v] : fields_)
        if (iequals(k, name)) return v;
    return "";
}

bool Headers::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](auto& f) { return iequals(f.first, name); });
}

void Headers::Set(std::string name, std::string value) {
    Del(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
    std::erase_if(fields_, [&](auto& f) { return iequals(f.first, name); });
}

namespace {

// One process-wide share: connections, DNS answers and TLS sessions are reused
// by every transfer, whichever thread runs it.
class CurlShare {
  public:
    CurlShare() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        sh_ = curl_share_init();
        curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
        curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
        curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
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

// Lives for the whole process: transfers may run on any thread until exit.
CurlShare& curlShare() {
    static CurlShare* share = new CurlShare();
    return *share;
}

}  // namespace

namespace {

std::atomic<uint64_t> connectionCount{0};
std::mutex proxyEnvMu;

std::string envValue(const char* name) {
    return osGetEnv(name).value_or("");
}

// http_proxy wins when set at all (an empty value means no proxy), HTTP_PROXY otherwise.
std::pair<std::string, std::string> proxyFromEnv() {
    std::lock_guard lock(proxyEnvMu);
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
    CurlShare& share = curlShare();
    CURL* easy = curl_easy_init();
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
    if (opts.shared) {
        curl_easy_setopt(easy, CURLOPT_SHARE, share.get());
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
    std::string caFile, caDir;
    {
        std::lock_guard lock(proxyEnvMu);  // in step with setProxyEnv
        caFile = envValue("SSL_CERT_FILE");
        caDir = envValue("SSL_CERT_DIR");
    }
    if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    if (!caDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, caDir.c_str());
    if (caFile.empty() && caDir.empty())
        curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, systemTrustCurlOptions());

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
    if (opts.deadline.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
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
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);

    if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
    // A response without a body reaches neither callback's body path.
    if (rc == CURLE_OK && !deliverHead(t)) rc = CURLE_WRITE_ERROR;
    if (rc != CURLE_OK) {
        std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        while (!cause.empty() && cause.back() == '\n') cause.pop_back();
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
    curlShare();  // global initialisation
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
