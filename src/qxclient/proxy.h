// The local interface: an HTTP server on a local address, guarded by a random
// secret, that forwards "/api/" and "/router/" to the platform with the agent's
// token and hands "/orv/" requests to a route table filled by the agent's modules.
#pragma once

#include "base/error.h"
#include "qxclient/http.h"
#include "qxclient/local_http.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo::qxclient {

// The route table: fixed paths, paths with ":name" segments, regular-expression
// paths with named groups (RE2 syntax), one handler per method (GET also answers
// HEAD), and one answer for everything else.
class Router {
  public:
    // pattern: "/orv/env" or "/orv/env/:name".
    void Handle(const std::string& method, const std::string& pattern, HTTPHandler handler);
    // A path matching the whole expression; its named groups become parameters.
    void HandleRegexp(const std::string& method, const std::string& expression,
                      HTTPHandler handler);
    // Replaces the answer for unmatched requests (handleNotFound by default).
    void NotFound(
        std::function<void(LocalRequest&, ResponseWriter&, const std::vector<std::string>& allowed)>
            handler);

    void ServeHTTP(LocalRequest& req, ResponseWriter& w) const;
    // The methods some route accepts for path, sorted (HEAD where GET is); empty
    // when no route has that path.
    std::vector<std::string> Allowed(const std::string& path) const;

    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

  private:
    struct Route;
    std::vector<std::unique_ptr<Route>> routes_;
    std::function<void(LocalRequest&, ResponseWriter&, const std::vector<std::string>&)> notFound_;
    // Returns the route for method and path with its parameters; null when none.
    const Route* match(const std::string& method, const std::string& path,
                       std::map<std::string, std::string>& params) const;
};

using RouterPtr = std::shared_ptr<Router>;

// Adds one module's routes to the table.
using RouteRegistrar = std::function<void(Router&)>;

// Builds the "/orv/" route table from the modules' registrars.
RouterPtr createOrvHTTPHandler(const std::vector<RouteRegistrar>& registrars);

// The answer for unmatched requests; allowed lists the methods the path takes.
void handleNotFound(LocalRequest& req, ResponseWriter& w, const std::vector<std::string>& allowed);

// Server limits; the defaults are the agent's, tests shorten them.
struct ProxyLimits {
    std::chrono::milliseconds readTimeout{60000};  // one request in service, and at most its head
    // A request head, from the connection's arrival (or its previous answer);
    // meanwhile it holds no thread and no slot.
    std::chrono::milliseconds headTimeout{10000};
    std::chrono::milliseconds writeTimeout{60000};  // each piece of an answer
    // A request head; a waiting head may buffer this much, so with the cap on
    // waiting heads below it bounds what half-open callers can make the agent hold.
    size_t maxHeader = 65536;
    size_t maxControlBody = 1048576;   // "/orv/" bodies
    size_t maxForwardBody = 67108864;  // "/api/" and "/router/" bodies (kept for retries)
    size_t maxConnections = 1024;      // requests in service; more are refused with 503
    // Connections waiting for their head; over it the oldest of them is closed.
    size_t maxPendingHeads = 1024;
    // How long a worker waits for a kept-alive connection's next request before
    // the connection goes back to wait for its head without a thread.
    std::chrono::milliseconds keepAliveLinger{1000};
    // A worker thread with no request to serve for this long ends.
    std::chrono::milliseconds workerIdle{5000};
};
ProxyLimits& proxyLimits();

// A running local HTTP server; stops when destroyed.
class LocalServer {
  public:
    virtual ~LocalServer() = default;
    virtual std::string Address() const = 0;
    virtual int Port() const = 0;
    // Connections with a request in service now.
    virtual size_t Connections() const = 0;
    virtual void Stop() = 0;
};

// Looks at a request before its body is read (Body is empty); answering it and
// returning false ends the request there and closes the connection.
using HeadCheck = std::function<bool(const LocalRequest& head, ResponseWriter& w)>;

// Opens addr:port (addr:0 when that fails) and serves every request with handler,
// one thread per request in service; an error when no listener could be opened. Requests
// that are malformed, too large or have a bad path are answered without handler.
Result<std::shared_ptr<LocalServer>> startLocalServer(const std::string& address, int port,
                                                      HTTPHandler handler,
                                                      HeadCheck check = nullptr);

// Checks a decoded request path: absolute, no "..", no control characters.
Error checkLocalPath(std::string_view path);

// Compares two secrets in time independent of where they differ.
bool secretsEqual(std::string_view a, std::string_view b);

}  // namespace ostrevo::qxclient
