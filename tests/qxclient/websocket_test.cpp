// The command channel against fake connections and a simulated clock: the
// connection loop's schedule, the pinger, message decoding, acknowledgement,
// expiry, de-duplication, dispatch and the reply envelope.
#include "qxclient/websocket.h"

#include "base/task.h"
#include "qxclient/client_impl.h"
#include "support/client_stub.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace ostrevo::qxclient {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;

// A clock that moves only when the test steps it. step() waits until every
// thread taking part is blocked (asleep on this clock or parked in a fake
// connection), then moves to the earliest wake-up, so that runs are exact.
// Its timers run inside step(), on the stepping thread, as a connection's
// timers run on its I/O thread; those due at the same time run in the order
// they were armed.
class SimClock {
  public:
    using TimerKey = std::pair<Time, int>;
    Time now() {
        std::lock_guard lock(mu_);
        return t_;
    }
    void sleep(Duration d) {
        std::unique_lock lock(mu_);
        if (released_) return;
        Time until = t_ + d;
        ++sleeps_;
        auto it = waits_.insert(until);
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_ || t_ >= until; });
        waits_.erase(it);
        cv_.notify_all();
    }
    void park(int delta) {
        std::lock_guard lock(mu_);
        parked_ += delta;
        cv_.notify_all();
    }
    TimerKey at(Time when, std::function<void()> fn) {
        std::lock_guard lock(mu_);
        TimerKey key{when, ++timerSeq_};
        if (!released_) timers_.emplace(key, std::move(fn));
        return key;
    }
    void cancel(TimerKey key) {
        std::function<void()> dropped;
        std::lock_guard lock(mu_);
        auto it = timers_.find(key);
        if (it == timers_.end()) return;
        dropped = std::move(it->second);
        timers_.erase(it);
    }
    // participants: how many threads should be blocked when all is quiet.
    bool step(const std::function<int()>& participants) {
        std::unique_lock lock(mu_);
        // Generous: a thread start can take seconds on a loaded machine under Wine.
        auto end = std::chrono::steady_clock::now() + 60s;
        while (blocked() != participants()) {
            if (std::chrono::steady_clock::now() > end) return false;
            cv_.wait_for(lock, 1ms);
        }
        // A timer due now runs before the clock moves on.
        if (timers_.empty() || timers_.begin()->first.first > t_) {
            auto it = waits_.upper_bound(t_);
            if (it == waits_.end() && timers_.empty()) return false;
            Time next = it == waits_.end() ? timers_.begin()->first.first : *it;
            if (!timers_.empty()) next = std::min(next, timers_.begin()->first.first);
            t_ = next;
            cv_.notify_all();
        }
        if (!timers_.empty() && timers_.begin()->first.first <= t_) {
            auto fn = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            ++sleeps_;
            lock.unlock();
            fn();
        }
        return true;
    }
    void release() {
        std::map<TimerKey, std::function<void()>> dropped;
        std::lock_guard lock(mu_);
        released_ = true;
        dropped.swap(timers_);
        cv_.notify_all();
    }
    Duration since(Time start) { return now() - start; }
    // Sleeps begun and timers run so far: each is one wake-up of a thread on
    // this clock.
    int sleeps() {
        std::lock_guard lock(mu_);
        return sleeps_;
    }

  private:
    int blocked() const {
        int n = parked_;
        // A sleeper whose time has come counts as running even before its thread has removed the
        // entry. That makes step() wait until the thread has acted and blocked again.
        for (Time w : waits_)
            if (w > t_) ++n;
        return n;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    Time t_ = Time(std::chrono::seconds(1'800'000'000));
    std::multiset<Time> waits_;
    std::map<TimerKey, std::function<void()>> timers_;
    int timerSeq_ = 0;
    int parked_ = 0;
    int sleeps_ = 0;
    bool released_ = false;
};

// Cuts off fractions, so 1.9 s gives 1.
int64_t secs(Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// One incoming item of a fake connection.
struct Incoming {
    int type = TextMessage;
    std::string text;
    Error err;              // instead of a message
    Duration sleepFirst{};  // clock time the wait takes before the item arrives
    // The message begins with text, then the rest never comes: a read waits for the
    // read deadline in force (on the clock), or until the close when there is none.
    bool stall = false;
};

// A connection whose incoming side is scripted; once the script is used up it
// waits (parked) until closed. Records everything written.
class FakeConn : public WSConnection {
  public:
    FakeConn(std::shared_ptr<SimClock> clock, std::vector<Incoming> script)
        : clock_(std::move(clock)), script_(script.begin(), script.end()) {}

    Error Close() override {
        std::lock_guard lock(mu_);
        if (!closed_) closedAt_ = clock_->now();
        closed_ = true;
        ++closes_;
        wake();
        return {};
    }
    Result<Next> NextReader() override {
        std::unique_lock lock(mu_);
        if (script_.empty()) {
            parked_ = true;
            clock_->park(1);
            cv_.wait(lock, [&] { return closed_ || !script_.empty(); });
            if (parked_) {
                parked_ = false;
                clock_->park(-1);
            }
        }
        if (closed_) return {{}, Error("use of closed network connection")};
        Incoming in = script_.front();
        script_.pop_front();
        if (in.sleepFirst > Duration::zero()) {
            lock.unlock();
            clock_->sleep(in.sleepFirst);
            lock.lock();
        }
        if (in.err) return {{}, in.err};
        if (in.stall) return {{in.type, std::make_shared<stalledReader>(this, in.text)}, {}};
        return {{in.type, std::make_shared<StringReader>(in.text)}, {}};
    }
    void SetPongHandler(std::function<void(const std::string&)> h) override {
        std::lock_guard lock(mu_);
        pong_ = std::move(h);
    }
    void SetReadDeadline(Time t) override {
        std::lock_guard lock(mu_);
        deadlines_.push_back(t);
    }
    void SetReadLimit(std::uint64_t bytes) override {
        std::lock_guard lock(mu_);
        limit_ = bytes;
    }
    Error WriteControl(int type, const std::string&, Time deadline) override {
        {
            std::lock_guard lock(mu_);
            if (closed_) return Error("use of closed network connection");
            controls_.push_back({type, clock_->now(), deadline});
        }
        if (type == PingMessage && autoPong) pong();
        return {};
    }
    Error WriteMessage(int, const std::string& payload) override {
        std::lock_guard lock(mu_);
        if (closed_) return Error("use of closed network connection");
        texts_.push_back(payload);
        return {};
    }
    void WriteControlAsync(int type, const std::string& payload, Duration timeout,
                           std::function<void(Error)> done) override {
        if (type == PingMessage && stallPings) {
            // The peer reads nothing more: the write ends at its deadline.
            clock_->at(clock_->now() + timeout, [done] { done(Error("i/o timeout")); });
            return;
        }
        done(WriteControl(type, payload, clock_->now() + timeout));
    }
    WSTimerPtr NewTimer() override { return std::make_shared<timer>(clock_); }

    std::atomic<bool> autoPong{false};    // every ping is answered at once
    std::atomic<bool> stallPings{false};  // pings stay in flight until their deadline

    void push(Incoming in) {
        std::lock_guard lock(mu_);
        script_.push_back(std::move(in));
        wake();
    }
    void pong() {
        std::function<void(const std::string&)> h;
        {
            std::lock_guard lock(mu_);
            h = pong_;
        }
        // Called without the lock, since the handler may call back into this connection, and a
        // method such as SetReadDeadline takes mu_ itself.
        if (h) h("");
    }
    struct Control {
        int type;
        Time at;
        Time deadline;
    };
    std::vector<Control> controls() {
        std::lock_guard lock(mu_);
        return controls_;
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mu_);
        return texts_;
    }
    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }
    Time closedAt() {
        std::lock_guard lock(mu_);
        return closedAt_;
    }
    std::uint64_t limit() {
        std::lock_guard lock(mu_);
        return limit_;
    }

  private:
    struct timer : WSTimer {
        explicit timer(std::shared_ptr<SimClock> c) : clock(std::move(c)) {}
        void Arm(Duration d, std::function<void()> fn) override {
            std::lock_guard lock(mu);
            if (armed) clock->cancel(*armed);
            armed = clock->at(clock->now() + d, std::move(fn));
        }
        void Cancel() override {
            std::lock_guard lock(mu);
            if (armed) clock->cancel(*armed);
            armed.reset();
        }
        std::shared_ptr<SimClock> clock;
        std::mutex mu;
        std::optional<SimClock::TimerKey> armed;
    };
    struct stalledReader : Reader {
        stalledReader(FakeConn* c, std::string t) : conn(c), first(std::move(t)) {}
        FakeConn* conn;
        std::string first;
        Result<size_t> Read(char* buf, size_t n) override {
            if (!first.empty()) {
                size_t k = std::min(n, first.size());
                std::memcpy(buf, first.data(), k);
                first.erase(0, k);
                return {k, {}};
            }
            return {0, conn->awaitDeadline()};
        }
    };
    Error awaitDeadline() {
        std::unique_lock lock(mu_);
        Time deadline = deadlines_.empty() ? Time{} : deadlines_.back();
        if (deadline == Time{}) {
            parked_ = true;
            clock_->park(1);
            cv_.wait(lock, [&] { return closed_; });
            wake();
            return Error("use of closed network connection");
        }
        lock.unlock();
        clock_->sleep(deadline - clock_->now());
        return Error("i/o timeout");
    }

    // The parked reader counts as running from the moment it is woken, so that the
    // clock does not move on before it got the chance to act.
    void wake() {
        // Callers hold mu_. Clearing the flag here tells the reader that its place in the count
        // has been given back.
        if (parked_) {
            parked_ = false;
            clock_->park(-1);
        }
        cv_.notify_all();
    }

    std::shared_ptr<SimClock> clock_;
    bool parked_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Incoming> script_;
    bool closed_ = false;
    int closes_ = 0;
    Time closedAt_{};
    std::function<void(const std::string&)> pong_;
    std::vector<Time> deadlines_;
    std::uint64_t limit_ = 0;
    std::vector<Control> controls_;
    std::vector<std::string> texts_;
};

// The real client with its authentication and stop answered by the test.
class testClient : public client {
  public:
    // Both functions hold their own share of the clock, so it lives at least as long as the
    // client.
    explicit testClient(const std::shared_ptr<SimClock>& clk)
        : client(
              "api.example", "1", "1.0.0", [clk] { return clk->now(); },
              [clk](Duration d) { clk->sleep(d); }) {}
    bool AuthOK() override {
        std::lock_guard lock(m);
        return authAfter-- <= 0;
    }
    bool Stopped() override {
        std::lock_guard lock(m);
        // Shows that the loop has asked after stop was set. From then on its thread no longer
        // counts among those that block on the clock.
        if (stop) stopSeen = true;
        return stop;
    }
    std::mutex m;
    int authAfter = 0;  // this many AuthOK() calls answer false first
    bool stop = false;
    bool stopSeen = false;
};

class WebsocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedDispatch = WSDispatch;
        savedOpen = openWSConnection;
        WSDispatch.clear();
        wsMessageDedup.clear();
        WSDispatch["Request /t/echo"] = [this](WSMessage m) {
            std::lock_guard lock(hmu);
            handled.push_back(m.Uuid);
            hcv.notify_all();
        };
    }
    void TearDown() override {
        clock->release();
        // Every task of the channel ends once the clock lets go.
        auto end = std::chrono::steady_clock::now() + 60s;
        while (wsLiveTasks() > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(wsLiveTasks(), 0);
        // The channel's loop (a test that starts it stops it) ends before what it logs to goes.
        EXPECT_TRUE(agentTasks().waitLive(0, 60s));
        WSDispatch = savedDispatch;
        openWSConnection = savedOpen;
    }
    std::vector<std::string> handledIds() {
        std::lock_guard lock(hmu);
        return handled;
    }
    bool waitHandled(size_t n) {
        std::unique_lock lock(hmu);
        // Each handler is a thread of its own, which under Wine on a loaded
        // machine has started seconds late.
        return hcv.wait_for(lock, 60s, [&] { return handled.size() >= n; });
    }

    // Declared before the client, whose initialiser needs it.
    std::shared_ptr<SimClock> clock = std::make_shared<SimClock>();
    std::shared_ptr<testClient> c = std::make_shared<testClient>(clock);
    std::map<std::string, WSHandler> savedDispatch;
    std::function<WSDialResult(client&)> savedOpen;
    std::mutex hmu;
    std::condition_variable hcv;
    std::vector<std::string> handled;
    LogCapture log;
};

// Doubled braces are fmt's way to write one. extra goes in right before the closing brace, so it
// must start with a comma, and uuid and path are inserted without escaping. An expires_at of 0
// means that the message does not expire.
std::string msgText(const std::string& uuid, const std::string& path = "/t/echo",
                    const std::string& extra = "") {
    return fmt::format(R"({{"uuid":"{}","from":"router","version":2,"type":"Request","path":"{}",)"
                       R"("data":{{}},"reply_to":"","expires_at":0{}}})",
                       uuid, path, extra);
}

TEST_F(WebsocketTest, LoopWaitsForAuthAndBacksOffFromEachConnectionsStart) {
    c->authAfter = 2;
    Time t0 = clock->now();
    std::vector<int64_t> dials;
    std::vector<std::shared_ptr<FakeConn>> conns;
    std::mutex dm;
    openWSConnection = [&](client& cl) -> WSDialResult {
        std::lock_guard lock(dm);
        // Seconds since the start of the test at which each connection was tried; the schedule is
        // judged by this list.
        dials.push_back(secs(clock->since(t0)));
        size_t n = dials.size();
        std::shared_ptr<FakeConn> conn;
        if (n == 3) {  // dropped before any message: the back-off grows
            conn = std::make_shared<FakeConn>(clock, std::vector<Incoming>{{.err = Error("EOF")}});
        } else if (n == 4) {  // one message, then dropped at once: 2 s after its start
            conn = std::make_shared<FakeConn>(
                clock,
                std::vector<Incoming>{{.text = msgText("m1", "/none")}, {.err = Error("EOF")}});
        } else if (n == 5) {  // one message, up for 10 s: reconnects at once
            conn = std::make_shared<FakeConn>(
                clock, std::vector<Incoming>{{.text = msgText("m2", "/none")},
                                             {.err = Error("EOF"), .sleepFirst = 10s}});
        } else if (n == 7) {
            // The seventh dial asks the loop to stop and is itself refused, since conn stays null.
            std::lock_guard slock(c->m);
            c->stop = true;
        }
        if (!conn) return {nullptr, nullptr, Error("refused")};
        conns.push_back(conn);
        cl.setWS(conn);
        return {conn, nullptr, {}};
    };
    c->StartWebsocket();
    auto stopSeen = [&] {
        std::lock_guard lock(c->m);
        return c->stopSeen;
    };
    for (int i = 0; i < 500 && !stopSeen(); ++i) {
        // The connection loop counts as one thread until it has seen the stop. wsLiveTasks() adds
        // the channel's other tasks, such as pingers and handlers.
        bool moved = clock->step([&] { return (stopSeen() ? 0 : 1) + wsLiveTasks(); });
        // Once the loop has ended there may be no sleeper left, so a failed step is then the
        // normal end.
        if (!moved && stopSeen()) break;
        ASSERT_TRUE(moved) << log.text() << " live=" << wsLiveTasks() << " i=" << i;
    }
    {
        std::lock_guard lock(c->m);
        ASSERT_TRUE(c->stopSeen);
    }
    // Auth at 2 s; refused twice (2, 4 s); dropped without a message (8 s);
    // a message (2 s from start); a 10 s connection (at once); then doubled from 2 s.
    EXPECT_EQ(dials, (std::vector<int64_t>{2, 4, 8, 16, 18, 28, 32}));
    EXPECT_TRUE(log.has("WS connect: refused\n"));
    EXPECT_TRUE(log.has("doWsConnection is exiting"));
    for (auto& conn : conns) EXPECT_EQ(conn->limit(), wsReadLimit);
}

TEST_F(WebsocketTest, PingsEvery20sAndClosesAfter60sWithoutPong) {
    auto conn = std::make_shared<FakeConn>(clock, std::vector<Incoming>{});
    c->setWS(conn);
    Time t0 = clock->now();
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        wsReadLoop(c, conn);
        ended = true;
    });
    auto participants = [&] { return (ended ? 0 : 1) + wsLiveTasks(); };
    bool ponged = false;
    for (int i = 0; i < 500 && !(ended && wsLiveTasks() == 0); ++i) {
        // The channel sleeps from ping to ping, so the clock's steps are 20 s.
        if (!ponged && clock->since(t0) >= 40s) {
            conn->pong();  // moves the timeout to 100 s
            ponged = true;
        }
        if (!clock->step(participants)) break;
    }
    reader.join();
    std::vector<int64_t> pings;
    std::vector<FakeConn::Control> closes;
    for (auto& ctl : conn->controls()) {
        if (ctl.type == PingMessage) {
            pings.push_back(secs(ctl.at - t0));
            EXPECT_EQ(ctl.deadline - ctl.at, 20s);
        } else if (ctl.type == CloseMessage) {
            closes.push_back(ctl);
        }
    }
    EXPECT_EQ(pings, (std::vector<int64_t>{0, 20, 40, 60, 80}));
    ASSERT_EQ(closes.size(), 1u) << log.text();
    EXPECT_EQ(secs(closes[0].at - t0), 100);
    EXPECT_EQ(closes[0].deadline - closes[0].at, 1s);
    EXPECT_EQ(secs(conn->closedAt() - t0), 105);
    EXPECT_TRUE(log.has("WS: ping timed out! Sending close message."));
    EXPECT_TRUE(log.has("WS: error sending ping: use of closed network connection"));
    EXPECT_TRUE(log.has("WS: closing"));
}

// A ping stuck in its write (the router stopped reading) fails at its 20 s
// deadline, and that ends the connection: the pong deadline, which falls at the
// same moment, is looked at only once the ping in flight is out.
TEST_F(WebsocketTest, APingStuckInItsWriteFailsAtItsDeadlineAndClosesTheConnection) {
    auto conn = std::make_shared<FakeConn>(clock, std::vector<Incoming>{});
    c->setWS(conn);
    Time t0 = clock->now();
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        wsReadLoop(c, conn);
        ended = true;
    });
    auto participants = [&] { return (ended ? 0 : 1) + wsLiveTasks(); };
    for (int i = 0; i < 500 && !(ended && wsLiveTasks() == 0); ++i) {
        if (clock->since(t0) >= 20s) conn->stallPings = true;  // from the ping at 40 s
        if (!clock->step(participants)) break;
    }
    reader.join();
    std::vector<int64_t> written;
    for (auto& ctl : conn->controls()) written.push_back(secs(ctl.at - t0));
    EXPECT_EQ(written, (std::vector<int64_t>{0, 20})) << log.text();  // no close frame
    EXPECT_EQ(secs(conn->closedAt() - t0), 60);
    EXPECT_TRUE(log.has("WS: error sending ping: i/o timeout\n")) << log.text();
    EXPECT_FALSE(log.has("WS: ping timed out!")) << log.text();
}

// A quiet connection whose pings are answered wakes the channel only to ping:
// nothing sleeps in short steps towards the pong deadline.
TEST_F(WebsocketTest, QuietConnectionWakesOnlyForItsPings) {
    auto conn = std::make_shared<FakeConn>(clock, std::vector<Incoming>{});
    conn->autoPong = true;
    c->setWS(conn);
    Time t0 = clock->now();
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        wsReadLoop(c, conn);
        ended = true;
    });
    auto participants = [&] { return (ended ? 0 : 1) + wsLiveTasks(); };
    while (clock->since(t0) < 600s)
        if (!clock->step(participants)) break;
    EXPECT_GE(clock->since(t0), 600s);
    int sleeps = clock->sleeps();
    (void)conn->Close();
    reader.join();
    // A ping every 20 s: 30 in 600 s, and a sleep after each.
    int pings = 0;
    for (auto& ctl : conn->controls())
        if (ctl.type == PingMessage && ctl.at - t0 < 600s) ++pings;
    EXPECT_EQ(pings, 30);
    EXPECT_LE(sleeps, 31) << log.text();
    EXPECT_FALSE(log.has("WS: ping timed out!"));
}

// A message that begins 10 s into the connection and stalls ends the read loop
// 60 s later; 5 s after that the delayed close closes the connection. The router
// answers every ping, so nothing else would close it.
TEST_F(WebsocketTest, StalledMessageEndsAtTheReadDeadlineAndTheCloseFollows5sLater) {
    auto conn = std::make_shared<FakeConn>(
        clock, std::vector<Incoming>{{.text = "{\"uuid\":\"st", .sleepFirst = 10s, .stall = true}});
    conn->autoPong = true;
    c->setWS(conn);
    Time t0 = clock->now();
    std::atomic<bool> ended{false};
    Time endedAt{};
    std::thread reader([&] {
        wsReadLoop(c, conn);
        endedAt = clock->now();
        ended = true;
    });
    auto participants = [&] { return (ended ? 0 : 1) + wsLiveTasks(); };
    while (!(ended && conn->closed()) && clock->since(t0) < 300s)
        if (!clock->step(participants)) break;
    if (!ended) (void)conn->Close();  // the reader would wait for ever
    reader.join();
    EXPECT_EQ(secs(endedAt - t0), 70) << log.text();
    EXPECT_TRUE(log.has("WS: Error reading or unmarshalling message: i/o timeout\n")) << log.text();
    ASSERT_TRUE(conn->closed()) << log.text();
    EXPECT_EQ(secs(conn->closedAt() - t0), 75);
    EXPECT_TRUE(log.has("WS: closing\n"));
    EXPECT_FALSE(log.has("WS: ping timed out!"));
}

// Runs one connection with the script and then a sentinel message; returns
// whether the sentinel got through (the connection survived the first item).
struct Case {
    const char* name;
    Incoming in;
    const char* ack;  // expected acknowledged uuid, nullptr: none
    // A part of the log that has to appear while this row runs.
    const char* logs;
    bool dispatched;
    // Whether the loop goes on to the next item. A message that has expired, has no handler or is
    // null leaves the connection up; one that cannot be decoded, a binary frame or a read error
    // ends it.
    bool survives;
};

TEST_F(WebsocketTest, DecodingTable) {
    int64_t now = secs(clock->now().time_since_epoch());
    std::string expired = fmt::format(R"({{"uuid":"x1","type":"Request","path":"/t/echo",)"
                                      R"("expires_at":{}}})",
                                      now - 1);
    std::string future = fmt::format(R"({{"uuid":"x2","type":"Request","path":"/t/echo",)"
                                     R"("expires_at":{}}})",
                                     now + 60);
    std::vector<Case> cases = {
        {"valid",
         {.text = msgText("v1")},
         "v1",
         "WS: dispatching 'Request /t/echo' for v1",
         true,
         true},
        {"unknown and null keys",
         {.text = R"({"uuid":"v2","type":"Request","path":"/t/echo",)"
                  R"("extra":[1],"from":null,"tries":null,"data":null})"},
         "v2",
         "WS: dispatching",
         true,
         true},
        {"nested unknown key",
         {.text = msgText("v3", "/t/echo", R"(,"x":{"tries":5})")},
         "v3",
         "WS: dispatching",
         true,
         true},
        {"tries of strings",
         {.text = msgText("v5", "/t/echo", R"(,"tries":["old-1"])")},
         "v5",
         "WS: dispatching",
         true,
         true},
        {"never expires", {.text = msgText("v4")}, "v4", "WS: dispatching", true, true},
        {"expires later", {.text = future}, "x2", "WS: dispatching", true, true},
        {"expired a second ago",
         {.text = expired},
         "x1",
         "WS: Expired message Request /t/echo (expired at ",
         false,
         true},
        {"no handler",
         {.text = msgText("n1", "/nope")},
         "n1",
         "WS: no handler for 'Request /nope'\n",
         false,
         true},
        {"null message", {.text = "null"}, "", "WS: no handler for ' '", false, true},
        {"uuid with quote and backslash",
         {.text = R"({"uuid":"q\"u\\o","type":"Push","path":"/x"})"},
         "q\"u\\o",
         "WS: no handler for 'Push /x'",
         false,
         true},
        {"binary frame",
         {.type = BinaryMessage, .text = msgText("b1")},
         nullptr,
         "WS: invalid message type=2",
         false,
         false},
        {"not JSON",
         {.text = "hello"},
         nullptr,
         "WS: Error reading or unmarshalling message: ",
         false,
         false},
        {"truncated JSON",
         {.text = R"({"uuid":"t1")"},
         nullptr,
         "WS: Error reading or unmarshalling message: ",
         false,
         false},
        {"array",
         {.text = "[1,2]"},
         nullptr,
         "WS: Error reading or unmarshalling message: ",
         false,
         false},
        {"uuid number",
         {.text = R"({"uuid":5})"},
         nullptr,
         "as the string of \"uuid\"",
         false,
         false},
        {"version text",
         {.text = R"({"uuid":"e","version":"2"})"},
         nullptr,
         "as the unsigned integer of \"version\"",
         false,
         false},
        {"version negative",
         {.text = R"({"uuid":"e","version":-1})"},
         nullptr,
         "of \"version\"",
         false,
         false},
        {"data list",
         {.text = R"({"uuid":"e","data":[1]})"},
         nullptr,
         "as the object of \"data\"",
         false,
         false},
        {"expiry fraction",
         {.text = R"({"uuid":"e","expires_at":1.5})"},
         nullptr,
         "of \"expires_at\"",
         false,
         false},
        {"expiry too big",
         {.text = R"({"uuid":"e","expires_at":18446744073709551615})"},
         nullptr,
         "of \"expires_at\"",
         false,
         false},
        {"tries number",
         {.text = R"({"uuid":"e","tries":["a",1]})"},
         nullptr,
         "of \"tries\"",
         false,
         false},
        {"tries object",
         {.text = R"({"uuid":"e","tries":{}})"},
         nullptr,
         "of \"tries\"",
         false,
         false},
        {"read error",
         {.err = Error("unexpected EOF")},
         nullptr,
         "WS: ReadMessage unexpected EOF",
         false,
         false},
    };
    size_t handledBefore = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        wsMessageDedup.clear();
        LogCapture one;
        auto conn = std::make_shared<FakeConn>(
            clock, std::vector<Incoming>{tc.in, {.text = msgText("sentinel")}, {.err = ioEOF}});
        c->setWS(conn);
        bool any = wsReadLoop(c, conn);
        std::vector<std::string> acks;
        for (const auto& t : conn->texts()) {
            json j = json::parse(t);  // every acknowledgement is valid JSON
            ASSERT_TRUE(j.is_object() && j.size() == 1 && j["ack"].is_string()) << t;
            acks.push_back(j["ack"]);
        }
        std::vector<std::string> want;
        if (tc.ack) want.push_back(tc.ack);
        if (tc.survives) want.push_back("sentinel");
        EXPECT_EQ(acks, want);
        EXPECT_EQ(any, !want.empty());
        EXPECT_TRUE(one.has(tc.logs)) << one.text();
        size_t expect = handledBefore + (tc.dispatched ? 1 : 0) + (tc.survives ? 1 : 0);
        ASSERT_TRUE(waitHandled(expect));
        handledBefore = expect;
        if (tc.dispatched) {
            auto ids = handledIds();
            EXPECT_EQ(std::count(ids.begin(), ids.end(), std::string(tc.ack)), 1);
        }
        if (std::string(tc.name) == "no handler") {
            EXPECT_TRUE(one.has("WS: details: " + tc.in.text)) << one.text();
        }
        (void)conn->Close();
    }
    EXPECT_EQ(wsAck("plain-uuid-1"), "{\"ack\":\"plain-uuid-1\"}");
}

TEST_F(WebsocketTest, DuplicatesByUuidAndTriesAndTheWindowOf100) {
    std::vector<Incoming> script = {
        {.text = msgText("a")},
        {.text = msgText("a")},                                  // repeated uuid
        {.text = msgText("b", "/t/echo", R"(,"tries":["a"])")},  // a retry of a
        {.text = msgText("b")},                                  // b entered the window
    };
    auto conn = std::make_shared<FakeConn>(clock, script);
    c->setWS(conn);
    // Pushed before the loop starts, so it is simply the fifth item and ends the loop.
    conn->push({.err = ioEOF});
    EXPECT_TRUE(wsReadLoop(c, conn));
    EXPECT_EQ(conn->texts().size(), 4u);  // every one acknowledged
    ASSERT_TRUE(waitHandled(1));
    EXPECT_EQ(handledIds(), (std::vector<std::string>{"a"}));
    std::string text = log.text();
    size_t dups = 0;
    for (size_t p = 0;
         (p = text.find("WS: Duplicate message Request /t/echo\n", p)) != std::string::npos; ++p)
        ++dups;
    // Three of the four. The message b with a among its tries is a duplicate of a, yet its own
    // uuid is remembered, so the plain b after it is one too.
    EXPECT_EQ(dups, 3u) << text;

    // After 101 distinct ids the first has left the window.
    wsMessageDedup.clear();
    WSMessage m;
    // wsIsDuplicate remembers an id as well as testing it. Ids 0 to 100 are 101 calls for 100
    // places, so id-0 is pushed out by the last.
    for (int i = 0; i <= 100; ++i) {
        m.Uuid = "id-" + std::to_string(i);
        EXPECT_FALSE(wsIsDuplicate(m)) << i;
    }
    EXPECT_EQ(wsMessageDedup.size(), wsDedupWindow);
    m.Uuid = "id-0";
    EXPECT_FALSE(wsIsDuplicate(m));
    m.Uuid = "id-100";
    EXPECT_TRUE(wsIsDuplicate(m));
    // Asking for id-0 put it back and pushed out id-1. The question about id-100 found a duplicate
    // and added nothing, so id-2 is now the oldest.
    EXPECT_EQ(wsMessageDedup.front(), "id-2");
}

TEST_F(WebsocketTest, ExpiryIsAfterTheNamedSecond) {
    WSMessage m;
    Time t = Time(std::chrono::seconds(1000));
    // Zero and negative values both mean no expiry, even though -5 lies far before t.
    m.ExpiresAt = 0;
    EXPECT_FALSE(wsIsExpired(m, t));
    m.ExpiresAt = -5;
    EXPECT_FALSE(wsIsExpired(m, t));
    m.ExpiresAt = 1000;
    // A message for second 1000 is still good at exactly 1000 s and expires one nanosecond later.
    EXPECT_FALSE(wsIsExpired(m, t));
    EXPECT_TRUE(wsIsExpired(m, t + 1ns));
    m.ExpiresAt = 999;
    EXPECT_TRUE(wsIsExpired(m, t));
    // Found by fuzzing: a second past the clock's range overflowed it.
    m.ExpiresAt = std::numeric_limits<int64_t>::max();
    EXPECT_FALSE(wsIsExpired(m, t));
}

class recordingClient : public testing::ClientStub {
  public:
    std::string AgentID() override { return "qx-instance-abc-cid"; }
    Time Now() override { return now; }
    Error WSSendRaw(const std::string& bytes) override {
        // Recorded even when an error is to be returned, so the test can look at the bytes of a
        // failed send.
        sent.push_back(bytes);
        return fail;
    }
    // The nanosecond part shows which fields keep it: the reply's uuid carries all the digits,
    // while expires_at has whole seconds.
    Time now = Time(std::chrono::nanoseconds(1'800'000'000'123'456'789));
    std::vector<std::string> sent;
    Error fail;
};

TEST_F(WebsocketTest, ReplyEnvelopeHasItsExactFormAndCountsFromReceipt) {
    auto rc = std::make_shared<recordingClient>();
    WSMessage req;
    req.cl = rc;
    req.recvAt = rc->now - 1500ms;
    req.Uuid = "req-\"1";
    req.From = "router-7";
    // The reply is compared as exact text. ordered_json keeps the keys as written, where plain
    // json would sort "data" before "json_class".
    nlohmann::ordered_json result = {{"json_class", "Quorvex::OperationResult"},
                                     {"data", nlohmann::ordered_json::array({0, nullptr})}};
    ASSERT_FALSE(req.Reply(result));
    ASSERT_EQ(rc->sent.size(), 1u);
    // The duration 1.5 is the time since recvAt, and expires_at is the current second, 1800000000,
    // plus 60. The quote in the uuid comes out escaped, and the empty tries list is written as
    // null.
    EXPECT_EQ(rc->sent[0],
              "{\"event\":{\"uuid\":\"very-unique-orv-1800000000123456789\",\"from\":\"qx-instance-"
              "abc-cid\",\"version\":0,\"type\":\"\",\"path\":\"\",\"data\":{\"duration\":1.5,"
              "\"request_from\":\"router-7\",\"request_uuid\":\"req-\\\"1\",\"result\":{\"json_"
              "class\":\"Quorvex::OperationResult\",\"data\":[0,null]}},\"reply_to\":\"\","
              "\"expires_at\":1800000060,\"tries\":null},\"routing_keys\":[\"response\"]}");
    EXPECT_TRUE(log.has("WS: reply to req-\"1"));

    // An absent result is null, and a send error comes back to the handler.
    rc->fail = Error("websocket: close sent");
    Error err = req.Reply(nullptr);
    EXPECT_EQ(fmt::to_string(err), "websocket: close sent");
    EXPECT_NE(rc->sent[1].find("\"result\":null"), std::string::npos);
}

TEST_F(WebsocketTest, SendRawAndSelfCheckWithoutAConnection) {
    EXPECT_EQ(fmt::to_string(c->WSSendRaw("x")), "Ooops, websocket not open yet");
    clock->release();
    EXPECT_EQ(fmt::to_string(c->WSSelfCheck()), "Websocket connection not open");
    size_t tries = 0;
    for (size_t p = 0; (p = log.text().find("WS: Websocket connection check failed - retrying",
                                            p)) != std::string::npos;
         ++p)
        ++tries;
    EXPECT_EQ(tries, 5u);
    auto conn = std::make_shared<FakeConn>(clock, std::vector<Incoming>{});
    c->setWS(conn);
    EXPECT_FALSE(c->WSSelfCheck());
    EXPECT_FALSE(c->WSSendRaw("hello"));
    (void)conn->Close();
    // The closed connection stays the client's until the next one replaces it.
    EXPECT_EQ(fmt::to_string(c->WSSendRaw("again")), "use of closed network connection");
    EXPECT_EQ(conn->texts(), (std::vector<std::string>{"hello"}));
}

// The check comes right after the loop starts: the loop's first dial decides it,
// not a test made before that dial ended.
TEST_F(WebsocketTest, SelfCheckWaitsForTheFirstDial) {
    clock->release();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    openWSConnection = [&, opened](client& cl) -> WSDialResult {
        {
            std::lock_guard slock(c->m);
            c->stop = true;  // one connection is enough
        }
        opened.wait();
        auto conn = std::make_shared<FakeConn>(clock, std::vector<Incoming>{{.err = ioEOF}});
        cl.setWS(conn);
        return {conn, nullptr, {}};
    };
    c->StartWebsocket();
    std::thread dialEnds([&] {
        std::this_thread::sleep_for(200ms);
        gate.set_value();
    });
    Error err = c->WSSelfCheck();
    dialEnds.join();
    EXPECT_FALSE(err) << fmt::to_string(err);
    EXPECT_FALSE(log.has("WS: Websocket connection check failed")) << log.text();
}

TEST_F(WebsocketTest, FailedSelfCheckCarriesTheCauseOfTheLastDial) {
    clock->release();
    openWSConnection = [&](client&) -> WSDialResult {
        {
            std::lock_guard slock(c->m);
            c->stop = true;
        }
        return {nullptr, nullptr,
                Error("dial tcp r.example:443: refused")
                    .withCause(Cause::ConnectionRefused, "r.example:443")};
    };
    c->StartWebsocket();
    Error err = c->WSSelfCheck();
    EXPECT_EQ(fmt::to_string(err), "Websocket connection not open");
    EXPECT_EQ(err.cause(), Cause::ConnectionRefused);
    EXPECT_EQ(err.causeSubject(), "r.example:443");
}

TEST_F(WebsocketTest, TenThousandHandlersLeaveNoTaskBehind) {
    std::vector<Incoming> script;
    for (int i = 0; i < 10000; ++i) script.push_back({.text = msgText("h" + std::to_string(i))});
    script.push_back({.err = ioEOF});
    auto conn = std::make_shared<FakeConn>(clock, script);
    c->setWS(conn);
    EXPECT_TRUE(wsReadLoop(c, conn));
    ASSERT_TRUE(waitHandled(10000));
    (void)conn->Close();
    // TearDown checks that every task has ended.
}

}  // namespace
}  // namespace ostrevo::qxclient
