#include "qxclient/websocket.h"

#include "base/log.h"
#include "base/misc.h"
#include "base/os.h"
#include "base/task.h"
#include "qxclient/auth.h"
#include "qxclient/client_impl.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrevo::qxclient {

using namespace std::chrono_literals;

std::map<std::string, WSHandler> WSDispatch;
std::atomic<Duration> wsMessageReadTime{std::chrono::seconds(60)};
std::atomic<Duration> wsPingInterval{std::chrono::seconds(20)};
std::atomic<Duration> wsPongTimeout{std::chrono::seconds(60)};

namespace {

constexpr int wsSelfCheckTries = 5;

// The channel's short tasks; each ends by itself, the shutdown asks them to.
// Never destroyed, like the process's own group; the exit joins the one that
// ended last.
TaskGroup& wsTasks() {
    static auto* group = [] {
        auto* g = new TaskGroup("ws-task");
        std::atexit([] { wsTasks().joinEndedAtExit(exitGrace); });
        return g;
    }();
    return *group;
}

template <typename F>
void spawnTask(F&& f) {
    auto err = wsTasks().tryStart("ws-task", std::forward<F>(f));
    if (!err.empty()) logf("WS: cannot start a task: {}", err);
}

std::string expiryText(int64_t seconds) {
    return formatTimeZone(static_cast<std::time_t>(seconds));
}

}  // namespace

int wsLiveTasks() {
    return static_cast<int>(wsTasks().live());
}

// Wraps result with the request's uuid, sender and time since receipt, and sends it as an event
// for the routing key "response". It blocks until the text is written, and fails when the message
// has no client or no websocket is open.
Error WSMessage::Reply(const nlohmann::ordered_json& result) const {
    if (!cl) return Error("no client to reply with");
    Time now = cl->Now();
    double duration = std::chrono::duration<double>(now - recvAt).count();
    nlohmann::ordered_json data;
    data["duration"] = duration;
    data["request_from"] = From;
    data["request_uuid"] = Uuid;
    data["result"] = result;
    WSMessage reply;
    // The uuid is made from the clock in nanoseconds, so two replies differ as long as their clock
    // readings do.
    reply.Uuid = fmt::format(
        "very-unique-orv-{}",
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    reply.From = cl->AgentID();
    // The expiry is cut down to whole seconds, so it may fall up to a second short of
    // wsReplyExpiry.
    reply.ExpiresAt =
        std::chrono::duration_cast<std::chrono::seconds>((now + wsReplyExpiry).time_since_epoch())
            .count();
    nlohmann::ordered_json event = encodeWSMessage(reply);
    // Set on the encoded event and not through reply.Data, whose plain json type would sort the
    // keys. Assigning to the existing key keeps its place among the fields.
    event["data"] = std::move(data);
    nlohmann::ordered_json envelope;
    envelope["event"] = std::move(event);
    envelope["routing_keys"] = nlohmann::ordered_json::array({"response"});
    logf("WS: reply to {}", Uuid);
    std::string text;
    // dump throws when result holds a string that is not UTF-8; the caller gets that as an Error
    // instead of an exception.
    try {
        text = envelope.dump();
    } catch (const std::exception& e) {
        return errorf("cannot encode reply: {}", e.what());
    }
    return cl->WSSendRaw(text);
}

std::function<WSDialResult(client&)> openWSConnection = [](client& c) -> WSDialResult {
    std::optional<std::string> proxy = c.Proxy();
    WSDialFunc dial;
    if (proxy) {
        dial = [p = *proxy](const std::string& address) { return wsProxyDial(p, address); };
    } else {
        dial = wsTCPDial;
    }
    WSDialerPtr dialer = createWSDialer(dial);
    Headers h = c.standardHeaders();
    h.Set("X-API-VERSION", "2.0");
    h.Set("Origin", "Corridon");
    std::string url = "wss://" + c.WSServer() + "/router/connect";
    logf("Opening Websocket to {}\n", url);
    WSDialResult r = dialer->Dial(url, h);
    if (r.err) {
        std::string second;
        if (r.resp) {
            second = r.resp->Status;
            // One read of up to 80 bytes of the body.
            std::string body = r.resp->Body.substr(0, 80);
            if (!body.empty()) second += " -- " + body;
        }
        r.err = errorf("{} -- {}", r.err, second).withCauseOf(r.err);
        return r;
    }
    c.setWS(r.conn);
    return r;
};

// ---- The channel ------------------------------------------------------------

namespace {

// Reads a message to its end; more than limit bytes is an error.
Result<std::string> readWhole(Reader& rd, size_t limit) {
    std::string out;
    std::string buf(65536, '\0');
    for (;;) {
        auto [n, err] = rd.Read(buf.data(), buf.size());
        out.append(buf.data(), n);
        // Checked before the end of the message, so an oversized one fails even when complete.
        // Exactly limit bytes are accepted.
        if (out.size() > limit) return {{}, Error("websocket: read limit exceeded")};
        if (err == ioEOF) return {std::move(out), {}};
        if (err) return {{}, err};
    }
}

// Pings and keeps the pong deadline on the connection's own timers, so that an
// idle connection wakes only its I/O thread, and only to ping and to read the
// pong. A pong re-arms the deadline without waking anything.
class pinger : public std::enable_shared_from_this<pinger> {
  public:
    explicit pinger(WSConnectionPtr conn)
        : conn_(std::move(conn)), next_(conn_->NewTimer()), pongDeadline_(conn_->NewTimer()) {}

    void start() {
        // The connection keeps its handler: a strong reference here would keep the
        // pinger, and through it the connection, alive for ever.
        conn_->SetPongHandler([weak = weak_from_this()](const std::string&) {
            if (auto self = weak.lock()) self->ponged();
        });
        armPongDeadline();
        ping();
    }

  private:
    void armPongDeadline() {
        pongDeadline_->Arm(wsPongTimeout.load(), [self = shared_from_this()] { self->deadline(); });
    }

    void ponged() {
        std::lock_guard lock(mu_);
        if (!timedOut_ && !ended_) armPongDeadline();
    }

    // The next ping is due t + interval after this one began, whatever its write took.
    void ping() {
        {
            std::lock_guard lock(mu_);
            writing_ = true;
            pingDue_ = false;
        }
        auto self = shared_from_this();
        next_->Arm(wsPingInterval.load(), [self] { self->pingTime(); });
        conn_->WriteControlAsync(PingMessage, "", wsPingInterval.load(),
                                 [self](Error err) { self->pinged(std::move(err)); });
    }

    void pingTime() {
        {
            std::lock_guard lock(mu_);
            if (writing_) {
                pingDue_ = true;
                return;
            }
        }
        ping();
    }

    // As a pinger that waits for each write: the deadline is looked at only once
    // the ping in flight is out.
    void pinged(Error err) {
        std::unique_lock lock(mu_);
        writing_ = false;
        if (err) {
            ended_ = true;
            lock.unlock();
            next_->Cancel();
            pongDeadline_->Cancel();
            logf("WS: error sending ping: {}", err);
            (void)conn_->Close();
            return;
        }
        bool timeout = std::exchange(timeoutDue_, false);
        bool due = pingDue_;
        lock.unlock();
        if (timeout) {
            timeOut();
        } else if (due) {
            ping();
        }
    }

    void deadline() {
        {
            std::lock_guard lock(mu_);
            if (timedOut_ || ended_) return;
            if (writing_) {
                timeoutDue_ = true;
                return;
            }
        }
        timeOut();
    }

    // The close frame, 5 s, the close; then the next ping, which fails and ends this.
    void timeOut() {
        {
            std::lock_guard lock(mu_);
            timedOut_ = true;
        }
        next_->Cancel();
        logf("WS: ping timed out! Sending close message.");
        auto self = shared_from_this();
        conn_->WriteControlAsync(CloseMessage, "", 1s, [self](const Error&) {
            self->next_->Arm(wsCloseDelay, [self] {
                (void)self->conn_->Close();
                self->ping();
            });
        });
    }

    WSConnectionPtr conn_;
    WSTimerPtr next_;  // the next ping, or the close after a time-out
    WSTimerPtr pongDeadline_;
    std::mutex mu_;
    bool writing_ = false;     // a ping is in flight
    bool pingDue_ = false;     // its successor's time came meanwhile
    bool timeoutDue_ = false;  // so did the pong deadline
    bool timedOut_ = false;
    bool ended_ = false;
};

}  // namespace

bool wsReadLoop(const std::shared_ptr<client>& c, const WSConnectionPtr& conn) {
    std::make_shared<pinger>(conn)->start();
    bool any = false;
    for (;;) {
        conn->SetReadDeadline(Time{});
        auto [next, err] = conn->NextReader();
        if (err) {
            logf("WS: ReadMessage {}", err);
            break;
        }
        if (next.type != TextMessage) {
            logf("WS: invalid message type={}", next.type);
            break;
        }
        conn->SetReadDeadline(c->timeNow() + wsMessageReadTime.load());
        auto [text, rerr] = readWhole(*next.reader, wsReadLimit);
        WSMessage msg;
        msg.cl = c;
        msg.recvAt = c->timeNow();
        Error derr = rerr ? rerr : decodeWSMessage(text, msg);
        if (derr) {
            logf("WS: Error reading or unmarshalling message: {}", derr);
            break;
        }
        if (Error aerr = c->WSSendRaw(wsAck(msg.Uuid))) {
            logf("WS: Error sending ack: {}", aerr);
            break;
        }
        any = true;
        if (wsIsExpired(msg, c->timeNow())) {
            logf("WS: Expired message {} {} (expired at {})", msg.Type, msg.Path,
                 expiryText(msg.ExpiresAt));
        } else if (wsIsDuplicate(msg)) {
            logf("WS: Duplicate message {} {}", msg.Type, msg.Path);
        } else {
            std::string key = msg.Type + " " + msg.Path;
            auto it = WSDispatch.find(key);
            if (it != WSDispatch.end()) {
                logf("WS: dispatching '{}' for {}", key, msg.Uuid);
                spawnTask([h = it->second, key, msg = std::move(msg)]() mutable {
                    try {
                        h(std::move(msg));
                    } catch (const std::exception& e) {
                        logf("WS: handler for '{}' failed: {}", key, e.what());
                    }
                });
            } else {
                logf("WS: no handler for '{}'", key);
                logf("WS: details: {}", text);
            }
        }
    }
    spawnTask([c, conn] {
        c->timeSleep(wsCloseDelay);
        logf("WS: closing");
        (void)conn->Close();
    });
    return any;
}

void client::StartWebsocket() {
    {
        LockGuard lock(mu_);
        wsFirstDialPending_ = true;
    }
    agentTasks().start("ws-loop", [self = shared_from_this()] { self->wsLoop(); });
}

void client::wsLoop() {
    requestTimer t;
    auto self = shared_from_this();
    auto st = taskStopToken();
    // A stop ends the read of the connection that is open, and the loop with it.
    std::stop_callback onStop(st, [this] {
        if (auto conn = WS()) (void)conn->Close();
    });
    while (!Stopped() && !st.stop_requested()) {
        Time now = timeNow();
        if (t.next > now) timeSleep(t.next - now);
        if (st.stop_requested()) break;
        Time start = timeNow();
        if (!AuthOK()) {
            t.next = std::max(t.next, start + 1s);
            continue;
        }
        WSDialResult r = openWSConnection(*this);
        noteWSDial(r.err);
        if (r.err) {
            logf("WS connect: {}", r.err);
            noteFailure(fmt::format("WS connect: {}", r.err));
            t.failure(start);
        } else {
            r.conn->SetReadLimit(wsReadLimit);
            setWSConnected(true);
            bool any = wsReadLoop(self, r.conn);
            setWSConnected(false);
            if (any) {
                t.success(start);
            } else {
                t.failure(start);
            }
        }
        logf("doWsConnection is exiting");
    }
}

Error client::WSSendRaw(const std::string& bytes) {
    WSConnectionPtr conn = WS();
    if (!conn) return Error("Ooops, websocket not open yet");
    // Acks from the read loop and replies from handler threads meet here, and the lock keeps their
    // writes one after another. The local pointer keeps the connection alive during the write.
    std::lock_guard lock(wsWriteMu_);
    return conn->WriteMessage(TextMessage, bytes);
}

void client::noteWSDial(const Error& err) {
    {
        LockGuard lock(mu_);
        wsFirstDialPending_ = false;
        wsDialErr_ = err;
    }
    wsDialed_.notify_all();
}

Error client::WSSelfCheck() {
    // The check starts right after the loop: tested before its first dial has ended, a
    // connection about to open would count as a failed check. That dial is bounded by
    // its own time limit; the wait, by the check's 5 s.
    {
        auto until = std::chrono::steady_clock::now() + wsSelfCheckTries * 1s;
        UniqueLock lock(mu_);
        while (wsFirstDialPending_ && !ws_)
            if (wsDialed_.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    for (int i = 0; i < wsSelfCheckTries; ++i) {
        if (WS()) return {};
        logf("WS: Websocket connection check failed - retrying");
        timeSleep(1s);
    }
    Error dialErr;
    {
        LockGuard lock(mu_);
        dialErr = wsDialErr_;
    }
    return Error("Websocket connection not open").withCauseOf(dialErr);
}

}  // namespace ostrevo::qxclient
