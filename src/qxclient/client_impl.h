// The one implementation of Client. Kept in its own header so the websocket
// channel and the local interface can build on the same record.
#pragma once

#include "base/chan.h"
#include "base/thread_annotations.h"
#include "qxclient/client.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ostrevo::net {
class LocalServer;   // net/local_server.h
class WSConnection;  // net/ws_transport.h
}  // namespace ostrevo::net

namespace ostrevo::qxclient {

using net::LocalServer;
// The websocket channel (websocket.h) builds on this record, not the other way round.
using net::WSConnection;
using WSConnectionPtr = std::shared_ptr<WSConnection>;

// Where and how one request's log lines go.
struct requestLogger {
    bool enabled = true;  // false: no line at all
    bool verbose = false;
    std::string prefix;  // put in front of every line ("PROXY ")
    std::function<void(const std::string&)> out;
    void operator()(const std::string& line) const {
        if (enabled && out) out(prefix + line);
    }
};

// The log of standard output: only in debug mode, same line form as the process log.
void logToStdout(const std::string& line);

// Replaces every Authorization line up to its line feed by the hidden form and
// the value of client_secret by <hidden>.
std::string maskDump(std::string_view dump);

// Replaces the value of every "access_token" member of a JSON text by "<hidden>",
// so recorded and logged token replies carry no usable token.
std::string maskTokens(std::string_view body);

// Recording entries, written without separator or line break.
std::string recordGetEntry(const std::string& path, const std::string& dump);
std::string recordPostEntry(const std::string& url, const std::string& dump,
                            const std::string& respBody);

class client : public Client, public std::enable_shared_from_this<client> {
  public:
    client(std::string apiHost, std::string account, std::string agentVersion,
           std::function<Time()> now, std::function<void(Duration)> sleep);
    ~client() override;

    bool AuthOK() override;
    void WaitAuth(Duration max) override;
    Error AuthFailure() override;
    HTTPResult Get(const std::string& path) override;
    HTTPResult Post(const std::string& path, const std::string& contentType,
                    const std::string& body) override;
    HTTPResult PostLimited(const std::string& path, const std::string& contentType,
                           const std::string& body, size_t replyLimit) override;
    HTTPResult PostNolog(const std::string& path, const std::string& contentType,
                         const std::string& body) override;
    HTTPResult PostTSS(const std::string& path, const std::string& contentType,
                       const std::string& body) override;
    std::optional<std::string> Proxy() override;
    Error ReAuthenticate() override;
    void RecordHttp(std::shared_ptr<Writer> sink) override;
    Result<InstancePtr> Self() override;
    void SetDebug(bool on) override;
    Error SetProxy(const std::string& proxyUrl) override;
    void SetTSSHostname(const std::string& host) override;
    void StartAuth(const std::string& clientId, const std::string& clientSecret) override;
    ProxyEndpoint StartProxy(const std::string& address, int port, HTTPHandler handler) override;
    void Stop() override;
    bool Stopped() override;
    std::string TSSHostname() override;
    std::string AgentID() override;
    Time Now() override { return timeNow(); }
    void StartWebsocket() override;
    Error WSSendRaw(const std::string& bytes) override;
    Error WSSelfCheck() override;
    bool WSConnected() override;
    std::optional<PlatformFailure> LastFailure() override;
    // Keeps a failure for LastFailure, stamped with the client's clock.
    void noteFailure(std::string message);

    // Sends one request to "https://" + host + path with the standard headers,
    // keeping up to replyLimit bytes of the reply's body, then records it (when a
    // sink is set) and logs it through lg.
    HTTPResult doRequest(const std::string& method, const std::string& host,
                         const std::string& path, const std::string& contentType,
                         const std::string& body, const requestLogger& lg, size_t replyLimit = MiB);

    // Reads the body for logging and recording: at most 1 MiB, gunzipped when so
    // encoded. The response keeps its whole body, as far as its caller asked for it.
    static std::string readBody(const Response& resp);
    // What a log line shows of a reply's body: readBody, tokens masked, cut to an excerpt.
    static std::string loggedBody(const Response& resp);

    std::string HTTPServer();
    std::string WSServer();
    std::string AuthToken();
    // The headers every platform request carries: token, account, API version, user agent.
    Headers standardHeaders();
    // The most recent websocket connection (kept after it closed).
    WSConnectionPtr WS();
    void setWS(WSConnectionPtr conn);
    bool Debug() const { return debug_.load(); }
    requestLogger processLogger() const;
    requestLogger stdoutLogger() const;

    // Stores the credentials without starting the loop (ReAuthenticate alone).
    void setCredentials(const std::string& clientId, const std::string& clientSecret);

    // The local interface's handler: the secret check, then forwarding or the route table.
    void ServeHTTP(LocalRequest& req, ResponseWriter& w);
    // The secret check: true when the request may go on, else it has been answered 401.
    bool checkSecret(const LocalRequest& req, ResponseWriter& w);
    std::string ProxySecret();
    // Ends the local interface (tests; the agent serves until it exits).
    void StopProxy();

    // Blocks until the authentication loop has ended (after Stop), at most timeout.
    bool waitAuthLoopEnded(std::chrono::milliseconds timeout);

    const std::function<Time()> timeNow;
    const std::function<void(Duration)> timeSleep;

  private:
    void authLoop();
    void noteAuthResult(const Error& err);
    void wsLoop();
    void setWSConnected(bool on);
    // The websocket loop's dial outcomes, which the self-check waits for.
    void noteWSDial(const Error& err);
    void forward(LocalRequest& req, ResponseWriter& w);

    Mutex mu_;                                 // the client's lock
    std::condition_variable_any authArrived_;  // a new token, under mu_
    TransferOptions cl_;
    std::string account_;
    std::atomic<bool> debug_{false};
    std::string clientId_ GUARDED_BY(mu_);
    std::string clientSecret_ GUARDED_BY(mu_);
    std::string authToken_ GUARDED_BY(mu_);
    Time authExpires_ GUARDED_BY(mu_){};
    std::string agentId_ GUARDED_BY(mu_);
    std::string httpServer_ GUARDED_BY(mu_);
    std::string wsServer_ GUARDED_BY(mu_);
    bool stop_ GUARDED_BY(mu_) = false;
    std::string ovVersion_;
    WSConnectionPtr ws_ GUARDED_BY(mu_);
    bool wsConnected_ GUARDED_BY(mu_) = false;
    std::optional<PlatformFailure> lastFailure_ GUARDED_BY(mu_);
    Error authErr_ GUARDED_BY(mu_);
    // From StartWebsocket until its first dial has an outcome.
    bool wsFirstDialPending_ GUARDED_BY(mu_) = false;
    Error wsDialErr_ GUARDED_BY(mu_);  // of the latest dial; none after a success
    std::condition_variable_any wsDialed_;
    // Serialises websocket data writes. Not the client's lock, so a write that
    // hangs on a stalled peer holds up only other writes, not every request.
    std::mutex wsWriteMu_;

    // Single settings read without the client's lock, each as one value.
    mutable Mutex settingsMu_;
    std::optional<std::string> proxy_ GUARDED_BY(settingsMu_);
    std::string tssServer_ GUARDED_BY(settingsMu_);
    std::shared_ptr<Writer> recorder_ GUARDED_BY(settingsMu_);

    // The local interface: its secret, the "/orv/" route table and the server.
    Mutex proxyMu_;
    std::string proxySecret_ GUARDED_BY(proxyMu_);
    HTTPHandler extraHandler_ GUARDED_BY(proxyMu_);
    std::shared_ptr<LocalServer> proxyServer_ GUARDED_BY(proxyMu_);

    std::shared_ptr<Chan<Unit>> authLoopEnded_ = std::make_shared<Chan<Unit>>(1);
};

}  // namespace ostrevo::qxclient
