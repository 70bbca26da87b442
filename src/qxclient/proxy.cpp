// The local interface's own logic: the route table, the secret check and the
// forwarding to the platform. The server that carries it is net/local_server.cpp.
#include "qxclient/proxy.h"

#include "base/log.h"
#include "base/misc.h"
#include "base/verbs.h"
#include "qxclient/auth.h"
#include "qxclient/client_impl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>

namespace ostrevo::qxclient {

namespace {

// The headers that never pass the proxy, in either direction.
const char* const hopHeaders[] = {"Connection",          "Keep-Alive",   "Proxy-Authenticate",
                                  "Proxy-Authorization", "Te",           "Trailers",
                                  "Transfer-Encoding",   "Upgrade",      "Cookie",
                                  "Set-Cookie",          "Authorization"};

// Ignores case because header names may arrive in any spelling. forward() applies it to the
// caller's fields and to the platform's.
bool isHop(std::string_view name) {
    return std::any_of(std::begin(hopHeaders), std::end(hopHeaders),
                       [&](const char* h) { return equalFold(name, h); });
}

}  // namespace

namespace {

bool forwardedPath(std::string_view path) {
    return path.starts_with("/api/") || path.starts_with("/router/");
}

// collectd's posts are cut rather than refused: a larger batch still delivers its
// first MiB of samples. They need no secret, so the rest is dropped as it arrives.
bool cutBodyPath(std::string_view path) {
    return path.starts_with("/orv/tss/collectd");
}

}  // namespace

ProxyLimits& proxyLimits() {
    static ProxyLimits limits;
    return limits;
}

Result<std::shared_ptr<LocalServer>> startLocalServer(const std::string& address, int port,
                                                      HTTPHandler handler, HeadCheck check) {
    ProxyLimits limits = proxyLimits();
    net::LocalServerLimits server = limits;
    server.bodyLimit = [control = limits.maxControlBody,
                        forward = limits.maxForwardBody](std::string_view path) {
        if (cutBodyPath(path)) return net::BodyLimit{control, true};
        return net::BodyLimit{forwardedPath(path) ? forward : control, false};
    };
    return net::startLocalServer(address, port, std::move(handler), std::move(check),
                                 std::move(server));
}

bool secretsEqual(std::string_view a, std::string_view b) {
    // An empty secret equals nothing, not even another empty one, so a cleared proxySecret_ lets
    // nobody in. CRYPTO_memcmp needs equal lengths, and its running time does not depend on where
    // the bytes differ.
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ----- the route table -----

struct Router::Route {
    std::string method;
    std::vector<std::string> segments;  // fixed or ":name"; empty with an expression
    std::unique_ptr<RE2> expression;
    HTTPHandler handler;

    // True only when the route covers the whole path. On a mismatch params stays untouched, in
    // both branches.
    bool matches(const std::string& path, std::map<std::string, std::string>& params) const {
        if (expression) {
            int groups = expression->NumberOfCapturingGroups();
            // Slot 0 holds the whole match, hence one more than the groups; a named group's index
            // can then be used directly. The slots point into path, so the values are copied into
            // params.
            std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
            if (!expression->Match(path, 0, path.size(), RE2::ANCHOR_BOTH, sub.data(), groups + 1))
                return false;
            for (auto& [name, index] : expression->NamedCapturingGroups())
                params[name] = std::string(sub[static_cast<size_t>(index)]);
            return true;
        }
        std::vector<std::string_view> parts;
        std::string_view rest(path);
        if (rest.empty() || rest[0] != '/') return false;
        // With the first slash gone, "/api/x/" splits into "api", "x" and "". A trailing slash
        // therefore counts as a segment of its own and needs a pattern that has one too.
        rest.remove_prefix(1);
        for (;;) {
            size_t slash = rest.find('/');
            parts.push_back(rest.substr(0, slash));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        if (parts.size() != segments.size()) return false;
        // Values gather here first because a later segment may still fail.
        std::map<std::string, std::string> found;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (segments[i].starts_with(":")) {
                // A ":name" segment needs at least one character.
                if (parts[i].empty()) return false;
                found[segments[i].substr(1)] = std::string(parts[i]);
            } else if (segments[i] != parts[i]) {
                return false;
            }
        }
        params.merge(found);
        return true;
    }
};

Router::Router() : notFound_(handleNotFound) {}
Router::~Router() = default;

// Splits the pattern exactly as Route::matches splits a path; the two must stay in step.
// "/api/:id" becomes "api" and ":id". Routes are tried in the order they were added, so a special
// route must come before a general one.
void Router::Handle(const std::string& method, const std::string& pattern, HTTPHandler handler) {
    auto r = std::make_unique<Route>();
    r->method = method;
    std::string_view rest(pattern);
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    for (;;) {
        size_t slash = rest.find('/');
        r->segments.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    r->handler = std::move(handler);
    routes_.push_back(std::move(r));
}

void Router::HandleRegexp(const std::string& method, const std::string& expression,
                          HTTPHandler handler) {
    auto r = std::make_unique<Route>();
    r->method = method;
    r->expression = std::make_unique<RE2>(expression);
    // A bad expression throws at registration, before the route joins the table, so matches() can
    // rely on a usable one.
    if (!r->expression->ok())
        throw std::invalid_argument("bad route expression " + expression + ": " +
                                    r->expression->error());
    r->handler = std::move(handler);
    routes_.push_back(std::move(r));
}

void Router::NotFound(
    std::function<void(LocalRequest&, ResponseWriter&, const std::vector<std::string>&)> handler) {
    notFound_ = std::move(handler);
}

// The first route with the exact method wins. A HEAD request may fall back to the first matching
// GET route, but the search goes on, so a HEAD route registered later is still preferred.
const Router::Route* Router::match(const std::string& method, const std::string& path,
                                   std::map<std::string, std::string>& params) const {
    const Route* viaGet = nullptr;
    std::map<std::string, std::string> getParams;
    for (auto& r : routes_) {
        if (r->method != method && !(method == "HEAD" && r->method == "GET" && !viaGet)) continue;
        std::map<std::string, std::string> p;
        if (!r->matches(path, p)) continue;
        if (r->method == method) {
            params = std::move(p);
            return r.get();
        }
        viaGet = r.get();
        getParams = std::move(p);
    }
    if (viaGet) params = std::move(getParams);
    return viaGet;
}

// An empty result means that no route knows the path under any method. GET brings HEAD along, as
// match() does.
std::vector<std::string> Router::Allowed(const std::string& path) const {
    std::vector<std::string> out;
    for (auto& r : routes_) {
        std::map<std::string, std::string> p;
        if (!r->matches(path, p)) continue;
        out.push_back(r->method);
        if (r->method == "GET") out.push_back("HEAD");
    }
    // unique() drops only neighbouring duplicates, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Reads the table without a lock, so all routes must be registered before requests arrive from
// several threads.
void Router::ServeHTTP(LocalRequest& req, ResponseWriter& w) const {
    std::map<std::string, std::string> params;
    if (const Route* r = match(req.Method, req.Path, params)) {
        req.Params = std::move(params);
        r->handler(req, w);
        return;
    }
    notFound_(req, w, Allowed(req.Path));
}

void handleNotFound(LocalRequest& req, ResponseWriter& w, const std::vector<std::string>& allowed) {
    // A non-empty list means the path exists but not for this method; this too is answered with
    // 404.
    if (!allowed.empty()) {
        writeText(w, 404, fmt::format("{} only supports {}", req.Path, vList(allowed)));
    } else if (req.Path.starts_with("/orv/")) {
        writeText(w, 404, "ORV only handles /orv/{proc,debug,env,upgrade,tss}");
    } else {
        writeText(w, 404, "ORV only handles paths starting with /api/ and /orv/");
    }
}

// The registrars run in the given order, which also decides which of two overlapping routes wins.
// Empty ones are skipped.
RouterPtr createOrvHTTPHandler(const std::vector<RouteRegistrar>& registrars) {
    auto router = std::make_shared<Router>();
    for (auto& add : registrars)
        if (add) add(*router);
    return router;
}

// ----- the client as the server's handler -----

ProxyEndpoint client::StartProxy(const std::string& address, int port, HTTPHandler handler) {
    {
        LockGuard lock(proxyMu_);
        extraHandler_ = std::move(handler);
    }
    unsigned char bytes[12];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        char text[256] = {0};
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        logf("Cannot create secret for HTTP proxy: {}\n", text);
        return {};
    }
    std::string secret;
    for (unsigned char b : bytes) secret += fmt::format("{:02x}", b);
    {
        LockGuard lock(proxyMu_);
        proxySecret_ = secret;
    }
    std::weak_ptr<client> self = weak_from_this();
    // The secret is checked on the head already, so a caller without it never
    // gets its body read; ServeHTTP checks again for callers of its own.
    auto [server, err] = startLocalServer(
        address, port,
        [self](LocalRequest& req, ResponseWriter& w) {
            if (auto c = self.lock()) {
                c->ServeHTTP(req, w);
            } else {
                writeText(w, 503, "the agent is stopping\n");
            }
        },
        [self](const LocalRequest& req, ResponseWriter& w) {
            auto c = self.lock();
            return c && c->checkSecret(req, w);
        });
    if (err) {
        logf("Error creating temp listener for proxy: {}", err);
        LockGuard lock(proxyMu_);
        proxySecret_.clear();
        return {};
    }
    std::shared_ptr<LocalServer> previous;
    {
        LockGuard lock(proxyMu_);
        previous = std::exchange(proxyServer_, server);
    }
    if (previous) previous->Stop();
    logf("Started proxy server on {}:{}\n", server->Address(), server->Port());
    return {server->Address(), server->Port(), secret};
}

void client::StopProxy() {
    std::shared_ptr<LocalServer> server;
    {
        LockGuard lock(proxyMu_);
        server = std::exchange(proxyServer_, nullptr);
    }
    if (server) server->Stop();
}

std::string client::ProxySecret() {
    LockGuard lock(proxyMu_);
    return proxySecret_;
}

// On false the 401 is already written and the caller must just return. Paths beginning with
// "/orv/tss/collectd" need no secret. Must not be called with proxyMu_ held, since ProxySecret()
// locks it.
bool client::checkSecret(const LocalRequest& req, ResponseWriter& w) {
    if (req.Path.starts_with("/orv/tss/collectd")) return true;
    std::string given = req.Header.Get(secretHeader);
    if (given.empty()) {
        writeText(w, 401, fmt::format("{} is missing\n", secretHeader));
        return false;
    }
    if (!secretsEqual(given, ProxySecret())) {
        writeText(w, 401,
                  fmt::format("{} is incorrect for authentication to Ostrevo\n", secretHeader));
        return false;
    }
    return true;
}

void client::ServeHTTP(LocalRequest& req, ResponseWriter& w) {
    if (!checkSecret(req, w)) return;
    if (!req.Path.starts_with("/orv/tss/collectd"))
        logf("HTTP proxy: {} {}\n", req.Method, req.Path);
    if (!req.Path.starts_with("/api/") && !req.Path.starts_with("/router/")) {
        HTTPHandler handler;
        {
            LockGuard lock(proxyMu_);
            handler = extraHandler_;
        }
        if (!handler) {
            logf("HTTP proxy request path doesn't start with /api/ or /router/: {}", req.Path);
            w.WriteHeader(404);
            return;
        }
        handler(req, w);
        return;
    }
    forward(req, w);
}

namespace {

void answerNoHost(ResponseWriter& w, bool router) {
    // Not known yet: "https://" + "" + "/router/..." would send the request to a
    // host named by the path's first segment, looked up in the DNS on each attempt.
    Error err = errorf("no {} host known yet", router ? "router" : "API");
    logf("HTTP: proxy error: {}", err);
    writeText(w, 500, err.message());
}

// Names the caller after the forwarders before it; a caller without a port
// leaves the list as it came.
void setForwardedFor(Headers& header, const std::string& remoteAddr,
                     const std::vector<std::string>& priorFor) {
    if (auto colon = remoteAddr.rfind(':'); colon != std::string::npos) {
        std::string callerHost = remoteAddr.substr(0, colon);
        if (callerHost.size() > 1 && callerHost.front() == '[' && callerHost.back() == ']')
            callerHost = callerHost.substr(1, callerHost.size() - 2);
        std::string joined;
        for (auto& p : priorFor) joined += (joined.empty() ? "" : ", ") + p;
        header.Set("X-Forwarded-For", joined.empty() ? callerHost : joined + ", " + callerHost);
    } else {
        for (auto& p : priorFor) header.Add("X-Forwarded-For", p);
    }
}

// The caller's request as it goes to host; its body moves into it.
HTTPRequest forwardedRequest(LocalRequest& req, const std::string& host) {
    HTTPRequest out;
    out.Method = req.Method;
    out.URL = "https://" + host + req.Target;
    std::vector<std::string> priorFor;
    for (auto& [k, v] : req.Header.All()) {
        if (equalFold(k, "X-Forwarded-For")) {
            priorFor.push_back(v);
            continue;
        }
        // Host and length come from the new request; the local secret stays local.
        if (isHop(k) || equalFold(k, "Host") || equalFold(k, "Content-Length") ||
            equalFold(k, "Expect") || equalFold(k, secretHeader))
            continue;
        out.Header.Add(k, v);
    }
    setForwardedFor(out.Header, req.RemoteAddr, priorFor);
    // The caller's body is kept for the retries, and let go with the request.
    out.Body = std::move(req.Body);
    req.Body.clear();
    return out;
}

void addPlatformHeaders(Headers& header, const std::string& authToken, const std::string& account,
                        bool router) {
    if (!authToken.empty()) header.Set("Authorization", "Bearer " + authToken);
    if (!account.empty()) header.Set("X-Account", account);
    header.Set("X-API-VERSION", router ? "2.0" : "1.5");
    header.Set("User-Agent", "Ostrevine");
}

// The platform's answer as it is relayed to the caller, kept for the log.
struct ForwardRelay {
    Response head;
    bool headSeen = false;
    bool callerGone = false;
    std::string errorBody;  // the first MiB of an error answer, for the log
};

// The client's transfer options, relaying the answer to w as it arrives.
TransferOptions relayOptions(TransferOptions o, ForwardRelay& relay, ResponseWriter& w) {
    o.maxRedirects = 0;  // redirects are the caller's to follow
    // Each local connection keeps its own connections to the platform.
    o.threadConnections = true;
    o.onHead = [&relay, &w](const Response& h) {
        relay.headSeen = true;
        relay.head.StatusCode = h.StatusCode;
        relay.head.Status = h.Status;
        for (auto& [k, v] : h.Header.All()) {
            if (isHop(k)) continue;
            relay.head.Header.Add(k, v);
            w.Header().Add(k, v);
        }
        // The head goes out with the first body bytes, or at the end.
        w.WriteHeader(h.StatusCode);
        return true;
    };
    o.bodySink = [&relay, &w](std::string_view chunk) {
        if (relay.head.StatusCode >= 400 && relay.errorBody.size() < MiB)
            relay.errorBody.append(chunk.substr(0, MiB - relay.errorBody.size()));
        if (w.Write(chunk) || w.Flush()) {
            relay.callerGone = true;
            return false;
        }
        return true;
    };
    return o;
}

// Retries only while nothing of the answer has reached the caller.
HTTPResult performWithRetries(const HTTPRequest& out, const TransferOptions& o,
                              const std::string& host, const ForwardRelay& relay,
                              const std::function<void(Duration)>& sleep) {
    HTTPResult res;
    for (int attempt = 1;; ++attempt) {
        res = perform(out, o);
        if (!res.err || relay.headSeen || attempt >= 7) break;
        logf("HTTP: proxy error to {}: {} - retrying", host, res.err);
        sleep(std::chrono::seconds(3));
    }
    return res;
}

void logForwarded(requestLogger lg, const LocalRequest& req, const HTTPRequest& out,
                  const std::string& host, const HTTPResult& res, ForwardRelay& relay) {
    lg.verbose = true;
    lg.prefix = "PROXY ";
    Response& head = relay.head;
    std::string urlPath = req.Target.substr(0, req.Target.find('?'));
    if (res.err) {
        lg(fmt::format("HTTP {} error '{}': {}", req.Method, urlPath, res.err));
    } else if (head.StatusCode == 301 || head.StatusCode == 302) {
        lg(fmt::format("HTTP {} redirect to {}", req.Method, head.Header.Get("Location")));
    } else if (head.StatusCode >= 400) {
        lg(fmt::format("HTTP {} {} returned {}", req.Method, urlPath, head.Status));
        head.Body = std::move(relay.errorBody);
        std::string text = client::loggedBody(head);
        // Only a failed request is dumped: most succeed, and the dump costs more than
        // the rest of their logging.
        std::string logText = fmt::format("Proxying to {}\n", host) + maskDump(dumpRequest(out));
        lg(fmt::format("===== REQUEST =====\n{}\n", logExcerpt(logText)));
        lg(fmt::format("===== RESPONSE =====\n{}{}\n", dumpResponseHead(head), text));
    } else {
        lg(fmt::format("HTTP {} {} -> {}\n", req.Method, urlPath, head.Status));
    }
}

void answerForwardError(ResponseWriter& w, const HTTPResult& res, const ForwardRelay& relay) {
    logf("HTTP: proxy error: {}", res.err);
    if (relay.headSeen || relay.callerGone) {
        // Part of the answer went out already; the caller sees it cut short.
        w.Abort();
        return;
    }
    writeText(w, 500, res.err.message());
}

}  // namespace

void client::forward(LocalRequest& req, ResponseWriter& w) {
    const bool router = req.Path.starts_with("/router/");
    const std::string host = router ? WSServer() : HTTPServer();
    if (host.empty()) {
        answerNoHost(w, router);
        return;
    }
    HTTPRequest out = forwardedRequest(req, host);
    {
        LockGuard lock(mu_);
        addPlatformHeaders(out.Header, authToken_, account_, router);
    }
    ForwardRelay relay;
    HTTPResult res = performWithRetries(out, relayOptions(cl_, relay, w), host, relay, timeSleep);
    logForwarded(processLogger(), req, out, host, res, relay);
    out.Body.clear();
    out.Body.shrink_to_fit();
    if (res.err) answerForwardError(w, res, relay);
}

}  // namespace ostrevo::qxclient
