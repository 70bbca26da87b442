// The agent's one HTTP client transport (libcurl): one exchange at a time, with
// its limits, streaming sinks and proxy.
#pragma once

#include "base/error.h"
#include "net/message.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace ostrevo::net {

// More about a failed transfer than its error text.
struct TransferFailure {
    // Another attempt may do better: a time-out, a dropped connection, an unknown host.
    bool transient = false;
    // The transport's own words for the failure, without method and URL.
    std::string cause;
};

// How one exchange is carried out by perform().
struct TransferOptions {
    // Limit of the whole exchange, body included; zero means none.
    std::chrono::milliseconds timeout{0};
    // Limit of connecting; zero means the library's default.
    std::chrono::milliseconds connectTimeout{0};
    // Once connected, the exchange must end within this; zero means none.
    std::chrono::milliseconds deadline{0};
    // Take the proxy from http_proxy / no_proxy; otherwise never use one.
    bool envProxy = false;
    // Reuse the process-wide connection, DNS and TLS session caches.
    bool shared = true;
    // With shared: keep connections in the calling thread's own cache instead, for a
    // thread that sends many requests in a row (no lock between threads per request);
    // they close with releaseThreadTransfer() or the thread's end.
    bool threadConnections = false;
    // Redirects followed in a row; zero follows none. Only https targets are followed,
    // and requests with a body (POST, PUT) follow none.
    long maxRedirects = 0;
    // Body bytes kept; the transfer stops there and the rest stays unread. Zero keeps all.
    size_t maxBody = 0;
    // Only https for the first request too (redirects are always https only).
    bool httpsOnly = false;
    // The exchange fails once it moves fewer than lowSpeedLimit bytes per second
    // for lowSpeedTime; zero time means no such floor.
    long lowSpeedLimit = 0;
    std::chrono::seconds lowSpeedTime{0};
    // Size of the receive buffer; zero means the library's default.
    long bufferSize = 0;
    // Called once the final response's status line and headers are in (after redirects and
    // 1xx), before any body byte; returning false ends the transfer (an error result).
    std::function<bool(const Response& head)> onHead;
    // Receives the body as it arrives, in chunks; returning false ends the transfer (an error
    // result). While set, Response::Body stays empty and maxBody does not apply.
    std::function<bool(std::string_view chunk)> bodySink;
    // Connect to this unix socket instead of the URL's host (the URL still names the
    // scheme, Host header and path).
    std::string unixSocket;
    // A stop ends the transfer (an error result), also while the peer sends nothing: the
    // library notices it within a second, the engine's named pipe at once.
    std::stop_token stop;
};

// Sends one request over libcurl: the agent's one HTTP client. TLS
// peers are always verified against the system store, or SSL_CERT_FILE /
// SSL_CERT_DIR when set.
// A failed transfer also fills failure when one is given.
HTTPResult perform(const HTTPRequest& req, const TransferOptions& opts,
                   TransferFailure* failure = nullptr);
// The request in HTTP/1.1 wire form (request line, Host, headers, body).
std::string dumpRequest(const HTTPRequest& req);
// The response's status line and headers in wire form, ending with the blank line.
std::string dumpResponseHead(const Response& resp);

// Sets http_proxy in the process environment, in step with the reads of perform().
void setProxyEnv(const std::string& value);

// Dial settings: connect within connectTimeout; once connected, every exchange on
// the connection must end within deadline.
struct TimeoutDialer {
    std::chrono::milliseconds connectTimeout{0};
    std::chrono::milliseconds deadline{0};
};

// A small client without proxy and without other limits than its dialer's and a
// 1 MiB body. Each exchange gets a fresh connection, so the deadline counts from its
// connect.
class TimeoutClient {
  public:
    explicit TimeoutClient(TimeoutDialer dialer) : dialer_(dialer) {}
    HTTPResult Do(const HTTPRequest& req) const;
    HTTPResult Get(const std::string& url) const;
    const TimeoutDialer& Dialer() const { return dialer_; }

  private:
    TimeoutDialer dialer_;
};

std::shared_ptr<TimeoutClient> NewTimeoutClient(std::chrono::milliseconds connectTimeout,
                                                std::chrono::milliseconds deadline);

}  // namespace ostrevo::net
