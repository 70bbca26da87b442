// The websocket command channel: the platform's requests and pushes arrive over
// one websocket to the router, are acknowledged, expired, de-duplicated and
// handed to the handlers registered in WSDispatch, and answered with Reply.
// The Beast machinery stays in websocket.cpp.
#pragma once

#include "base/error.h"
#include "base/misc.h"
#include "base/streams.h"
#include "qxclient/http.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrevo::qxclient {

class Client;
class client;

// RFC 6455 opcodes.
enum WSMessageType : int {
    TextMessage = 1,
    BinaryMessage = 2,
    CloseMessage = 8,
    PingMessage = 9,
    PongMessage = 10,
};

// One message in either direction.
struct WSMessage {
    std::shared_ptr<Client> cl;  // the client that received it
    Time recvAt{};
    std::string Uuid;
    std::string From;
    std::uint64_t Version = 0;
    std::string Type;
    std::string Path;
    nlohmann::json Data;  // an object, or null
    std::string ReplyTo;
    std::int64_t ExpiresAt = 0;
    std::optional<std::vector<std::string>> Tries;  // nothing: null

    // Sends the answer to this request; result is null when absent.
    Error Reply(const nlohmann::ordered_json& result) const;
};

// Decodes one received text; a known key of the wrong type is an error.
Error decodeWSMessage(const std::string& text, WSMessage& msg);
// The message's members in their fixed order.
nlohmann::ordered_json encodeWSMessage(const WSMessage& msg);
// The acknowledgement text: {"ack":"<uuid>"} with the uuid as a JSON string.
std::string wsAck(const std::string& uuid);

using WSHandler = std::function<void(WSMessage)>;

// Keyed by Type + " " + Path. Filled while the process starts, read only afterwards.
extern std::map<std::string, WSHandler> WSDispatch;

// The ids of the last 100 messages accepted, oldest first; survives reconnections.
extern std::deque<std::string> wsMessageDedup;
inline constexpr size_t wsDedupWindow = 100;
// True when msg was seen before (by uuid, or by one of its tries); adds its uuid.
bool wsIsDuplicate(const WSMessage& msg);
// True when the message names an expiry (at least 1) that lies before now.
bool wsIsExpired(const WSMessage& msg, Time now);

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
// Dials the router for the client and, on success, makes the result its ws.
extern std::function<WSDialResult(client& c)> openWSConnection;

// Plain TCP to address, within the dial time limit.
Result<NetConnPtr> wsTCPDial(const std::string& address);
// A CONNECT tunnel through the HTTP proxy at proxyURL to address.
Result<NetConnPtr> wsProxyDial(const std::string& proxyURL, const std::string& address);

// Fixed values of the channel.
inline constexpr std::uint64_t wsReadLimit = 104857600;
inline constexpr auto wsPingInterval = std::chrono::seconds(20);
inline constexpr auto wsPongTimeout = std::chrono::seconds(60);
inline constexpr auto wsCloseDelay = std::chrono::seconds(5);
inline constexpr auto wsReplyExpiry = std::chrono::seconds(60);
inline constexpr size_t wsDialerBufferSize = 102400;

// These two run on the connection's own timers, not on the injected clock, so
// they are process-wide settings that tests can shorten.
// Time to read one message once it has begun (60 s).
extern std::atomic<Duration> wsMessageReadTime;
// A dial that gets no answer ends after this long (TCP, proxy, TLS and upgrade together; 45 s).
extern std::atomic<Duration> wsDialTimeout;

// One connection's read loop (starting its pinger); true when at least one
// message got past the acknowledgement.
bool wsReadLoop(const std::shared_ptr<client>& c, const WSConnectionPtr& conn);

// Threads of the channel still running (pingers, delayed closes,
// handlers), for checks that nothing is left behind.
int wsLiveTasks();

}  // namespace ostrevo::qxclient
