// The websocket connection and dialer against the sandbox router: TLS checks,
// refused upgrades, limits, deadlines, pongs and proxies that misbehave.
#include "qxclient/client_impl.h"
#include "qxclient/websocket.h"
#include "sandbox/sandbox.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/testutil.h"
#include "support/tinyproxy.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrevo::qxclient {
namespace {

using namespace std::chrono_literals;
using sandbox::Reply;
using sandbox::Sandbox;
using testing::LogCapture;

class WSConnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                              "NO_PROXY", "SSL_CERT_DIR"})
            env.unset(v);
        env.set("SSL_CERT_FILE", sb.caFile());
        c = std::dynamic_pointer_cast<client>(NewClient(sb.apiHost(), "acct", "1.0.0"));
        c->setCredentials("id", "secret");
        ASSERT_FALSE(c->ReAuthenticate());
    }
    void TearDown() override {
        wsMessageReadTime = savedReadTime;
        wsDialTimeout = savedDialTimeout;
        wsPingInterval = savedPingInterval;
        wsPongTimeout = savedPongTimeout;
    }

    WSConnectionPtr open() {
        size_t before = sb.wsConnections();
        WSDialResult r = openWSConnection(*c);
        EXPECT_FALSE(r.err) << fmt::to_string(r.err);
        if (r.conn) r.conn->SetReadLimit(wsReadLimit);
        // the sandbox registers the connection only after the client's handshake ends
        EXPECT_TRUE(sb.waitForWsConnections(before + 1));
        return r.conn;
    }
    // Reads one whole message.
    static Result<std::string> read(const WSConnectionPtr& conn) {
        auto [next, err] = conn->NextReader();
        if (err) return {"", err};
        return ReadLimited(*next.reader, 1 << 30);
    }

    // The channel's own loop on a clock 1000 times faster than real time, dialling
    // the sandbox with c's token.
    struct loopClient : client {
        using client::client;
        bool AuthOK() override { return true; }
        bool Stopped() override {
            bool s = client::Stopped();
            if (s) stopSeen = true;
            return s;
        }
        std::atomic<bool> stopSeen{false};
    };
    std::shared_ptr<loopClient> startLoop() {
        const auto realStart = Clock::now();
        auto fastNow = [realStart] { return realStart + (Clock::now() - realStart) * 1000; };
        auto fastSleep = [](Duration d) { std::this_thread::sleep_for(d / 1000); };
        savedOpen = openWSConnection;
        openWSConnection = [this, saved = savedOpen](client& lc) {
            auto r = saved(*c);
            if (!r.err) lc.setWS(r.conn);
            return r;
        };
        return std::make_shared<loopClient>("", "1", "1.0.0", fastNow, fastSleep);
    }
    // After Stop: waits until the loop has seen it, then puts the dial back.
    void stopLoop(loopClient& loop) {
        EXPECT_TRUE(testing::waitFor([&] { return loop.stopSeen.load(); }, 20s));
        openWSConnection = savedOpen;
    }

    testing::ScopedEnv env;
    Sandbox sb;
    LogCapture log;
    std::shared_ptr<client> c;
    std::function<WSDialResult(client&)> savedOpen;
    Duration savedReadTime = wsMessageReadTime.load();
    Duration savedDialTimeout = wsDialTimeout.load();
    Duration savedPingInterval = wsPingInterval.load();
    Duration savedPongTimeout = wsPongTimeout.load();
};

TEST_F(WSConnTest, UpgradeCarriesTheHeadersAndMessagesFlowBothWays) {
    auto conn = open();
    ASSERT_TRUE(conn);
    auto reqs = sb.requests("api", "/router/connect");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("X-API-VERSION"), "2.0");
    EXPECT_EQ(reqs[0].header("Origin"), "Corridon");
    EXPECT_EQ(reqs[0].header("X-Account"), "acct");
    EXPECT_EQ(reqs[0].header("User-Agent"), "Ostrevine");
    EXPECT_TRUE(reqs[0].header("Authorization").starts_with("Bearer tok-"));
    EXPECT_TRUE(log.has("Opening Websocket to wss://" + sb.apiHost() + "/router/connect"));

    std::string big(300000, 'x');  // several reads of the connection
    ASSERT_TRUE(sb.wsSend(big));
    auto [text, err] = read(conn);
    ASSERT_FALSE(err) << fmt::to_string(err);
    EXPECT_EQ(text, big);
    ASSERT_FALSE(c->WSSendRaw("{\"ack\":\"1\"}"));
    ASSERT_TRUE(sb.waitForWsMessages(1));
    EXPECT_EQ(sb.wsReceived()[0], "{\"ack\":\"1\"}");

    sb.wsSend("bin", true);
    auto [next, nerr] = conn->NextReader();
    ASSERT_FALSE(nerr);
    EXPECT_EQ(next.type, BinaryMessage);
    (void)conn->Close();
    EXPECT_TRUE(c->WSSendRaw("late"));  // the closed connection gives its write error
}

TEST_F(WSConnTest, TLSIsVerifiedAgainstTheStoreAndTheHostName) {
    env.unset("SSL_CERT_FILE");  // the system store does not know the sandbox CA
    WSDialResult r = openWSConnection(*c);
    ASSERT_TRUE(r.err);
    EXPECT_NE(fmt::to_string(r.err).find("certificate verify failed"), std::string::npos)
        << fmt::to_string(r.err);
    // The cause the self-check reports, in the same terms on every system.
    EXPECT_EQ(r.err.cause(), Cause::TLSTrust);
    EXPECT_EQ(r.err.causeSubject(), sb.apiHost());
    EXPECT_EQ(sb.wsConnections(), 0u);

    env.set("SSL_CERT_FILE", sb.caFile());
    std::string port = sb.apiHost().substr(sb.apiHost().find(':'));
    auto dialer = createWSDialer([&](const std::string&) { return wsTCPDial(sb.apiHost()); });
    WSDialResult wrong = dialer->Dial("wss://not-the-sandbox.example" + port + "/router/connect",
                                      c->standardHeaders());
    ASSERT_TRUE(wrong.err);
    EXPECT_NE(fmt::to_string(wrong.err).find("certificate verify failed"), std::string::npos)
        << fmt::to_string(wrong.err);
    WSDialResult named =
        dialer->Dial("wss://localhost" + port + "/router/connect", c->standardHeaders());
    EXPECT_FALSE(named.err) << fmt::to_string(named.err);
}

TEST_F(WSConnTest, RefusedUpgradeNamesStatusAndUpTo80BodyBytes) {
    sb.wsRefuse(503, "router down");
    WSDialResult r = openWSConnection(*c);
    ASSERT_TRUE(r.err);
    ASSERT_TRUE(r.resp);
    EXPECT_EQ(r.resp->StatusCode, 503);
    std::string text = fmt::to_string(r.err);
    EXPECT_TRUE(text.ends_with(" -- 503 Service Unavailable -- router down")) << text;

    sb.wsRefuse(401, std::string(100, 'b'));
    text = fmt::to_string(openWSConnection(*c).err);
    EXPECT_TRUE(text.ends_with(" -- 401 Unauthorized -- " + std::string(80, 'b'))) << text;

    sb.wsRefuse(401, "");
    text = fmt::to_string(openWSConnection(*c).err);
    EXPECT_TRUE(text.ends_with(" -- 401 Unauthorized")) << text;

    // Nothing listening: no response, so the second part is empty.
    c->setCredentials("id", "secret");
    auto dialer = createWSDialer(wsTCPDial);
    WSDialResult none = dialer->Dial("wss://127.0.0.1:1/router/connect", c->standardHeaders());
    ASSERT_TRUE(none.err);
    EXPECT_FALSE(none.resp);
    EXPECT_NE(fmt::to_string(none.err).find("dial tcp 127.0.0.1:1: "), std::string::npos);
    EXPECT_EQ(none.err.cause(), Cause::ConnectionRefused);
    EXPECT_EQ(none.err.causeSubject(), "127.0.0.1:1");
    WSDialResult unnamed =
        dialer->Dial("wss://orv-check.invalid/router/connect", c->standardHeaders());
    ASSERT_TRUE(unnamed.err);
    EXPECT_EQ(unnamed.err.cause(), Cause::NameNotFound) << fmt::to_string(unnamed.err);
    EXPECT_EQ(unnamed.err.causeSubject(), "orv-check.invalid");
    EXPECT_EQ(sb.wsConnections(), 0u);
}

TEST_F(WSConnTest, LimitsDeadlinesAndDrops) {
    auto conn = open();
    ASSERT_TRUE(conn);
    conn->SetReadLimit(1000);
    sb.wsSend(std::string(2000, 'y'));
    auto [text, err] = read(conn);
    EXPECT_TRUE(err);  // and the connection is done
    EXPECT_TRUE(read(conn).err);

    // A message that begins and stalls fails at the read deadline.
    auto stalled = open();
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(sb.wsSendPartial("{\"uuid\":\"st"));
    auto [next, nerr] = stalled->NextReader();
    ASSERT_FALSE(nerr) << fmt::to_string(nerr);
    EXPECT_EQ(next.type, TextMessage);
    stalled->SetReadDeadline(timeNow() + 200ms);
    auto [rest, rerr] = ReadLimited(*next.reader, 1 << 20);
    EXPECT_EQ(fmt::to_string(rerr), "i/o timeout");

    // Accepted, then dropped at once: the dial works, the first read fails.
    sb.wsDropOnOpen(1);
    auto dropped = open();
    ASSERT_TRUE(dropped);
    auto [dnext, derr] = dropped->NextReader();
    EXPECT_TRUE(derr);
}

TEST_F(WSConnTest, PongsReachTheHandlerUnlessWithheld) {
    auto conn = open();
    ASSERT_TRUE(conn);
    std::atomic<int> pongs{0};
    conn->SetPongHandler([&](const std::string&) { ++pongs; });
    // The pong is written before the router reads the marker, so it is read
    // before the router's answer to the marker.
    auto roundTrip = [&](const std::string& marker) {
        ASSERT_FALSE(conn->WriteControl(PingMessage, "", timeNow() + 5s));
        ASSERT_FALSE(c->WSSendRaw(marker));
        ASSERT_TRUE(sb.waitForWsText([&](const std::string& t) { return t == marker; }));
        sb.wsSend("answer " + marker);
        auto [text, err] = read(conn);
        ASSERT_FALSE(err);
        EXPECT_EQ(text, "answer " + marker);
    };
    roundTrip("m1");
    EXPECT_EQ(pongs.load(), 1);
    sb.wsWithholdPongs(true);
    roundTrip("m2");
    EXPECT_EQ(pongs.load(), 1);
    sb.wsWithholdPongs(false);
    roundTrip("m3");
    EXPECT_EQ(pongs.load(), 2);

    // A close frame ends the connection from the router's side as well.
    ASSERT_FALSE(conn->WriteControl(CloseMessage, "", timeNow() + 1s));
    auto [text, err] = read(conn);
    EXPECT_TRUE(err);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (sb.wsOpen() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(sb.wsOpen());
}

// The connection's timers, which its pinger runs on: armed again or cancelled,
// a timer does not run what it held, even when its wait had already expired and
// was about to run on the I/O thread.
TEST_F(WSConnTest, TimersArmedAgainOrCancelledRunOnlyTheirLastFunction) {
    auto conn = open();
    ASSERT_TRUE(conn);
    std::mutex mu;
    std::vector<std::string> ran;
    auto note = [&](const std::string& what) {
        return [&, what] {
            std::lock_guard lock(mu);
            ran.push_back(what);
        };
    };
    auto ranNow = [&] {
        std::lock_guard lock(mu);
        return ran;
    };
    WSTimerPtr a = conn->NewTimer(), b = conn->NewTimer(), c2 = conn->NewTimer();
    a->Arm(60s, note("a first"));
    a->Arm(10ms, note("a again"));
    ASSERT_TRUE(testing::waitFor([&] { return !ranNow().empty(); }, 20s));
    // From one turn of the I/O thread, which then sleeps past both deadlines: b's
    // wait has expired behind a's when a cancels b, and c2's when a re-arms it.
    WSTimerPtr starter = conn->NewTimer();
    starter->Arm(0ms, [&] {
        a->Arm(0ms, [&, note] {
            b->Cancel();
            c2->Arm(0ms, note("c2 again"));
            note("a")();
        });
        b->Arm(1ms, note("b cancelled"));
        c2->Arm(2ms, note("c2 first"));
        std::this_thread::sleep_for(10ms);
    });
    ASSERT_TRUE(testing::waitFor([&] { return ranNow().size() >= 3; }, 20s)) << ranNow().size();
    // Armed last on the single I/O thread, so everything before it has run.
    std::atomic<bool> last{false};
    conn->NewTimer()->Arm(50ms, [&] { last = true; });
    ASSERT_TRUE(testing::waitFor([&] { return last.load(); }, 20s));
    EXPECT_EQ(ranNow(), (std::vector<std::string>{"a again", "a", "c2 again"}));

    // Closed from its own thread, as the pinger closes it after a time-out, the
    // connection fails the ping written right after.
    std::promise<Error> pinged;
    conn->NewTimer()->Arm(0ms, [&] {
        (void)conn->Close();
        conn->WriteControlAsync(PingMessage, "", 1s, [&](Error e) { pinged.set_value(e); });
    });
    auto f = pinged.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fmt::to_string(f.get()), "use of closed network connection");
}

TEST_F(WSConnTest, ProxiesThatRefuseOrCloseFailTheDial) {
    // Nothing listens on port 1.
    auto [none, err] = wsProxyDial("http://u:pw@127.0.0.1:1", sb.apiHost());
    EXPECT_TRUE(fmt::to_string(err).starts_with(
        "wss: error connecting to proxy 127.0.0.1:1: dial tcp 127.0.0.1:1: "))
        << fmt::to_string(err);
    EXPECT_EQ(fmt::to_string(err).find("pw"), std::string::npos);

    // A proxy that accepts and closes without an answer.
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, {ip::address_v4::loopback(), 0});
    std::thread closer([&] {
        ip::tcp::socket s(io);
        boost::system::error_code ec;
        acceptor.accept(s, ec);
        char buf[512];
        if (!ec) (void)s.read_some(boost::asio::buffer(buf), ec);
    });
    auto [closed, cerr] = wsProxyDial(
        fmt::format("http://127.0.0.1:{}", acceptor.local_endpoint().port()), sb.apiHost());
    closer.join();
    EXPECT_FALSE(closed);
    EXPECT_TRUE(cerr);

    // tinyproxy asking for credentials: the reason phrase of its 407.
    testing::TempDir dir;
    testing::TinyProxy proxy(dir, "BasicAuth orv right\n");
    if (!proxy.running()) GTEST_SKIP() << "tinyproxy could not be started";
    auto [refused, rerr] = wsProxyDial("http://" + proxy.address(), sb.apiHost());
    EXPECT_FALSE(refused);
    EXPECT_FALSE(fmt::to_string(rerr).empty());
    EXPECT_EQ(fmt::to_string(rerr).find("wss:"), std::string::npos);
    auto [tunnel, terr] = wsProxyDial("http://orv:right@" + proxy.address(), sb.apiHost());
    EXPECT_TRUE(tunnel) << fmt::to_string(terr);
    // The user information is percent-decoded.
    auto [decoded, derr] = wsProxyDial("http://o%72v:r%69ght@" + proxy.address(), sb.apiHost());
    EXPECT_TRUE(decoded) << fmt::to_string(derr);
}

// The channel's own loop on a clock 1000 times faster than real time, and the
// pinger on the connection's timers at the same pace: a router that withholds
// pongs has its connection closed by its pinger, and the loop connects again.
TEST_F(WSConnTest, WithheldPongsCloseTheConnectionAndTheLoopReconnects) {
    wsPingInterval = 20ms;
    wsPongTimeout = 60ms;
    auto loop = startLoop();
    sb.wsWithholdPongs(true);
    loop->StartWebsocket();
    ASSERT_TRUE(sb.waitForWsConnections(2, 20s)) << log.text();
    EXPECT_TRUE(log.has("WS: ping timed out! Sending close message.")) << log.text();
    loop->Stop();
    sb.wsWithholdPongs(false);
    sb.wsDrop();
    stopLoop(*loop);
    // Delayed closes end on their own, well before the process does.
    EXPECT_TRUE(testing::waitFor([] { return wsLiveTasks() == 0; }, 20s));
    // A closed connection's pinger ends at its next ping, which fails.
    EXPECT_TRUE(testing::waitFor(
        [&] { return log.has("WS: error sending ping: use of closed network connection\n"); }, 20s))
        << log.text();
}

// A router that takes the TCP connection and TLS but never answers the upgrade:
// no response came, so the log line's second part is empty.
TEST_F(WSConnTest, UnansweredUpgradeTimesOutWithoutAStatus) {
    wsDialTimeout = 1s;
    for (int i = 0; i < 20; ++i) sb.once("api", "GET", "/router/connect", Reply{.delay = 60s});
    auto loop = startLoop();
    loop->StartWebsocket();
    EXPECT_TRUE(testing::waitFor([&] { return log.has("WS connect: "); }, 20s)) << log.text();
    loop->Stop();
    stopLoop(*loop);
    EXPECT_TRUE(log.has("WS connect: i/o timeout -- \n")) << log.text();
    EXPECT_FALSE(log.has("Internal Server Error")) << log.text();
    EXPECT_EQ(sb.wsConnections(), 0u);
}

// However the read loop ends, the delayed close closes the connection; nothing
// else would close it while the router keeps answering pings. A message that
// begins and then stalls ends the loop at the read deadline. Sleeps are 1000
// times faster; the clock is real, as the connection's deadline timer is.
TEST_F(WSConnTest, ReadLoopEndsAtTheReadDeadlineOrABadFrameAndTheConnectionIsClosed) {
    wsMessageReadTime = 300ms;
    struct Case {
        const char* name;
        std::function<bool()> send;
        const char* logs;
    };
    std::vector<Case> cases = {
        {"stalled message", [&] { return sb.wsSendPartial("{\"uuid\":\"st"); },
         "WS: Error reading or unmarshalling message: i/o timeout\n"},
        {"binary frame", [&] { return sb.wsSend("{}", true); }, "WS: invalid message type=2\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        log.clear();
        auto fast = std::make_shared<client>(
            "", "1", "1.0.0", [] { return Clock::now(); },
            [](Duration d) { std::this_thread::sleep_for(d / 1000); });
        auto conn = open();
        ASSERT_TRUE(conn);
        fast->setWS(conn);
        ASSERT_TRUE(tc.send());
        auto loop = std::async(std::launch::async, [&] { return wsReadLoop(fast, conn); });
        bool ended = loop.wait_for(20s) == std::future_status::ready;
        if (!ended) sb.wsDrop();  // lets the loop go, so that the test fails instead of hanging
        EXPECT_TRUE(ended);
        EXPECT_FALSE(loop.get());
        EXPECT_TRUE(log.has(tc.logs)) << log.text();
        EXPECT_TRUE(testing::waitFor([&] { return log.has("WS: closing\n"); }, 20s)) << log.text();
        EXPECT_TRUE(testing::waitFor([&] { return !sb.wsOpen(); }, 20s));
        EXPECT_TRUE(testing::waitFor([] { return wsLiveTasks() == 0; }, 20s));
    }
}

}  // namespace
}  // namespace ostrevo::qxclient
