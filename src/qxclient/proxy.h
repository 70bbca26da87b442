// The local interface: an HTTP server on a local address, guarded by a random
// secret, that forwards "/api/" and "/router/" to the platform with the agent's
// token and hands "/orv/" requests to a route table filled by the agent's modules.
#pragma once

#include "base/error.h"
#include "net/local_server.h"
#include "net/message.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo::qxclient {

using net::checkLocalPath;
using net::HeadCheck;
using net::HTTPHandler;
using net::LocalRequest;
using net::LocalServer;
using net::ResponseWriter;
using net::unescapePath;
using net::writeText;

// The header in which every caller presents the secret.
inline constexpr const char* secretHeader = "X-ORV-Secret";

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
struct ProxyLimits : net::LocalServerLimits {
    size_t maxControlBody = 1048576;   // "/orv/" bodies
    size_t maxForwardBody = 67108864;  // "/api/" and "/router/" bodies (kept for retries)
};
ProxyLimits& proxyLimits();

// The local server with proxyLimits() and the body limits of the local interface's
// paths: "/api/" and "/router/" forwarded, collectd's posts cut, the rest "/orv/".
Result<std::shared_ptr<LocalServer>> startLocalServer(const std::string& address, int port,
                                                      HTTPHandler handler,
                                                      HeadCheck check = nullptr);

// Compares two secrets in time independent of where they differ.
bool secretsEqual(std::string_view a, std::string_view b);

}  // namespace ostrevo::qxclient
