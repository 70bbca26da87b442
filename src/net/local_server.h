// The local HTTP server: Beast over plain TCP, a thread per request in service
// and none for a connection still waiting for its head.
#pragma once

#include "base/error.h"
#include "net/local_request.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace ostrevo::net {

// How much of a request body the server reads.
struct BodyLimit {
    size_t max = std::numeric_limits<size_t>::max();
    // Read to its end but keep only the first max bytes, instead of refusing it with 413.
    bool cut = false;
};

// Server limits.
struct LocalServerLimits {
    std::chrono::milliseconds readTimeout{60000};  // one request in service, and at most its head
    // A request head, from the connection's arrival (or its previous answer);
    // meanwhile it holds no thread and no slot.
    std::chrono::milliseconds headTimeout{10000};
    std::chrono::milliseconds writeTimeout{60000};  // each piece of an answer
    // A request head; a waiting head may buffer this much, so with the cap on
    // waiting heads below it bounds what half-open callers can make the agent hold.
    size_t maxHeader = 65536;
    size_t maxConnections = 1024;  // requests in service; more are refused with 503
    // Connections waiting for their head; over it the oldest of them is closed.
    size_t maxPendingHeads = 1024;
    // How long a worker waits for a kept-alive connection's next request before
    // the connection goes back to wait for its head without a thread.
    std::chrono::milliseconds keepAliveLinger{1000};
    // A worker thread with no request to serve for this long ends.
    std::chrono::milliseconds workerIdle{5000};
    // The body limit of a request by its decoded path; none when empty.
    std::function<BodyLimit(std::string_view path)> bodyLimit;
};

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
                                                      HTTPHandler handler, HeadCheck check,
                                                      LocalServerLimits limits);

// Checks a decoded request path: absolute, no "..", no control characters.
Error checkLocalPath(std::string_view path);

}  // namespace ostrevo::net
