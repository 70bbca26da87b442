// The local interface's own logic: the route table, the secret check and the
// forwarding to the platform. The server that carries it is proxy_server.cpp.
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

bool isHop(std::string_view name) {
    return std::any_of(std::begin(hopHeaders), std::end(hopHeaders),
                       [&](const char* h) { return equalFold(name, h); });
}

}  // namespace

Error checkLocalPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return Error("path must begin with /");
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return Error("control character in path");
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string_view seg = path.substr(
            pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (seg == "..") return Error("\"..\" in path");
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return {};
}

bool secretsEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ----- the route table -----

struct Router::Route {
    std::string method;
    std::vector<std::string> segments;  // fixed or ":name"; empty with an expression
    std::unique_ptr<RE2> expression;
    HTTPHandler handler;

    bool matches(const std::string& path, std::map<std::string, std::string>& params) const {
        if (expression) {
            int groups = expression->NumberOfCapturingGroups();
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
        rest.remove_prefix(1);
        for (;;) {
            size_t slash = rest.find('/');
            parts.push_back(rest.substr(0, slash));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        if (parts.size() != segments.size()) return false;
        std::map<std::string, std::string> found;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (segments[i].starts_with(":")) {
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

std::vector<std::string> Router::Allowed(const std::string& path) const {
    std::vector<std::string> out;
    for (auto& r : routes_) {
        std::map<std::string, std::string> p;
        if (!r->matches(path, p)) continue;
        out.push_back(r->method);
        if (r->method == "GET") out.push_back("HEAD");
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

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
    if (!allowed.empty()) {
        writeText(w, 404, fmt::format("{} only supports {}", req.Path, vList(allowed)));
    } else if (req.Path.starts_with("/orv/")) {
        writeText(w, 404, "ORV only handles /orv/{proc,debug,env,upgrade,tss}");
    } else {
        writeText(w, 404, "ORV only handles paths starting with /api/ and /orv/");
    }
}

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

void client::forward(LocalRequest& req, ResponseWriter& w) {
    const bool router = req.Path.starts_with("/router/");
    const std::string host = router ? WSServer() : HTTPServer();
    if (host.empty()) {
        // Not known yet: "https://" + "" + "/router/..." would send the request to a
        // host named by the path's first segment, looked up in the DNS on each attempt.
        Error err = errorf("no {} host known yet", router ? "router" : "API");
        logf("HTTP: proxy error: {}", err);
        writeText(w, 500, err.message());
        return;
    }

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
    if (auto colon = req.RemoteAddr.rfind(':'); colon != std::string::npos) {
        std::string callerHost = req.RemoteAddr.substr(0, colon);
        if (callerHost.size() > 1 && callerHost.front() == '[' && callerHost.back() == ']')
            callerHost = callerHost.substr(1, callerHost.size() - 2);
        std::string joined;
        for (auto& p : priorFor) joined += (joined.empty() ? "" : ", ") + p;
        out.Header.Set("X-Forwarded-For", joined.empty() ? callerHost : joined + ", " + callerHost);
    } else {
        for (auto& p : priorFor) out.Header.Add("X-Forwarded-For", p);
    }
    {
        LockGuard lock(mu_);
        if (!authToken_.empty()) out.Header.Set("Authorization", "Bearer " + authToken_);
        if (!account_.empty()) out.Header.Set("X-Account", account_);
        out.Header.Set("X-API-VERSION", router ? "2.0" : "1.5");
        out.Header.Set("User-Agent", "Ostrevine");
    }
    // The caller's body is kept for the retries, and let go with the request.
    out.Body = std::move(req.Body);
    req.Body.clear();

    Response head;
    bool headSeen = false;
    bool callerGone = false;
    std::string errorBody;  // the first MiB of an error answer, for the log
    TransferOptions o = cl_;
    o.maxRedirects = 0;  // redirects are the caller's to follow
    // Each local connection keeps its own connections to the platform.
    o.threadConnections = true;
    o.onHead = [&](const Response& h) {
        headSeen = true;
        head.StatusCode = h.StatusCode;
        head.Status = h.Status;
        for (auto& [k, v] : h.Header.All()) {
            if (isHop(k)) continue;
            head.Header.Add(k, v);
            w.Header().Add(k, v);
        }
        // The head goes out with the first body bytes, or at the end.
        w.WriteHeader(h.StatusCode);
        return true;
    };
    o.bodySink = [&](std::string_view chunk) {
        if (head.StatusCode >= 400 && errorBody.size() < MiB)
            errorBody.append(chunk.substr(0, MiB - errorBody.size()));
        if (w.Write(chunk) || w.Flush()) {
            callerGone = true;
            return false;
        }
        return true;
    };

    HTTPResult res;
    for (int attempt = 1;; ++attempt) {
        res = perform(out, o);
        if (!res.err || headSeen || attempt >= 7) break;
        logf("HTTP: proxy error to {}: {} - retrying", host, res.err);
        timeSleep(std::chrono::seconds(3));
    }

    requestLogger lg = processLogger();
    lg.verbose = true;
    lg.prefix = "PROXY ";
    std::string urlPath = req.Target.substr(0, req.Target.find('?'));
    if (res.err) {
        lg(fmt::format("HTTP {} error '{}': {}", req.Method, urlPath, res.err));
    } else if (head.StatusCode == 301 || head.StatusCode == 302) {
        lg(fmt::format("HTTP {} redirect to {}", req.Method, head.Header.Get("Location")));
    } else if (head.StatusCode >= 400) {
        lg(fmt::format("HTTP {} {} returned {}", req.Method, urlPath, head.Status));
        head.Body = std::move(errorBody);
        std::string text = loggedBody(head);
        // Only a failed request is dumped: most succeed, and the dump costs more than
        // the rest of their logging.
        std::string logText = fmt::format("Proxying to {}\n", host) + maskDump(dumpRequest(out));
        lg(fmt::format("===== REQUEST =====\n{}\n", logExcerpt(logText)));
        lg(fmt::format("===== RESPONSE =====\n{}{}\n", dumpResponseHead(head), text));
    } else {
        lg(fmt::format("HTTP {} {} -> {}\n", req.Method, urlPath, head.Status));
    }
    out.Body.clear();
    out.Body.shrink_to_fit();

    if (!res.err) return;
    logf("HTTP: proxy error: {}", res.err);
    if (headSeen || callerGone) {
        // Part of the answer went out already; the caller sees it cut short.
        w.Abort();
        return;
    }
    writeText(w, 500, res.err.message());
}

}  // namespace ostrevo::qxclient
