// The platform client: the agent's one authenticated link to the platform.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/misc.h"
#include "base/streams.h"
#include "net/handles.h"
#include "net/local_request.h"
#include "net/message.h"
#include "net/transfer.h"
#include "net/url.h"
#include "qxclient/instance.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrevo::qxclient {

// The transport's values and calls, as the platform's code names them.
using net::connectionsOpened;
using net::Headers;
using net::HTTPHandler;
using net::HTTPRequest;
using net::HTTPResult;
using net::LocalRequest;
using net::parseURL;
using net::perform;
using net::releaseThreadTransfer;
using net::Response;
using net::ResponsePtr;
using net::ResponseWriter;
using net::setProxyEnv;
using net::statusLine;
using net::TransferFailure;
using net::TransferOptions;
using net::writeText;

// Where the local interface listens and its secret; all empty when it did not start.
struct ProxyEndpoint {
    std::string address;
    int port = 0;
    std::string secret;
};

// A failure of the client's traffic with the platform, as it was logged, and when.
struct PlatformFailure {
    std::string message;
    Time at{};
};

class Client {
  public:
    virtual ~Client() = default;
    // True while the token is valid.
    virtual bool AuthOK() = 0;
    // Waits at most max (through timeSleep here), returning early once a token has
    // arrived; callers test AuthOK after it.
    virtual void WaitAuth(Duration max) { timeSleep(max); }
    // The error of the latest authentication attempt; none once one succeeded.
    virtual Error AuthFailure() { return {}; }
    // Requests keep the promise of HTTPResult: a response whenever there is no error.
    virtual HTTPResult Get(const std::string& path) = 0;
    // Logs to the process log.
    virtual HTTPResult Post(const std::string& path, const std::string& contentType,
                            const std::string& body) = 0;
    // As Post, keeping up to replyLimit bytes of the reply's body instead of 1 MiB, for
    // the callers whose replies may be larger (the login policy). Clients that hold
    // their replies already just cut them there.
    virtual HTTPResult PostLimited(const std::string& path, const std::string& contentType,
                                   const std::string& body, size_t replyLimit) {
        HTTPResult res = Post(path, contentType, body);
        if (res.resp && res.resp->Body.size() > replyLimit) res.resp->Body.resize(replyLimit);
        return res;
    }
    // Logs only to standard output and only in debug mode (audit entries use it).
    virtual HTTPResult PostNolog(const std::string& path, const std::string& contentType,
                                 const std::string& body) = 0;
    // As PostNolog, to the time-series host.
    virtual HTTPResult PostTSS(const std::string& path, const std::string& contentType,
                               const std::string& body) = 0;
    // The external proxy URL last set, if any.
    virtual std::optional<std::string> Proxy() = 0;
    virtual Error ReAuthenticate() = 0;
    virtual void RecordHttp(std::shared_ptr<Writer> sink) = 0;
    virtual Result<InstancePtr> Self() = 0;
    virtual void SetDebug(bool on) = 0;
    virtual Error SetProxy(const std::string& proxyUrl) = 0;
    virtual void SetTSSHostname(const std::string& host) = 0;
    virtual void StartAuth(const std::string& clientId, const std::string& clientSecret) = 0;
    // Starts the local interface on address:port (port 0: any free one) with the
    // route table for "/orv/"; the endpoint it serves on and its secret, or all
    // empty when it did not start. Clients without a local interface return that.
    virtual ProxyEndpoint StartProxy(const std::string& address, int port, HTTPHandler handler) {
        (void)address, (void)port, (void)handler;
        return {};
    }
    virtual void Stop() = 0;
    virtual bool Stopped() = 0;
    virtual std::string TSSHostname() = 0;

    // The client's own agent id, which its websocket replies carry.
    virtual std::string AgentID() = 0;
    // The client's clock (timeNow unless replaced).
    virtual Time Now() = 0;
    // Starts the websocket connection loop in the background and returns at once.
    virtual void StartWebsocket() = 0;
    // Sends one text message on the current websocket, serialised with other data writes.
    virtual Error WSSendRaw(const std::string& bytes) = 0;
    // Succeeds once a websocket has been opened; tries 5 times, 1 s apart.
    virtual Error WSSelfCheck() = 0;
    // Whether a websocket to the router is open and being read now.
    virtual bool WSConnected() { return false; }
    // The most recent failed request, authentication or websocket connection; none yet
    // when empty. Requests forwarded for local callers are theirs, not the agent's.
    virtual std::optional<PlatformFailure> LastFailure() { return std::nullopt; }
};

using ClientPtr = std::shared_ptr<Client>;

// Creates the client; sends nothing. now and sleep default to timeNow and timeSleep.
ClientPtr NewClient(const std::string& apiHost, const std::string& account,
                    const std::string& agentVersion, std::function<Time()> now = nullptr,
                    std::function<void(Duration)> sleep = nullptr);

}  // namespace ostrevo::qxclient

namespace ostrevo {
// The process-wide platform client, created during start-up.
extern qxclient::ClientPtr quorvex;
}  // namespace ostrevo
