// HTTP request and response values shared by the platform client and its users.
#pragma once

#include "error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    std::string Status;  // code and reason phrase, e.g. "404 Not Found"
    Headers Header;
    std::string Body;  // the body as received, up to the transfer's maxBody
};

using ResponsePtr = std::shared_ptr<Response>;

// The outcome of one request: an error means no usable response arrived.
struct HTTPResult {
    ResponsePtr resp;
    Error err;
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
    // Redirects followed in a row; zero follows none. Only https targets are followed,
    // and requests with a body (POST, PUT) follow none.
    long maxRedirects = 0;
    // Body bytes kept; the transfer stops there and the rest stays unread. Zero keeps all.
    size_t maxBody = 0;
};

// Sends one request over libcurl. TLS peers are always verified against the
// system store, or SSL_CERT_FILE / SSL_CERT_DIR when set.
HTTPResult perform(const HTTPRequest& req, const TransferOptions& opts);

// The process-wide libcurl share (connections, DNS answers, TLS sessions) that
// every transfer of the agent uses, downloads included.
void* curlShareHandle();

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
};
// Parses an absolute URL (any scheme); the error names what is wrong.
Result<URLParts> parseURL(const std::string& url);

// Dial settings: connect within connectTimeout; once connected, every exchange on
// the connection must end within deadline.
struct TimeoutDialer {
    std::chrono::milliseconds connectTimeout{0};
    std::chrono::milliseconds deadline{0};
};

// A small client without proxy and without other limits than its dialer's. Each
// exchange gets a fresh connection, so the deadline counts from its connect.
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

}  // namespace ostrevo::qxclient
