// The agent's one HTTP transport (libcurl) and the request and response values
// shared by the platform client and its users.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace ostrevo::qxclient {

// Header fields in arrival order; names compare without regard to case.
class Headers {
  public:
    // The first value of name, empty when absent.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every field of that name by one.
    void Set(std::string name, std::string value);
    void Add(std::string name, std::string value);
    void Del(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Response {
    int StatusCode = 0;
    std::string Status;  // code and reason phrase, e.g. "404 Not Found"; never empty
    Headers Header;
    // The body as received, up to the transfer's maxBody; empty while a body sink takes it.
    std::string Body;
};

using ResponsePtr = std::shared_ptr<Response>;

// The outcome of one request. Exactly one of the two is set: a response (with
// its status) whenever there is no error, and no response with an error.
struct HTTPResult {
    ResponsePtr resp;
    Error err;
};

// More about a failed transfer than its error text.
struct TransferFailure {
    // Another attempt may do better: a time-out, a dropped connection, an unknown host.
    bool transient = false;
    // The transport's own words for the failure, without method and URL.
    std::string cause;
};

// One outgoing request.
struct HTTPRequest {
    std::string Method = "GET";
    std::string URL;
    Headers Header;
    std::string Body;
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
    // Asked about once a second and as data moves; returning false ends the transfer (an
    // error result), also while the peer sends nothing.
    std::function<bool()> keepGoing;
};

// Sends one request over libcurl; the only place of the agent that drives it. TLS
// peers are always verified against the system store, or SSL_CERT_FILE /
// SSL_CERT_DIR when set.
// A failed transfer also fills failure when one is given.
HTTPResult perform(const HTTPRequest& req, const TransferOptions& opts,
                   TransferFailure* failure = nullptr);
// Frees the calling thread's reused transfer handle and TLS state now rather than
// at thread exit, for a thread whose end others wait for (a local connection's,
// the authentication loop's).
void releaseThreadTransfer();

// A thread's reused transfer handle with the connections it keeps, moved from one
// thread to another: a local connection keeps its platform connections while each
// of its requests is served by a thread of its own. Closed when destroyed.
class KeptTransfer {
  public:
    KeptTransfer();
    ~KeptTransfer();
    KeptTransfer(KeptTransfer&&) noexcept;
    KeptTransfer& operator=(KeptTransfer&&) noexcept;
    // Takes the calling thread's handle (none while one of its transfers runs);
    // what this held before is closed.
    void takeFromThread();
    // Makes the held handle the calling thread's; the thread's own is closed.
    void giveToThread();

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// The trust store every TLS connection of the process verifies against, libcurl's and
// the websocket's alike: SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's.
// Loaded once per location and content, then shared, so a new connection does not
// parse the bundle again. Returns a new reference (X509_STORE_free), or null.
::x509_store_st* sharedTrustStore();
// Times a trust store was read from disk so far, for checking that it is shared.
uint64_t trustStoreLoads();

// The request in HTTP/1.1 wire form (request line, Host, headers, body).
std::string dumpRequest(const HTTPRequest& req);
// The response's status line and headers in wire form, ending with the blank line.
std::string dumpResponseHead(const Response& resp);

// Connections opened so far by perform() (all kinds), for checking reuse.
uint64_t connectionsOpened();

// Sets http_proxy in the process environment, in step with the reads of perform().
void setProxyEnv(const std::string& value);

// The parts of an absolute URL the agent needs. host includes the port when given.
struct URLParts {
    std::string scheme;
    std::string host;
    std::string path;
    std::string query;  // without "?"
};
// Parses an absolute URL (any scheme); the error names what is wrong.
Result<URLParts> parseURL(const std::string& url);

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

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string statusText(int code);
// Code and reason phrase as Response::Status carries them ("404 Not Found", "599").
std::string statusLine(int code);

}  // namespace ostrevo::qxclient
