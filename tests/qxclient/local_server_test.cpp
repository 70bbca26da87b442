// The local HTTP server and the proxy's own logic: limits, bad input, slow and
// idle callers, streaming, the route table and retries of the forwarding.
#include "base/task.h"
#include "qxclient/client_impl.h"
#include "qxclient/local_server_fixture.h"
#include "qxclient/proxy.h"
#include "support/log_capture.h"
#include "support/raw_conn.h"
#include "support/response_recorder.h"
#include "support/testutil_os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace ostrevo::qxclient {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using ::testing::HasSubstr;
using testing::LogCapture;

TEST(LocalServer, ListensOnlyOnTheAddressAskedAndFallsBackToAnyPort) {
    EchoServer a;
    ASSERT_TRUE(a.server);
    EXPECT_EQ(a.server->Address(), "127.0.0.1");
    EXPECT_GT(a.port(), 0);
    // Bound to that one address: another loopback address finds nothing there.
    Conn other(a.port());
    EXPECT_TRUE(other.connected());
    {
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket sock(ioc);
        boost::system::error_code ec;
        sock.connect(
            {boost::asio::ip::make_address_v4("127.0.0.2"), static_cast<std::uint16_t>(a.port())},
            ec);
        EXPECT_TRUE(ec);
    }
    // The same port again is taken: the second server gets another one.
    auto [b, err] = startLocalServer("127.0.0.1", a.port(),
                                     [](LocalRequest&, ResponseWriter& w) { w.WriteHeader(204); });
    ASSERT_FALSE(err) << fmt::to_string(err);
    EXPECT_NE(b->Port(), a.port());
    EXPECT_GT(b->Port(), 0);
    b->Stop();
    auto [c, cerr] = startLocalServer("not-an-address", 0, nullptr);
    EXPECT_TRUE(cerr);
    EXPECT_FALSE(c);
}

TEST(LocalServer, KeepAliveRequestsAndBodiesReachTheHandler) {
    EchoServer s;
    Conn c(s.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("PUT /orv/env/A HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
    EXPECT_THAT(c.readUntil("body:abc"), HasSubstr("HTTP/1.1 200 OK\r\n"));
    // Goes out on the same connection, so the three body bytes before it must have been consumed
    // exactly. A leftover byte would become part of this request line.
    ASSERT_TRUE(c.send("GET /orv/a%20b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string all = c.readUntil("X-Path: /orv/a b");
    EXPECT_THAT(all, HasSubstr("X-Path: /orv/a b\r\n"));
    // Five bytes are "body:" with nothing echoed. The first reply had eight, "body:abc", so this
    // header belongs to the second.
    EXPECT_THAT(all, HasSubstr("Content-Length: 5\r\n"));
    EXPECT_EQ(s.requests(), (std::vector<std::string>{"PUT /orv/env/A", "GET /orv/a b"}));
}

TEST(LocalServer, BadInputIsAnsweredWithoutReachingTheHandler) {
    ScopedLimits limits;
    proxyLimits().maxControlBody = 100;
    proxyLimits().maxForwardBody = 1000;
    proxyLimits().maxHeader = 4096;
    EchoServer s;
    struct Case {
        std::string request;
        std::string status;
    };
    const std::string big(5000, 'x');
    std::vector<Case> cases = {
        {"GARBAGE\r\n\r\n", "400 Bad Request"},
        {"GET /orv/../etc HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /orv/%2e%2e/etc HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /api/%00x HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /orv/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /orv/%0a HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /orv/env?a=%g1 HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET http://elsewhere/api/x HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"GET /orv/env HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "431 "},
        {"PUT /orv/env/A HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", "413 "},
        {"PUT /orv/env/A HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "c8\r\n" +
             std::string(200, 'y') + "\r\n0\r\n\r\n",
         "413 "},
        {"POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", "413 "},
    };
    for (auto& tc : cases) {
        Conn c(s.port());
        ASSERT_TRUE(c.send(tc.request));
        EXPECT_TRUE(c.readToClose()) << tc.request.substr(0, 60);
        EXPECT_THAT(c.got(), ::testing::StartsWith("HTTP/1.1 " + tc.status))
            << tc.request.substr(0, 60);
    }
    EXPECT_TRUE(s.requests().empty());
    // A forwarded path may carry more than a control path, up to its own limit.
    Conn c(s.port());
    ASSERT_TRUE(c.send("POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                       std::string(1000, 'z')));
    EXPECT_THAT(c.readUntil("zzz"), ::testing::StartsWith("HTTP/1.1 200 OK"));
    // A collectd post over every limit is cut to the control limit, never refused.
    Conn post(s.port());
    ASSERT_TRUE(
        post.send("POST /orv/tss/collectdv5 HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
                  std::string(100, 'a') + std::string(4900, 'b')));
    std::string answer = post.readUntil("\r\n\r\nbody:" + std::string(100, 'a'));
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(answer, HasSubstr("Content-Length: 105\r\n"));
}

TEST(LocalServer, SlowCallerIsCutAtTheReadLimitWhileOthersAreServed) {
    ScopedLimits limits;
    proxyLimits().readTimeout = 400ms;
    EchoServer s;
    Conn slow(s.port());
    // No line end is ever sent, so the request stays unfinished however many bytes are added
    // later.
    ASSERT_TRUE(slow.send("GET /orv/e"));
    // Meanwhile another caller is answered at once.
    Conn quick(s.port());
    ASSERT_TRUE(quick.send("GET /orv/q HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(quick.readUntil("body:"), HasSubstr("200 OK"));
    auto start = std::chrono::steady_clock::now();
    // Dribbling does not extend the limit: it counts for the whole request.
    bool cut = false;
    // Up to 200 rounds of 50 ms, though the cut is due after about 400 ms. A failed send and a
    // seen close both count, because which of them shows first depends on timing.
    for (int i = 0; i < 200 && !cut; ++i) cut = !slow.send("x") || slow.readToClose(50ms);
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // The unfinished request never reached the handler.
    EXPECT_EQ(s.requests(), (std::vector<std::string>{"GET /orv/q"}));
}

// Waits, bounded, until the server has n requests in service.
TEST(LocalServer, OnlyRequestsInServiceTakeSlotsAndTheExcessIsRefused) {
    ScopedLimits limits;
    proxyLimits().maxConnections = 3;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    auto [server, err] = startLocalServer("127.0.0.1", 0, [&](LocalRequest&, ResponseWriter& w) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        writeText(w, 200, "done");
    });
    ASSERT_FALSE(err) << fmt::to_string(err);
    auto releaseAll = [&] {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    };
    // A failed assertion that leaves early still lets the handlers end, so that the
    // server's stop can join them.
    struct ReleaseAtExit {
        std::function<void()> release;
        ~ReleaseAtExit() { release(); }
    } releaseAtExit{releaseAll};
    const std::string get = "GET /orv/b HTTP/1.1\r\nHost: x\r\n\r\n";
    // Connections without a complete head take no slot.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(std::make_unique<Conn>(server->Port()));
        if (i % 2) {
            ASSERT_TRUE(idle.back()->send("GET /orv/half"));
        }
    }
    std::vector<std::unique_ptr<Conn>> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<Conn>(server->Port()));
        ASSERT_TRUE(busy.back()->send(get));
    }
    EXPECT_TRUE(waitInService(*server, 3));
    Conn extra(server->Port());
    ASSERT_TRUE(extra.send(get));
    EXPECT_TRUE(extra.readToClose());
    EXPECT_THAT(extra.got(), ::testing::StartsWith("HTTP/1.1 503 "));
    releaseAll();
    for (auto& b : busy) EXPECT_THAT(b->readUntil("done"), HasSubstr("200 OK"));
    EXPECT_TRUE(waitInService(*server, 0));
    Conn next(server->Port());
    ASSERT_TRUE(next.send(get));
    EXPECT_THAT(next.readUntil("done"), HasSubstr("200 OK"));
    server->Stop();
}

TEST(LocalServer, WaitingHeadsAreBoundInNumberAndTime) {
    ScopedLimits limits;
    proxyLimits().maxPendingHeads = 4;
    proxyLimits().headTimeout = 600ms;
    EchoServer s;
    std::vector<std::unique_ptr<Conn>> half;
    for (int i = 0; i < 6; ++i) {
        half.push_back(std::make_unique<Conn>(s.port()));
        ASSERT_TRUE(half.back()->send("GET /orv/h HTTP/1.1\r\nHost: x\r\n"));
    }
    // Over the cap the oldest go, at once.
    EXPECT_TRUE(half[0]->readToClose(1s));
    EXPECT_TRUE(half[1]->readToClose(1s));
    for (size_t i = 2; i < half.size(); ++i) EXPECT_FALSE(half[i]->readToClose(10ms)) << i;
    Conn caller(s.port());
    ASSERT_TRUE(caller.send("GET /orv/c HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(caller.readUntil("body:"), HasSubstr("200 OK"));
    // The rest meet the head deadline, well before the request read limit; the
    // caller kept alive is back waiting for its next head and goes too.
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 2; i < half.size(); ++i) EXPECT_TRUE(half[i]->readToClose(5s)) << i;
    EXPECT_TRUE(caller.readToClose(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(s.requests(), (std::vector<std::string>{"GET /orv/c"}));
}

// Every thread the server starts is a task, which the shutdown stops and counts:
// the process has no thread besides them but the ones it had (and the I/O
// reactor's own).
TEST(LocalServer, EveryThreadItStartsIsATask) {
    auto untracked = [] { return testing::threadCount() - static_cast<long>(liveTasks()); };
    // One round first: a sanitizer's own thread starts with the first thread.
    Task("warm-up", [] {}).join();
    long before = untracked();
    ASSERT_GT(before, 0);

    EchoServer s;
    Conn c(s.port());
    ASSERT_TRUE(c.send("GET /orv/x HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_THAT(c.readUntil("body:"), HasSubstr("HTTP/1.1 200 OK\r\n"));
    // The reactor and the worker, idle now, are both there.
    EXPECT_GE(liveTasks(), 2u);
    EXPECT_EQ(untracked(), before + testing::reactorOwnThreads());
}

TEST(LocalServer, IdleKeptAliveConnectionsHoldNoThread) {
    ScopedLimits limits;
    // A worker waits this long for a connection's next request, then idles this long.
    proxyLimits().keepAliveLinger = 50ms;
    proxyLimits().workerIdle = 200ms;
    EchoServer s;
    const long before = testing::threadCount();
    std::vector<std::unique_ptr<Conn>> kept;
    for (int i = 0; i < 100; ++i) {
        kept.push_back(std::make_unique<Conn>(s.port()));
        ASSERT_TRUE(kept.back()->send("GET /orv/k HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_THAT(kept.back()->readUntil("body:"), HasSubstr("200 OK"));
    }
    long threads = 0;
    for (int i = 0; i < 400; ++i) {
        threads = testing::threadCount();
        if (threads < before + 10) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LT(threads, before + 10);
    // And each is served again on its next request.
    for (auto& c : kept) ASSERT_TRUE(c->send("GET /orv/k2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (auto& c : kept) EXPECT_THAT(c->readUntil("/orv/k2"), HasSubstr("X-Path: /orv/k2"));
}

TEST(LocalServer, AKeptAliveCallersNextRequestIsServedByTheSameWorker) {
    std::mutex mu;
    std::set<std::thread::id> workers;
    auto [server, err] = startLocalServer("127.0.0.1", 0, [&](LocalRequest&, ResponseWriter& w) {
        {
            std::lock_guard lock(mu);
            workers.insert(std::this_thread::get_id());
        }
        (void)w.Write("ok\n");
    });
    ASSERT_FALSE(err);
    // Two callers in turn, each sending its next request at once: each keeps its worker.
    Conn a(server->Port()), b(server->Port());
    for (int i = 0; i < 20; ++i) {
        for (Conn* c : {&a, &b}) {
            ASSERT_TRUE(c->send("GET /orv/x HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_THAT(c->readUntil("ok\n"), HasSubstr("200 OK"));
        }
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(workers.size(), 2u);
}

TEST(LocalServer, FiveHundredIdleConnectionsLeaveRoomForTheNextCaller) {
    // No limits are changed here, so the defaults have to admit 501 connections at once.
    EchoServer s;
    // Holds the connections open until the test ends; they send nothing.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<Conn>(s.port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    Conn caller(s.port());
    ASSERT_TRUE(caller.send("GET /orv/501 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(caller.readUntil("body:"), HasSubstr("200 OK"));
}

TEST(LocalServer, FlushedTextReachesTheCallerBeforeTheHandlerEnds) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    auto [server, err] = startLocalServer("127.0.0.1", 0, [&](LocalRequest&, ResponseWriter& w) {
        (void)w.Write("first\n");
        (void)w.Flush();
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return release; });
        (void)w.Write("second\n");
    });
    ASSERT_FALSE(err);
    Conn c(server->Port());
    ASSERT_TRUE(c.send("GET /orv/s HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string early = c.readUntil("first\n");
    EXPECT_THAT(early, HasSubstr("Transfer-Encoding: chunked\r\n"));
    EXPECT_THAT(early, HasSubstr("first\n"));
    EXPECT_THAT(early, ::testing::Not(HasSubstr("second")));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_THAT(c.readUntil("0\r\n\r\n"), HasSubstr("second\n\r\n0\r\n\r\n"));
    server->Stop();
}

// ----- the route table -----

TEST(Router, MatchesFixedNamedAndExpressionRoutesAndAnswersTheRest) {
    Router r;
    std::string hit;
    // Makes a handler that writes its name and the captured parameters to hit, such as "get
    // name=PATH", so one string shows both which route was picked and what it captured.
    auto h = [&](const char* name) {
        return [&hit, name](LocalRequest& req, ResponseWriter& w) {
            hit = name;
            for (auto& [k, v] : req.Params) hit += " " + k + "=" + v;
            w.WriteHeader(200);
        };
    };
    r.Handle("GET", "/orv/env", h("index"));
    r.Handle("GET", "/orv/env/:name", h("get"));
    r.Handle("PUT", "/orv/env/:name", h("put"));
    r.Handle("DELETE", "/orv/env/:name", h("delete"));
    // The closing $ keeps "/orv/run/recipes" from matching as "recipe". The inner group has no
    // name and yields no parameter, so hit ends up as "run kind=recipe".
    r.HandleRegexp("POST", "^/orv/run/(?P<kind>(recipe|quillet))$", h("run"));

    struct Case {
        std::string method, path;
        std::string hit;  // empty: not found
        std::string body;
    };
    // Misses come in three kinds. A known path with the wrong method lists the methods it takes,
    // sorted, with HEAD implied by GET. An unknown path under /orv/ gets the general text, and
    // other paths are told the two prefixes. "/orv/env/" and "/orv/env/a/b" show that a named part
    // must not be empty and does not span a slash.
    std::vector<Case> cases = {
        {"GET", "/orv/env", "index", ""},
        {"HEAD", "/orv/env", "index", ""},
        {"GET", "/orv/env/PATH", "get name=PATH", ""},
        {"DELETE", "/orv/env/X", "delete name=X", ""},
        {"POST", "/orv/run/quillet", "run kind=quillet", ""},
        {"POST", "/orv/run/recipe", "run kind=recipe", ""},
        {"POST", "/orv/env", "", "/orv/env only supports [GET HEAD]"},
        {"POST", "/orv/env/X", "", "/orv/env/X only supports [DELETE GET HEAD PUT]"},
        {"GET", "/orv/run/recipe", "", "/orv/run/recipe only supports [POST]"},
        {"POST", "/orv/run/other", "", "ORV only handles /orv/{proc,debug,env,upgrade,tss}"},
        {"POST", "/orv/run/recipes", "", "ORV only handles /orv/{proc,debug,env,upgrade,tss}"},
        {"GET", "/orv/env/", "", "ORV only handles /orv/{proc,debug,env,upgrade,tss}"},
        {"GET", "/orv/env/a/b", "", "ORV only handles /orv/{proc,debug,env,upgrade,tss}"},
        {"GET", "/elsewhere", "", "ORV only handles paths starting with /api/ and /orv/"},
    };
    for (auto& tc : cases) {
        // A miss leaves hit alone, so without this a row would show the route of the row before.
        hit.clear();
        LocalRequest req;
        req.Method = tc.method;
        req.Path = tc.path;
        testing::ResponseRecorder w;
        r.ServeHTTP(req, w);
        EXPECT_EQ(hit, tc.hit) << tc.method << " " << tc.path;
        if (tc.hit.empty()) {
            // A wrong method gives 404 as well, not 405, so the body text is what tells the two
            // apart.
            EXPECT_EQ(w.status, 404) << tc.method << " " << tc.path;
            EXPECT_EQ(w.body, tc.body) << tc.method << " " << tc.path;
        }
    }
}

TEST(Headers, NamesMatchWhateverTheirCase) {
    Headers h;
    h.Add("Content-Type", "text/plain");
    h.Add("x-forwarded-for", "10.0.0.1");
    // Add keeps both values although the names differ in case, and Get returns the first,
    // 10.0.0.1.
    h.Add("X-Forwarded-For", "10.0.0.2");
    struct Case {
        const char* name;
        const char* value;  // empty: absent
    } cases[] = {
        {"content-type", "text/plain"}, {"CONTENT-TYPE", "text/plain"},  {"Content-Typ", ""},
        {"Content-Type ", ""},          {"X-FORWARDED-FOR", "10.0.0.1"}, {"Content_Type", ""}};
    for (auto& c : cases) {
        EXPECT_EQ(h.Get(c.name), c.value) << c.name;
        EXPECT_EQ(h.Has(c.name), *c.value != '\0') << c.name;
    }
    h.Set("X-FORWARDED-FOR", "10.0.0.3");
    h.Del("CONTENT-type");
    ASSERT_EQ(h.All().size(), 1u);
    // Set put one entry in place of both earlier values and took over the spelling it was given.
    // Del removed the other name, so one entry remains.
    EXPECT_EQ(h.All()[0].first, "X-FORWARDED-FOR");
    EXPECT_EQ(h.All()[0].second, "10.0.0.3");
}

TEST(LocalPath, EscapesDotSegmentsAndSecrets) {
    // An encoded slash becomes a real one, so the segments of a path can be judged only after
    // decoding.
    EXPECT_EQ(unescapePath("/orv/a%2Fb").value, "/orv/a/b");
    EXPECT_TRUE(unescapePath("/orv/%4").err);
    EXPECT_TRUE(unescapePath("/orv/%00").err);
    // checkLocalPath returns an error, so false means the path passes. "..x" is an ordinary name;
    // a segment that is exactly ".." is refused, and so is a path without a leading slash.
    EXPECT_FALSE(checkLocalPath("/orv/..x/y"));
    EXPECT_TRUE(checkLocalPath("/orv/x/.."));
    EXPECT_TRUE(checkLocalPath("orv"));
    EXPECT_TRUE(secretsEqual("abc", "abc"));
    EXPECT_FALSE(secretsEqual("abc", "abd"));
    EXPECT_FALSE(secretsEqual("abc", "abcd"));
    // Two empty secrets do not match, so an unset secret is not met by a caller that sends none.
    EXPECT_FALSE(secretsEqual("", ""));
}

// ----- forwarding -----

TEST(Forwarding, UnreachablePlatformGives500AfterSevenAttemptsThreeSecondsApart) {
    // Nothing listens on this port: every attempt fails at connect.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor bound(ioc);
    boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    bound.open(loopback.protocol());
    bound.bind(loopback);
    std::string host = fmt::format("127.0.0.1:{}", bound.local_endpoint().port());

    std::mutex mu;
    std::vector<Duration> sleeps;
    auto c = std::make_shared<client>(
        host, "acct", "1.0.0", [] { return Clock::now(); },
        [&](Duration d) {
            std::lock_guard lock(mu);
            sleeps.push_back(d);
        });
    LogCapture log;
    ProxyEndpoint ep = c->StartProxy("127.0.0.1", 0, nullptr);
    ASSERT_GT(ep.port, 0);
    ASSERT_EQ(ep.secret.size(), 24u);
    EXPECT_EQ(ep.secret.find_first_not_of("0123456789abcdef"), std::string::npos) << ep.secret;

    Conn conn(ep.port);
    ASSERT_TRUE(conn.send("POST /api/things HTTP/1.1\r\nHost: x\r\nX-ORV-Secret: " + ep.secret +
                          "\r\nContent-Length: 4\r\n\r\ndata"));
    std::string answer = conn.readUntil("\r\n\r\n");
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(sleeps, std::vector<Duration>(6, std::chrono::seconds(3)));
    }
    std::string text = log.text();
    size_t retries = 0;
    for (size_t at = 0;
         (at = text.find("HTTP: proxy error to " + host + ": ", at)) != std::string::npos; ++at)
        ++retries;
    EXPECT_EQ(retries, 6u) << text;
    EXPECT_THAT(text, HasSubstr(" - retrying"));
    EXPECT_THAT(text, HasSubstr("HTTP: proxy error: "));
    EXPECT_THAT(text, HasSubstr("PROXY HTTP POST error '/api/things': "));
    EXPECT_THAT(text, HasSubstr("HTTP proxy: POST /api/things"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr(ep.secret)));
    // The connection stays usable after the failure.
    ASSERT_TRUE(conn.send("GET /orv/x HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(conn.readUntil("HTTP/1.1 401", 5s), HasSubstr("HTTP/1.1 401 Unauthorized"));
    bound.close();
    c->StopProxy();
}

}  // namespace
}  // namespace ostrevo::qxclient

namespace ostrevo::qxclient {
namespace {

TEST(Forwarding, CallerWithoutTheSecretIsRefusedBeforeItsBodyIsRead) {
    auto c = std::make_shared<client>("127.0.0.1:1", "acct", "1.0.0", nullptr, nullptr);
    ProxyEndpoint ep = c->StartProxy("127.0.0.1", 0, nullptr);
    ASSERT_GT(ep.port, 0);
    for (std::string secret : {"", "X-ORV-Secret: wrong\r\n"}) {
        Conn conn(ep.port);
        // A large body announced and never sent: the answer comes without it.
        ASSERT_TRUE(conn.send("POST /api/upload HTTP/1.1\r\nHost: x\r\n" + secret +
                              "Content-Length: 60000000\r\n\r\n"));
        // The connection has to close too, because a body still to come could not be told from a
        // next request.
        EXPECT_TRUE(conn.readToClose(5s));
        EXPECT_THAT(conn.got(), ::testing::StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    }
    c->StopProxy();
}

}  // namespace
}  // namespace ostrevo::qxclient

namespace ostrevo::qxclient {
namespace {

// Before the first sign-in the router host is empty, and the API host may be: the
// request is answered at once instead of going to a host named by the path (each
// attempt looked up "router" in the DNS, seven times, well over a minute on a slow
// resolver). A malformed request pipelined behind it is still refused.
TEST(Forwarding, NoKnownHostIsAnErrorAtOnceNotAGuessFromThePath) {
    // One row has an API host but asks for the router, whose host is still empty; the other has an
    // empty API host. The error text tells which of the two was needed.
    struct Case {
        std::string apiHost;
        std::string path;
        std::string error;
    } cases[] = {
        {"127.0.0.1:1", "/router///api/nv/NAME", "no router host known yet"},
        {"", "/api/v1/things", "no API host known yet"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        std::atomic<int> sleeps{0};
        auto c = std::make_shared<client>(
            tc.apiHost, "acct", "1.0.0", [] { return Clock::now(); }, [&](Duration) { ++sleeps; });
        LogCapture log;
        ProxyEndpoint ep = c->StartProxy("127.0.0.1", 0, nullptr);
        ASSERT_GT(ep.port, 0);
        Conn conn(ep.port);
        // The length "04" reads as 4, so the body is "valu". What follows, from "e=a%09" on, is
        // taken as the next request on the connection and is malformed, which gives the 400 after
        // the 500.
        ASSERT_TRUE(conn.send("PUT " + tc.path +
                              " HTTP/1.1\r\nHost: x\r\nX-ORV-Secret: " + ep.secret +
                              "\r\nContent-Length: 04\r\n\r\n"
                              "value=a%09orv/env/NAME/orv/debug/Host: x\r\v"
                              "X-ORV-STP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(conn.readToClose());
        EXPECT_THAT(conn.got(), ::testing::StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
        // The blank line before the error pins it to the start of the body, not to a header.
        EXPECT_THAT(conn.got(), HasSubstr("\r\n\r\n" + tc.error));
        EXPECT_THAT(conn.got(), HasSubstr("HTTP/1.1 400 Bad Request\r\n"));
        // The client sleeps between attempts, so no sleep means that no second attempt was made.
        EXPECT_EQ(sleeps.load(), 0);
        std::string text = log.text();
        EXPECT_THAT(text, HasSubstr("HTTP: proxy error: " + tc.error));
        EXPECT_THAT(text, ::testing::Not(HasSubstr(" - retrying")));
        c->StopProxy();
    }
}

}  // namespace
}  // namespace ostrevo::qxclient
