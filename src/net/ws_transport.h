// The websocket transport: TLS over plain TCP or an HTTP proxy's tunnel, the
// upgrade, and frames in both directions. The Beast machinery stays in the .cpp.
#pragma once

#include "base/error.h"
#include "base/misc.h"
#include "base/streams.h"
#include "net/message.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ostrevo::net {

// RFC 6455 opcodes.
enum WSMessageType : int {
    TextMessage = 1,
    BinaryMessage = 2,
    CloseMessage = 8,
    PingMessage = 9,
    PongMessage = 10,
};

// A one-shot timer on a connection's own thread and clock: for the real
// connection an Asio timer on the I/O thread that owns the stream, so that a
// keep-alive needs no thread of its own and sleeps until its deadline.
class WSTimer {
  public:
    virtual ~WSTimer() = default;
    // Runs fn once after d, unless the timer is armed again or cancelled first.
    virtual void Arm(Duration d, std::function<void()> fn) = 0;
    virtual void Cancel() = 0;
};
using WSTimerPtr = std::shared_ptr<WSTimer>;

// One open websocket. Reads happen on one task at a time; data writes are
// serialised by the caller; control frames may be written beside them.
class WSConnection {
  public:
    virtual ~WSConnection() = default;
    virtual Error Close() = 0;
    // Waits for the start of the next message; the reader yields its payload.
    struct Next {
        int type = 0;
        std::shared_ptr<Reader> reader;
    };
    virtual Result<Next> NextReader() = 0;
    virtual void SetPongHandler(std::function<void(const std::string&)> h) = 0;
    // Zero: no deadline.
    virtual void SetReadDeadline(Time t) = 0;
    virtual void SetReadLimit(std::uint64_t bytes) = 0;
    virtual Error WriteControl(int type, const std::string& payload, Time deadline) = 0;
    virtual Error WriteMessage(int type, const std::string& payload) = 0;
    // Starts writing a control frame that must be out within timeout; done gets
    // the result on the connection's own thread. One ping at a time.
    virtual void WriteControlAsync(int type, const std::string& payload, Duration timeout,
                                   std::function<void(Error)> done) = 0;
    // A timer on the connection's thread and clock.
    virtual WSTimerPtr NewTimer() = 0;
};
using WSConnectionPtr = std::shared_ptr<WSConnection>;

// A connected byte stream (plain TCP or a proxy tunnel) for TLS and the upgrade.
struct NetConn;
using NetConnPtr = std::shared_ptr<NetConn>;
// Dials "host:port".
using WSDialFunc = std::function<Result<NetConnPtr>(const std::string& address)>;

struct WSDialResult {
    WSConnectionPtr conn;
    ResponsePtr resp;  // present when the server answered the upgrade, also on failure
    Error err;
};

class WSDialer {
  public:
    virtual ~WSDialer() = default;
    virtual WSDialResult Dial(const std::string& url, const Headers& headers) = 0;
};
using WSDialerPtr = std::shared_ptr<WSDialer>;

// A dialer with 102400-byte buffers opening its TCP connections with dial.
extern std::function<WSDialerPtr(WSDialFunc dial)> createWSDialer;
// Plain TCP to address, within the dial time limit.
Result<NetConnPtr> wsTCPDial(const std::string& address);
// A CONNECT tunnel through the HTTP proxy at proxyURL to address.
Result<NetConnPtr> wsProxyDial(const std::string& proxyURL, const std::string& address);

inline constexpr size_t wsDialerBufferSize = 102400;

// Runs on the connection's own timers, not on the injected clock, so it is a
// process-wide setting that tests can shorten.
// A dial that gets no answer ends after this long (TCP, proxy, TLS and upgrade together; 45 s).
extern std::atomic<Duration> wsDialTimeout;

}  // namespace ostrevo::net
