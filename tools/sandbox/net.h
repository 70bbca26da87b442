// Transport of the sandbox servers: TLS material and a small HTTP/1.1 listener. Internal to
// the sandbox library; keeps Beast and Asio out of the public header.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sandbox/sandbox.h"

namespace ostrevo::sandbox::detail {

// A CA and a server certificate for 127.0.0.1 and localhost signed by it, as PEM.
struct TlsMaterial {
    std::string caPem;
    std::string certPem;
    std::string keyPem;
};
TlsMaterial makeTlsMaterial();  // throws std::runtime_error

// An open websocket. send() and close() may be called from any thread, also after the
// connection ended (they then do nothing and send() returns false).
class WsConn {
  public:
    virtual ~WsConn() = default;
    virtual bool send(std::string text, bool binary) = 0;
    virtual void close() = 0;
    // Ends the TCP connection at once, without a close frame.
    virtual void drop() = 0;
    // Sends the first part of a message (a frame without FIN) and nothing more.
    virtual bool sendPartial(std::string text) = 0;
    // While on, pings from the peer get no pong.
    virtual void withholdPongs(bool on) = 0;
};

// Called on the connection's thread.
struct WsHooks {
    std::function<void(const std::shared_ptr<WsConn>&)> onOpen;
    std::function<void(const std::shared_ptr<WsConn>&, std::string)> onMessage;
    std::function<void(const std::shared_ptr<WsConn>&)> onClose;
};

// What to do with one request: answer it, or accept it as a websocket upgrade.
struct Answer {
    Reply reply;
    bool websocket = false;
    // Sends only the first half of the answer's bytes (half the status line when there is
    // no body), then closes the connection.
    bool cut = false;
};

// Answers one request; the listener fills in server, method, target, headers and body.
using RawHandler = std::function<Answer(Request&)>;

// One server on 127.0.0.1 with an ephemeral port: an accept thread and one thread per
// connection, HTTP/1.1 keep-alive, optional TLS.
class Listener {
  public:
    Listener(std::string name, const TlsMaterial* tls, RawHandler handler,
             WsHooks hooks = {});  // throws
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const;
    size_t connections() const;
    int maxConcurrent() const;
    void stop();
    // While down, open connections are ended and new ones closed as soon as accepted: to
    // a client the server is unreachable, yet its port stays the same for when it is back.
    void setDown(bool down);
    size_t refused() const;  // connections closed at once while down

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrevo::sandbox::detail
