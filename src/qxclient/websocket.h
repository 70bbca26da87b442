// The websocket command channel: the platform's requests and pushes arrive over
// one websocket to the router, are acknowledged, expired, de-duplicated and
// handed to the handlers registered in WSDispatch, and answered with Reply.
// The transport and the message codec are net's.
#pragma once

#include "base/error.h"
#include "base/misc.h"
#include "net/message.h"
#include "net/ws_codec.h"
#include "net/ws_transport.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ostrevo::qxclient {

using net::BinaryMessage;
using net::CloseMessage;
using net::createWSDialer;
using net::decodeWSMessage;
using net::encodeWSMessage;
using net::NetConn;
using net::NetConnPtr;
using net::PingMessage;
using net::PongMessage;
using net::TextMessage;
using net::wsAck;
using net::WSConnection;
using WSConnectionPtr = net::WSConnectionPtr;
using net::wsDedupWindow;
using net::WSDialer;
using net::wsDialerBufferSize;
using net::WSDialerPtr;
using net::WSDialFunc;
using net::WSDialResult;
using net::wsDialTimeout;
using net::wsIsDuplicate;
using net::wsIsExpired;
using net::wsMessageDedup;
using net::WSMessageType;
using net::wsProxyDial;
using net::wsTCPDial;
using net::WSTimer;
using net::WSTimerPtr;

class Client;
class client;

// A message of the channel: the wire message with the client that received it
// and when, so that it can be answered.
struct WSMessage : net::WSMessage {
    std::shared_ptr<Client> cl;  // the client that received it
    Time recvAt{};

    // Sends the answer to this request; result is null when absent.
    Error Reply(const nlohmann::ordered_json& result) const;
};

using WSHandler = std::function<void(WSMessage)>;

// Keyed by Type + " " + Path. Filled while the process starts, read only afterwards.
extern std::map<std::string, WSHandler> WSDispatch;

// Dials the router for the client and, on success, makes the result its ws.
extern std::function<WSDialResult(client& c)> openWSConnection;

// Fixed values of the channel.
inline constexpr std::uint64_t wsReadLimit = 104857600;
inline constexpr auto wsCloseDelay = std::chrono::seconds(5);
inline constexpr auto wsReplyExpiry = std::chrono::seconds(60);

// Runs on the connection's own timer, not on the injected clock, so it is a
// process-wide setting that tests can shorten.
// Time to read one message once it has begun (60 s).
extern std::atomic<Duration> wsMessageReadTime;
// From ping to ping (20 s, a third of the pong timeout) and the longest wait for a
// pong (60 s): the pinger runs on the connection's timers.
extern std::atomic<Duration> wsPingInterval;
extern std::atomic<Duration> wsPongTimeout;

// One connection's read loop (starting its pinger on the connection's timers);
// true when at least one message got past the acknowledgement.
bool wsReadLoop(const std::shared_ptr<client>& c, const WSConnectionPtr& conn);

// Threads of the channel still running (delayed closes, handlers), for checks
// that nothing is left behind.
int wsLiveTasks();

}  // namespace ostrevo::qxclient
