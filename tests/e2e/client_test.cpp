// The platform client against the sandbox platform over loopback TLS.
#include "net/url.h"
#include "qxclient/auth.h"
#include "qxclient/client_impl.h"
#include "sandbox/sandbox.h"
#include "support/log_capture.h"
#include "support/raw_conn.h"
#include "support/scoped_env.h"
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace ostrevo::qxclient {
namespace {

using namespace std::chrono_literals;
using sandbox::Reply;
using sandbox::Sandbox;
using testing::LogCapture;

// Drives the platform client inside the test process against a sandbox server, checking what the
// client returns, what it logs and what the server received. The ClientE2E fixture points
// certificate trust at the sandbox and hands out clients that already hold credentials, so a test
// can call ReAuthenticate directly or start the renewal loop with StartAuth. Loop tests put
// FakeTime in place of clock and sleep, which turns hours of waiting into an instant and records
// the waits. Replies scripted with once answer a single request, after which the sandbox's own
// behaviour returns; those scripted with always stay.
const char* const kId = "cid-7";
const char* const kSecret = "s3cr3t-value";

// Both spellings are cleared because programs differ in which one they read. A proxy inherited
// from the machine running the tests could otherwise take the requests meant for the sandbox.
void clearProxyEnv(testing::ScopedEnv& env) {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env.unset(v);
}

// A clock and sleep the test drives: sleeping advances the clock at once.
struct FakeTime {
    // Guards now and sleeps, which the renewal loop changes while a test may be looking at the
    // clock.
    std::mutex mu;
    // A fixed start makes expiry times predictable; the last test computes an expected log line
    // from this number.
    Time now = Time(std::chrono::seconds(1'900'000'000));
    // Fractions are dropped by the cast, so a wait of 2.9 s would be recorded as 2. Tests read
    // this after the loop has ended, without the lock.
    std::vector<int64_t> sleeps;  // whole seconds
    // Called after each sleep with the number of sleeps so far, starting at 1. It must be set
    // before the loop starts.
    std::function<void(size_t)> onSleep;

    // The returned function keeps a pointer to this object, so a FakeTime has to outlive the loop
    // that uses it.
    std::function<Time()> clock() {
        return [this] {
            std::lock_guard lock(mu);
            return now;
        };
    }
    std::function<void(Duration)> sleeper() {
        return [this](Duration d) {
            size_t n;
            {
                // The lock ends with this block, before onSleep runs. A callback may call AuthOK,
                // which reads the clock and takes mu again; std::mutex is not recursive, so
                // holding it there would deadlock.
                std::lock_guard lock(mu);
                now += d;
                sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
                n = sleeps.size();
            }
            if (onSleep) onSleep(n);
        };
    }
};

// A new fixture is built for each test, so request and connection counts start from zero and
// scripted replies do not carry over.
class ClientE2E : public ::testing::Test {
  protected:
    testing::ScopedEnv env;
    void SetUp() override {
        clearProxyEnv(env);
        // The client must trust the sandbox's own authority. The directory variable is unset as
        // well, so this file is the one source of trust the environment names.
        env.set("SSL_CERT_FILE", sb.caFile());
        env.unset("SSL_CERT_DIR");
        sb.setCredentials(kId, kSecret);
    }

    std::shared_ptr<client> newClient(std::function<Time()> now = nullptr,
                                      std::function<void(Duration)> sleep = nullptr) {
        // The cast reaches the implementation class, whose setCredentials, ReAuthenticate and
        // waitAuthLoopEnded the tests need. Credentials are set here so that ReAuthenticate works
        // without StartAuth and its loop.
        auto c = std::dynamic_pointer_cast<client>(
            NewClient(sb.apiHost(), "acct-1", "10.2.3", std::move(now), std::move(sleep)));
        c->setCredentials(kId, kSecret);
        return c;
    }

    Reply json(int status, const std::string& body) {
        Reply r;
        r.status = status;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = body;
        return r;
    }

    // A complete and valid token reply by default, so a test that passes one bad URL knows that
    // this URL caused the failure.
    std::string tokenBody(const std::string& token, const std::string& api,
                          const std::string& router, int expires = 7200) {
        return nlohmann::json{
            {"mode", "m"},          {"shard_id", 3},         {"token_type", "bearer"},
            {"api_url", api},       {"access_token", token}, {"router_url", router},
            {"expires_in", expires}}
            .dump();
    }

    Sandbox sb;
    LogCapture log;
};

TEST_F(ClientE2E, AuthenticationSendsTheExactFormAndHeaders) {
    auto c = newClient();
    ASSERT_FALSE(c->ReAuthenticate());
    EXPECT_TRUE(c->AuthOK());
    // The agent id is derived from the id and secret alone, so it can be computed here without
    // asking the server.
    EXPECT_EQ(c->AgentID(), clientAgentId(kId, kSecret));
    EXPECT_EQ(c->WSServer(), sb.apiHost());

    auto reqs = sb.requests("api", "/api/oauth2");
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, std::string("grant_type=client_credentials&client_id=") + kId +
                          "&client_secret=" + kSecret + "&q_x_version=24&ostre_vo_version=10.2.3");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("X-Account"), "acct-1");
    EXPECT_EQ(r.header("X-API-VERSION"), "1.5");
    EXPECT_EQ(r.header("User-Agent"), "Ostrevine");
    EXPECT_EQ(r.header("Authorization"), "");  // no token held yet
    EXPECT_TRUE(log.has("Time skew: local time - Quorvex time = "));
    EXPECT_FALSE(log.has("Large time skew"));

    // A renewal carries the old token; the instance is then readable with the new one.
    std::string first = c->AuthToken();
    // The first token is saved above because this call replaces it. Request 1 is the renewal and
    // must still show the old one, as it is sent before the new token arrives.
    ASSERT_FALSE(c->ReAuthenticate());
    EXPECT_EQ(sb.requests("api", "/api/oauth2")[1].header("Authorization"), "Bearer " + first);
    EXPECT_NE(c->AuthToken(), first);
    auto [inst, err] = c->Self();
    ASSERT_FALSE(err) << fmt::to_string(err);
    EXPECT_EQ(inst->Href(), "/api/clouds/1/instances/ABC");
    EXPECT_EQ(inst->CloudID(), 1);
    EXPECT_FALSE(log.has(kSecret));
    EXPECT_FALSE(log.has(first));
}

TEST_F(ClientE2E, AuthenticationFailuresKeepTokenHostsAndAgentId) {
    auto c = newClient();
    ASSERT_FALSE(c->ReAuthenticate());
    // Taken after one good authentication. Each failing reply below must leave all four values as
    // they are, so a bad answer never half-applies.
    const std::string token = c->AuthToken(), host = c->HTTPServer(), ws = c->WSServer(),
                      agent = c->AgentID();
    std::string api = "https://" + sb.apiHost();
    std::string wss = "wss://" + sb.apiHost();

    Reply plain;
    plain.status = 200;
    plain.headers = {{"Content-Type", "text/plain"}};
    plain.body = "hi";
    Reply unauthorizedEmpty;
    unauthorizedEmpty.status = 401;
    Reply unauthorizedBody;
    unauthorizedBody.status = 401;
    unauthorizedBody.body = "go away";
    Reply unavailable;
    unavailable.status = 503;
    // The body would be acceptable in full; closing the connection midway is what makes it fail.
    Reply cut = json(200, tokenBody("tok-cut", api, wss));
    cut.closeMidBody = true;

    struct Case {
        const char* name;
        Reply reply;
        std::string want;    // exact error, or
        std::string prefix;  // its beginning
    };
    // Each case fills either want or prefix, and the empty one is not checked. Prefixes serve
    // where the rest of the text comes from a parser or the network layer. In "no router" the
    // reply has a token but no router_url, so the error quotes both the body and the parsed
    // fields, with the token hidden in each.
    std::vector<Case> cases = {
        {"400", json(400, R"({"error":"invalid_client"})"), "Invalid oauth credentials", ""},
        {"401 empty", unauthorizedEmpty, "401 Unauthorized (401)", ""},
        {"401 body", unauthorizedBody, "401 Unauthorized (401). Server says <<go away>>", ""},
        {"503 empty", unavailable, "503 Service Unavailable (503)", ""},
        {"wrong type", plain, "got text/plain instead of application/json", ""},
        {"not json", json(200, "<html>"), "", "cannot parse JSON response: "},
        {"mistyped", json(200, R"({"access_token":"x","expires_in":"soon"})"), "",
         "cannot parse JSON response: "},
        {"no router",
         json(200, R"({"access_token":"tok-new","api_url":")" + api + R"(","expires_in":5})"),
         "incomplete auth response: {\"access_token\":\"<hidden>\",\"api_url\":\"" + api +
             "\",\"expires_in\":5} ---> qxclient.authResponse{Mode:\"\", ShardId:0, "
             "TokenType:\"\", "
             "ApiUrl:\"" +
             api + "\", AccessToken:\"<hidden>\", RouterUrl:\"\", ExpiresIn:5}",
         ""},
        {"no token", json(200, R"({"api_url":"a","router_url":"b"})"), "",
         "incomplete auth response: "},
        {"bad api url", json(200, tokenBody("tok-x", "https://exa mple:99999/", wss)), "",
         "cannot parse API URL: "},
        {"bad router url", json(200, tokenBody("tok-x", api, "wss://[::1")), "",
         "cannot parse Websocket URL: "},
        {"cut off", cut, "", "Post \"https://" + sb.apiHost() + "/api/oauth2\": "},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Used up by the very next call, so no case sees the reply of another.
        sb.once("api", "POST", "/api/oauth2", tc.reply);
        Error err = c->ReAuthenticate();
        ASSERT_TRUE(err);
        if (!tc.want.empty()) {
            EXPECT_EQ(err.message(), tc.want);
        }
        if (!tc.prefix.empty()) {
            EXPECT_TRUE(err.message().starts_with(tc.prefix)) << err.message();
        }
        EXPECT_EQ(c->AuthToken(), token);
        EXPECT_EQ(c->HTTPServer(), host);
        EXPECT_EQ(c->WSServer(), ws);
        EXPECT_EQ(c->AgentID(), agent);
        // Still true because the first token has not expired; a failed renewal does not discard
        // it.
        EXPECT_TRUE(c->AuthOK());
    }
    EXPECT_FALSE(log.has("tok-new"));
}

TEST_F(ClientE2E, ApiUrlSwitchesTheHostOfLaterRequests) {
    auto c = newClient();
    // Takes what follows the colon, so "host:4443" gives "4443".
    std::string port = sb.apiHost().substr(sb.apiHost().find(':') + 1);
    std::string shard = "localhost:" + port;
    // Both URLs carry a path, yet HTTPServer and WSServer must return host and port alone.
    sb.once("api", "POST", "/api/oauth2",
            json(200, tokenBody("tok-shard", "https://" + shard + "/api",
                                "wss://" + shard + "/router")));
    ASSERT_FALSE(c->ReAuthenticate());
    EXPECT_TRUE(log.has("OAuth redirects to: \"" + shard + "\"\n")) << log.text();
    EXPECT_EQ(c->HTTPServer(), shard);
    EXPECT_EQ(c->WSServer(), shard);

    c->Get("/api/session/instance");
    ASSERT_FALSE(c->ReAuthenticate());  // the renewal goes to the new shard too
    // Index 0 is the first authentication at the original host, 1 the GET and 2 the renewal, both
    // at the shard.
    auto reqs = sb.requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].header("Host"), shard);
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-shard");
    EXPECT_EQ(reqs[2].header("Host"), shard);
}

TEST_F(ClientE2E, LargeClockSkewIsLoggedButAccepted) {
    // One second past five minutes is enough for the warning. Skew is reported but does not make
    // the authentication fail.
    sb.setClockOffset(-301s);
    auto c = newClient();
    EXPECT_FALSE(c->ReAuthenticate());
    EXPECT_TRUE(log.has("*** Large time skew may cause problems! ***"));
    EXPECT_TRUE(c->AuthOK());
}

TEST_F(ClientE2E, LoopRenewsAtHalfTheValidity) {
    FakeTime ft;
    std::shared_ptr<client> c;
    // The callback refers to c, which is still null here. That works because no sleep happens
    // until StartAuth, after c has been assigned.
    ft.onSleep = [&](size_t n) {
        if (n == 3) c->Stop();
    };
    c = newClient(ft.clock(), ft.sleeper());
    c->StartAuth(kId, kSecret);
    // Wait for the loop's end before reading ft.sleeps and before ft and c go out of scope, since
    // the loop uses them until then.
    ASSERT_TRUE(c->waitAuthLoopEnded(20s));
    // Each wait is half of the 7200 s validity. Attempts come before the first, second and third
    // sleep, and Stop during the third still lets one more through, which makes four requests.
    EXPECT_EQ(ft.sleeps, (std::vector<int64_t>{3600, 3600, 3600}));
    EXPECT_EQ(sb.requests("api", "/api/oauth2").size(), 4u);  // one more attempt after Stop
    EXPECT_TRUE(log.has("Next auth not before "));
}

TEST_F(ClientE2E, LoopWithExpiresInZeroRetriesEveryTwoSeconds) {
    sb.setTokenLifetime(0);
    FakeTime ft;
    std::shared_ptr<client> c;
    ft.onSleep = [&](size_t n) {
        // Authentication succeeds each time, but a token valid for 0 seconds has expired on
        // arrival.
        EXPECT_FALSE(c->AuthOK());
        if (n == 4) c->Stop();
    };
    c = newClient(ft.clock(), ft.sleeper());
    c->StartAuth(kId, kSecret);
    ASSERT_TRUE(c->waitAuthLoopEnded(20s));
    // The wait stays at 2 s instead of doubling as it does after refusals, because these replies
    // are successes. No renewal time is announced either.
    EXPECT_EQ(ft.sleeps, (std::vector<int64_t>{2, 2, 2, 2}));
    EXPECT_FALSE(log.has("Next auth not before"));
}

TEST_F(ClientE2E, LoopBacksOffWhileRefusedThenHoldsTheToken) {
    Reply refused;
    refused.status = 503;
    for (int i = 0; i < 3; ++i) sb.once("api", "POST", "/api/oauth2", refused);
    FakeTime ft;
    std::shared_ptr<client> c;
    ft.onSleep = [&](size_t n) {
        if (n == 4) c->Stop();
    };
    c = newClient(ft.clock(), ft.sleeper());
    c->StartAuth(kId, kSecret);
    ASSERT_TRUE(c->waitAuthLoopEnded(20s));
    // Three refusals double the wait from 2 to 4 to 8 s. The fourth attempt gets a token, and the
    // loop changes to half its validity, 3600 s.
    EXPECT_EQ(ft.sleeps, (std::vector<int64_t>{2, 4, 8, 3600}));
    EXPECT_TRUE(log.has("Oauth failure: 503 Service Unavailable (503)"));
    EXPECT_TRUE(c->AuthOK());
}

TEST_F(ClientE2E, SequentialRequestsShareOneConnection) {
    auto c = newClient();
    ASSERT_FALSE(c->ReAuthenticate());
    // Counted after authentication, so its connection is included. The sandbox's count and the
    // client's own counter must both stand still through the loop, and the total of 1 shows that
    // the token request used the same connection.
    size_t before = sb.connections("api");
    uint64_t opened = connectionsOpened();
    for (int i = 0; i < 25; ++i) {
        auto [resp, err] = c->Get("/api/session/instance");
        ASSERT_FALSE(err) << fmt::to_string(err);
        ASSERT_EQ(resp->StatusCode, 200);
    }
    EXPECT_EQ(sb.connections("api"), before);
    EXPECT_EQ(connectionsOpened(), opened);
    EXPECT_EQ(sb.connections("api"), 1u);
}

TEST_F(ClientE2E, ConcurrentRequestsFromManyThreads) {
    auto c = newClient();
    ASSERT_FALSE(c->ReAuthenticate());
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Threads count successes in an atomic and the assertion follows the joins. 8 threads with
        // 10 requests each give 80.
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto [resp, err] = c->Get("/api/session/instance");
                if (!err && resp->StatusCode == 200) ++ok;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 80);
    EXPECT_LE(sb.connections("api"), 9u);  // at most one per thread, plus the first
}

// One kept-alive caller of the local interface, over a raw connection.
class LocalCaller {
  public:
    explicit LocalCaller(int port) : conn_(port) {}

    // One GET on the connection; the whole answer (head and body), empty on failure.
    std::string get(const std::string& path, const std::string& secret) {
        // HTTP/1.1 keeps the connection open unless told otherwise, and no Connection header is
        // sent, so the next get can use it again.
        std::string req =
            "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-ORV-Secret: " + secret + "\r\n\r\n";
        // got() holds everything received since the connection opened, so this answer begins where
        // the earlier ones ended.
        size_t from = conn_.got().size();
        if (!conn_.connected() || !conn_.send(req)) return "";
        // An answer is complete once the head, its 4-byte blank line and Content-Length bytes of
        // body are there. 16 is the length of "Content-Length: ". With the head ending at offset
        // 60 and a 14-byte body, that is 78 bytes. An answer without this header in its head never
        // counts as complete.
        auto complete = [from](const std::string& all) {
            std::string got = all.substr(from);
            size_t headEnd = got.find("\r\n\r\n");
            if (headEnd == std::string::npos) return false;
            size_t at = got.find("Content-Length: ");
            return at != std::string::npos && at < headEnd &&
                   got.size() >= headEnd + 4 + std::stoul(got.substr(at + 16));
        };
        conn_.readWhile([&](const std::string& all) { return !complete(all); });
        // Reading can also stop before the answer is whole, so the check is repeated and a partial
        // answer becomes an empty string.
        return complete(conn_.got()) ? conn_.got().substr(from) : "";
    }

  private:
    testing::Conn conn_;
};

TEST_F(ClientE2E, EachLocalConnectionKeepsItsOwnPlatformConnection) {
    auto c = newClient();
    ASSERT_FALSE(c->ReAuthenticate());
    sb.always("api", "GET", "/api/small", json(200, R"({"small":true})"));
    // Port 0 lets the system choose a free port. The real one comes back in ep, with the secret
    // that callers must send.
    ProxyEndpoint ep = c->StartProxy("127.0.0.1", 0, nullptr);
    ASSERT_GT(ep.port, 0);
    size_t before = sb.connections("api");

    LocalCaller a(ep.port), b(ep.port);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(a.get("/api/small", ep.secret).find("{\"small\":true}"), std::string::npos);
    // The connection opened for authentication is not handed to local callers: a's first request
    // opens one of its own, and the next two reuse it.
    EXPECT_EQ(sb.connections("api"), before + 1) << "three requests, one platform connection";
    for (int i = 0; i < 2; ++i)
        ASSERT_NE(b.get("/api/small", ep.secret).find("{\"small\":true}"), std::string::npos);
    EXPECT_EQ(sb.connections("api"), before + 2) << "the second caller has a connection of its own";

    // Another trust bundle: a connection verified against the old one is not reused.
    testing::TempDir dir;
    // The copy has the same contents under another path, so a changed SSL_CERT_FILE alone is
    // enough to make the client connect anew.
    std::string copy = dir.file("bundle.pem");
    testing::writeFile(copy, testing::readFile(sb.caFile()));
    env.set("SSL_CERT_FILE", copy);
    ASSERT_NE(a.get("/api/small", ep.secret).find("{\"small\":true}"), std::string::npos);
    EXPECT_EQ(sb.connections("api"), before + 3);
    ASSERT_NE(a.get("/api/small", ep.secret).find("{\"small\":true}"), std::string::npos);
    // The replacement is kept in turn; a new connection per request would give before + 4 here.
    EXPECT_EQ(sb.connections("api"), before + 3);
    c->StopProxy();
}

TEST_F(ClientE2E, UntrustedCertificateFailsTheRequest) {
    auto c = newClient();
    ASSERT_FALSE(c->ReAuthenticate());  // trusted first: a pooled connection must not help later
    // The system's bundle does not include the sandbox's authority, so a fresh handshake has to
    // fail, and the connection left from authentication must not be used to get around it.
    env.set("SSL_CERT_FILE", testing::systemCaBundleFile());
    auto [resp, err] = c->Get("/api/session/instance");
    ASSERT_TRUE(err);
    EXPECT_EQ(resp, nullptr);
    EXPECT_NE(err.message().find("certificate not trusted"), std::string::npos) << err.message();
    EXPECT_TRUE(log.has("HTTP GET error '/api/session/instance': Get \"https://" + sb.apiHost() +
                        "/api/session/instance\": certificate not trusted: "))
        << log.text();
    // Self puts its own prefix before the transport error, unlike the plain error that Get
    // returns.
    auto [inst, serr] = c->Self();
    ASSERT_TRUE(serr);
    EXPECT_TRUE(serr.message().starts_with("Error finding self href: ")) << serr.message();
}

TEST_F(ClientE2E, SelfErrors) {
    auto c = newClient();
    {
        auto [inst, err] = c->Self();  // no token: 401
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), "Finding self href failed: 401 Unauthorized");
    }
    ASSERT_FALSE(c->ReAuthenticate());
    struct Case {
        std::string body;
        std::string want;
    };
    // In order: valid JSON of the wrong type, malformed JSON, valid JSON longer than the 1 MiB
    // read limit, and a parsable answer without a "self" link. The third holds a self link near
    // its start, but the cut removes the closing quote and brace, so parsing fails as a whole.
    const std::vector<Case> cases = {
        {"[1,2]", "Error reading/decoding findSelf response: "},
        {"{broken", "Error reading/decoding findSelf response: "},
        {R"({"links":[{"rel":"self","href":"/x"}],"pad":")" + std::string(MiB, 'p') + "\"}",
         "Error reading/decoding findSelf response: "},  // cut at 1 MiB
        {R"({"links":[{"rel":"cloud","href":"/api/clouds/3"}]})",
         R"(Cannot find self href in response: {"links":[{"rel":"cloud","href":"/api/clouds/3"}]})"},
    };
    for (const auto& tc : cases) {
        sb.once("api", "GET", "/api/session/instance", json(200, tc.body));
        auto [inst, err] = c->Self();
        ASSERT_TRUE(err) << tc.body.substr(0, 80);
        EXPECT_TRUE(err.message().starts_with(tc.want)) << err.message();
    }
}

TEST_F(ClientE2E, ErrorStatusesAreLoggedWithMaskedDumpsInDebug) {
    auto c = newClient();
    ASSERT_FALSE(c->ReAuthenticate());
    std::string token = c->AuthToken();
    Reply missing;
    missing.status = 404;
    missing.body = "nothing here";
    sb.always("api", "GET", "/api/missing", missing);

    // The query is sent, but the log lines show the path without "?x=1".
    c->Get("/api/missing?x=1");
    EXPECT_TRUE(log.has("HTTP GET /api/missing returned 404 Not Found\n"));
    EXPECT_TRUE(log.has("HTTP GET /api/missing response body: nothing here\n"));

    // Debug adds full dumps of request and response, which include headers. The checks at the end
    // make sure that neither the token nor the secret reaches the log through them.
    c->SetDebug(true);
    c->Get("/api/missing");
    EXPECT_TRUE(log.has("===== REQUEST =====\nGET /api/missing HTTP/1.1\r\n"));
    EXPECT_TRUE(log.has("Authorization: Bearer <hidden>\n"));
    EXPECT_TRUE(log.has("===== RESPONSE =====\nHTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(log.has("\r\n\r\nnothing here\n"));
    // Authentication in debug also logs its successful POST; its form holds the secret and its
    // reply a new token.
    ASSERT_FALSE(c->ReAuthenticate());
    EXPECT_TRUE(log.has("HTTP POST /api/oauth2 -> 200 OK\n"));
    EXPECT_FALSE(log.has(token));
    EXPECT_FALSE(log.has(kSecret));
}

TEST_F(ClientE2E, GzipBodiesAreLoggedDecompressedAndPassedRaw) {
    auto c = newClient();
    Reply broken;
    broken.status = 500;
    // The header promises gzip and the body is not. Decompression is for the log alone, so the
    // caller gets the bytes unchanged and without an error, while the log line shows why it has no
    // text.
    broken.headers = {{"Content-Encoding", "gzip"}};
    broken.body = "not really gzip";
    sb.once("api", "GET", "/api/z", broken);
    auto [resp, err] = c->Get("/api/z");
    ASSERT_FALSE(err) << fmt::to_string(err);
    EXPECT_EQ(resp->Body, "not really gzip");
    EXPECT_TRUE(log.has("HTTP GET /api/z response body: Error reading body: gzip: invalid header"))
        << log.text();
}

// Each caller reads its reply up to its own bound; a log line shows an excerpt only.
TEST_F(ClientE2E, RepliesStopAtTheCallersBoundAndAreLoggedAsExcerpts) {
    auto c = newClient();
    Reply huge;
    huge.status = 502;
    // 4096 bytes more than the 1 MiB that Post takes in. A cut reply is not an error, so a caller
    // sees it only from the body's size.
    huge.body = std::string(MiB + 4096, 'h');
    sb.always("api", "POST", "/api/big", huge);
    auto [resp, err] = c->Post("/api/big", "text/plain", "x");
    ASSERT_FALSE(err) << fmt::to_string(err);
    EXPECT_EQ(resp->StatusCode, 502);
    EXPECT_EQ(resp->Body, std::string(MiB, 'h'));
    // The logged count is that of the body after the cut, 1048576, not the 1052672 bytes sent.
    EXPECT_TRUE(log.has("HTTP POST /api/big response body: " + std::string(logExcerptLimit, 'h') +
                        "... (1048576 bytes)\n"))
        << log.text().substr(0, 300);

    auto [whole, werr] = c->PostLimited("/api/big", "text/plain", "x", 10 * MiB);
    ASSERT_FALSE(werr) << fmt::to_string(werr);
    EXPECT_EQ(whole->Body, huge.body);
    auto [cut, cerr] = c->PostLimited("/api/big", "text/plain", "x", 100);
    ASSERT_FALSE(cerr) << fmt::to_string(cerr);
    EXPECT_EQ(cut->Body, std::string(100, 'h'));

    c->SetDebug(true);
    // Request and reply are both about 1 MiB here, so each dump has to be shortened. Twice the
    // excerpt limit leaves room for the rest of the line.
    c->Post("/api/big", "text/plain", std::string(MiB, 'q'));
    EXPECT_TRUE(log.has("===== REQUEST =====\n"));
    EXPECT_TRUE(log.has("===== RESPONSE =====\n"));
    EXPECT_LE(testing::longestLine(log.text()), 2 * logExcerptLimit);
}

TEST_F(ClientE2E, NologAndTssPrintOnlyInDebug) {
    auto c = newClient();
    // PostTSS goes to this host and not to the API host, so it must be set first.
    c->SetTSSHostname(sb.tssHost());
    Reply bad;
    bad.status = 500;
    bad.body = "boom";
    sb.always("api", "POST", "/api/audit_entries", bad);
    sb.always("tss", "POST", "/push/acct/1/collectdv5", bad);

    ::testing::internal::CaptureStdout();
    c->PostNolog("/api/audit_entries", "application/x-www-form-urlencoded", "a=1");
    c->PostTSS("/push/acct/1/collectdv5", "text/plain", "PUTVAL x");
    std::string quiet = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet, "");
    // Both calls got a 500, and neither the log nor standard output may mention it.
    EXPECT_EQ(log.text().find("HTTP POST"), std::string::npos);

    c->SetDebug(true);
    ::testing::internal::CaptureStdout();
    c->PostTSS("/push/acct/1/collectdv5", "text/plain", "PUTVAL x");
    std::string loud = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(loud.find("HTTP POST /push/acct/1/collectdv5 returned 500 Internal Server Error"),
              std::string::npos)
        << loud;
    // In debug the failure goes to standard output and still not to the log.
    EXPECT_EQ(log.text().find("HTTP POST"), std::string::npos);

    auto tss = sb.requests("tss", "/push/acct/1/collectdv5");
    // One request from the quiet part and one from the debug part: not logging a failure does not
    // mean skipping the request.
    ASSERT_EQ(tss.size(), 2u);
    EXPECT_EQ(tss[0].body, "PUTVAL x");
    EXPECT_EQ(tss[0].header("Content-Type"), "text/plain");
    EXPECT_EQ(tss[0].header("X-API-VERSION"), "1.5");
}

TEST_F(ClientE2E, RecordingEntries) {
    auto c = newClient();
    auto sink = std::make_shared<StringWriter>();
    c->RecordHttp(sink);
    ASSERT_FALSE(c->ReAuthenticate());
    // Saved so that its length can be cut off later, leaving just the entry of the next request.
    std::string afterAuth = sink->str();
    EXPECT_TRUE(afterAuth.starts_with("{ \"POST\", \"https://" + sb.apiHost() +
                                      "/api/oauth2\", \"POST /api/oauth2 HTTP/1.1\\r\\n"))
        << afterAuth;
    EXPECT_NE(afterAuth.find("client_secret=<hidden>&q_x_version=24"), std::string::npos);
    EXPECT_EQ(afterAuth.find(kSecret), std::string::npos);
    // The reply body is recorded, its token hidden.
    EXPECT_NE(afterAuth.find("\\\"access_token\\\":\\\"<hidden>\\\""), std::string::npos)
        << afterAuth;
    EXPECT_EQ(afterAuth.find(c->AuthToken()), std::string::npos);
    EXPECT_TRUE(afterAuth.ends_with("\" }"));

    c->Get("api/session/instance");  // no leading slash: requested with one, recorded without
    EXPECT_EQ(sb.requests().back().path, "/api/session/instance");
    std::string entry = sink->str().substr(afterAuth.size());
    // A GET entry is laid out differently from a POST entry: it has the path as the caller gave
    // it, an empty third field, and the request text in the fourth. POST entries have the full URL
    // and the request text third.
    EXPECT_TRUE(entry.starts_with(
        "{ \"GET\", \"api/session/instance\", \"\", \"GET /api/session/instance HTTP/1.1\\r\\n"))
        << entry;
    EXPECT_NE(entry.find("Authorization: Bearer <hidden>\\n"), std::string::npos) << entry;

    // Nothing is expected to listen on port 1, so the connection fails. The request is recorded
    // all the same, with an empty string where the reply would be.
    auto dead = std::dynamic_pointer_cast<client>(NewClient("127.0.0.1:1", "", "1"));
    auto deadSink = std::make_shared<StringWriter>();
    dead->RecordHttp(deadSink);
    auto [resp, err] = dead->Post("/api/x", "text/plain", "body");
    ASSERT_TRUE(err);
    EXPECT_TRUE(
        deadSink->str().starts_with("{ \"POST\", \"https://127.0.0.1:1/api/x\", \"POST /api/x"));
    EXPECT_TRUE(deadSink->str().ends_with("body\", \"\" }")) << deadSink->str();
}

TEST_F(ClientE2E, RedirectsAreFollowedUpToTen) {
    auto c = newClient();
    // hop0 leads to hop1 and so on up to hop12, a chain longer than the client may follow, so it
    // is the limit that ends it.
    for (int i = 0; i < 12; ++i) {
        Reply hop;
        hop.status = 302;
        hop.headers = {{"Location", "/api/hop" + std::to_string(i + 1)}};
        sb.always("api", "GET", "/api/hop" + std::to_string(i), hop);
    }
    Reply end = json(200, "{}");
    sb.always("api", "GET", "/api/end", end);
    Reply toEnd;
    toEnd.status = 301;
    toEnd.headers = {{"Location", "/api/end"}};
    sb.always("api", "GET", "/api/start", toEnd);

    auto [resp, err] = c->Get("/api/start");
    ASSERT_FALSE(err) << fmt::to_string(err);
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(sb.requests("api", "/api/end").size(), 1u);

    auto [resp2, err2] = c->Get("/api/hop0");
    // Ten redirects lead from hop0 to hop10. The answer of hop10 would be the eleventh, so the
    // call fails and hop11 is never asked for.
    EXPECT_TRUE(err2);
    EXPECT_EQ(sb.requests("api", "/api/hop10").size(), 1u);  // the tenth redirect was followed
    EXPECT_EQ(sb.requests("api", "/api/hop11").size(), 0u);

    // Without a Location there is nowhere to go, so the 302 itself is returned, without an error.
    Reply noLocation;
    noLocation.status = 302;
    sb.always("api", "GET", "/api/nowhere", noLocation);
    auto [resp3, err3] = c->Get("/api/nowhere");
    ASSERT_FALSE(err3) << fmt::to_string(err3);
    EXPECT_EQ(resp3->StatusCode, 302);
    EXPECT_TRUE(log.has("HTTP GET redirect to \n"));
}

// A redirect must not carry the client secret, audit text or the token anywhere else,
// nor leave TLS: a request with a body gets the redirect answer itself.
TEST_F(ClientE2E, RedirectsNeverCarryBodiesOrCredentialsElsewhere) {
    auto c = newClient();
    std::string port = sb.apiHost().substr(sb.apiHost().find(':') + 1);
    struct Case {
        int status;
        std::string base;  // where the redirect points
    };
    std::vector<Case> cases = {
        {307, sb.metadataUrl()},                  // plain HTTP on loopback
        {308, sb.metadataUrl()},                  //
        {307, "https://" + sb.storageHost()},     // another TLS host
        {302, "https://" + sb.storageHost()},     //
        {307, "https://localhost:" + port},       // same server, another host name
        {307, "https://" + sb.apiHost() + "/x"},  // even the same host
    };
    // Counts requests that reached another server, the API server under its other name, or a path
    // starting with /x. The last condition catches the case that redirects within the same host,
    // where "/x/api/oauth2" would be requested.
    auto elsewhere = [&] {
        size_t n = 0;
        for (auto& r : sb.requests())
            if (r.server != "api" || r.header("Host").starts_with("localhost") ||
                r.path.starts_with("/x"))
                ++n;
        return n;
    };
    for (auto& [status, base] : cases) {
        SCOPED_TRACE(fmt::format("{} to {}", status, base));
        Reply hop;
        hop.status = status;
        hop.headers = {{"Location", base + "/api/oauth2"}};
        sb.once("api", "POST", "/api/oauth2", hop);
        Error err = c->ReAuthenticate();
        ASSERT_TRUE(err);
        // The redirect is treated like any other refused status, for example "307 Temporary
        // Redirect (307)". No token was ever obtained, so AuthOK is false.
        EXPECT_EQ(err.message(),
                  fmt::format("{} {} ({})", status, net::statusText(status), status));
        EXPECT_FALSE(c->AuthOK());
        EXPECT_EQ(elsewhere(), 0u);

        // Same status, with the target changed to the append path. Here the redirect is handed
        // back as an ordinary response instead of an error.
        Reply appendHop = hop;
        appendHop.headers = {{"Location", base + "/api/audit_entries/1/append"}};
        sb.once("api", "POST", "/api/audit_entries/1/append", appendHop);
        auto [resp, perr] = c->PostNolog("/api/audit_entries/1/append",
                                         "application/x-www-form-urlencoded", "offset=0&detail=d");
        ASSERT_FALSE(perr) << fmt::to_string(perr);
        EXPECT_EQ(resp->StatusCode, status);
        EXPECT_EQ(elsewhere(), 0u);
    }
    // One token request per case: no redirect led to a second one, not even on the same host.
    EXPECT_EQ(sb.requests("api", "/api/oauth2").size(), cases.size());

    // A GET may follow within TLS, but the token stays with the host it was issued for.
    ASSERT_FALSE(c->ReAuthenticate());
    Reply toOther;
    toOther.status = 302;
    toOther.headers = {{"Location", "https://localhost:" + port + "/api/session/instance"}};
    // Just the first GET is redirected. The followed request has the same path and gets the
    // sandbox's normal answer, which depends on the token.
    sb.once("api", "GET", "/api/session/instance", toOther);
    auto [resp, err] = c->Get("/api/session/instance");
    ASSERT_FALSE(err) << fmt::to_string(err);
    EXPECT_EQ(resp->StatusCode, 401);  // the sandbox asks for the token it did not get
    auto reqs = sb.requests("api", "/api/session/instance");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + c->AuthToken());
    EXPECT_EQ(reqs[1].header("Host"), "localhost:" + port);
    EXPECT_EQ(reqs[1].header("Authorization"), "");

    Reply toPlain;
    toPlain.status = 302;
    toPlain.headers = {{"Location", sb.metadataUrl() + "/api/session/instance"}};
    sb.once("api", "GET", "/api/session/instance", toPlain);
    // Going from https to http is an error for the whole call, and the metadata server must not
    // have seen a request.
    auto [resp2, err2] = c->Get("/api/session/instance");
    EXPECT_TRUE(err2);
    EXPECT_TRUE(sb.requests("metadata", "/api/session/instance").empty());
    EXPECT_FALSE(log.has(kSecret));
}

// expires_in is believed up to a day: renewal comes at half of that at the latest,
// and no value overflows the expiry time.
TEST_F(ClientE2E, TokenLifetimeIsCutToADay) {
    struct Case {
        std::string expiresIn;  // as the reply's JSON text has it
        int64_t validFor;       // seconds AuthOK holds; -1: the reply is refused
    };
    // Values above 86400 are cut to it, including 18446744073709551615, which does not fit a
    // signed 64-bit integer. Negative values count as 0: the reply is accepted but the token has
    // already expired. 1e30 is not written as an integer, and the reply is refused.
    std::vector<Case> cases = {
        {"7200", 7200},
        {"86400", 86400},
        {"86401", 86400},
        {"8000000000", 86400},
        {"9223372036854775807", 86400},
        {"18446744073709551615", 86400},
        {"0", 0},
        {"-5", 0},
        {"-9223372036854775808", 0},
        {"1e30", -1},
    };
    std::string api = "https://" + sb.apiHost(), wss = "wss://" + sb.apiHost();
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.expiresIn);
        // A new clock and client for each case, so no earlier token can make AuthOK true. ft is
        // declared first and therefore outlives the client that reads it.
        FakeTime ft;
        auto c = newClient(ft.clock(), ft.sleeper());
        // The number is pasted in as text, so the client parses exactly the digits of the case; a
        // JSON library might rewrite or round them.
        sb.once("api", "POST", "/api/oauth2",
                json(200, R"({"access_token":"tok-l","api_url":")" + api + R"(","router_url":")" +
                              wss + R"(","expires_in":)" + tc.expiresIn + "}"));
        Error err = c->ReAuthenticate();
        if (tc.validFor < 0) {
            ASSERT_TRUE(err);
            EXPECT_TRUE(err.message().starts_with("cannot parse JSON response: ")) << err.message();
            EXPECT_FALSE(c->AuthOK());
            continue;
        }
        ASSERT_FALSE(err) << fmt::to_string(err);
        if (tc.validFor == 0) {
            EXPECT_FALSE(c->AuthOK());
            continue;
        }
        // Checks both sides of the limit. For 7200 the token still holds after 7199 s and no
        // longer at 7200. Changing now without the lock is fine because no loop runs here.
        ft.now += std::chrono::seconds(tc.validFor - 1);
        EXPECT_TRUE(c->AuthOK());
        ft.now += 1s;
        EXPECT_FALSE(c->AuthOK());
    }

    // The loop renews a huge lifetime after half a day, not in centuries.
    sb.setTokenLifetime(2'000'000'000);
    FakeTime ft;
    std::shared_ptr<client> c;
    ft.onSleep = [&](size_t n) {
        if (n == 2) c->Stop();
    };
    c = newClient(ft.clock(), ft.sleeper());
    c->StartAuth(kId, kSecret);
    ASSERT_TRUE(c->waitAuthLoopEnded(20s));
    // 2,000,000,000 s is cut to 86400, and half of that is 43200. The log line expected below is
    // the start time plus that first wait, 1,900,043,200 s.
    EXPECT_EQ(ft.sleeps, (std::vector<int64_t>{43200, 43200}));
    EXPECT_TRUE(log.has("Next auth not before " +
                        formatRFC3339Nano(Time(std::chrono::seconds(1'900'000'000 + 43200)))));
}

}  // namespace
}  // namespace ostrevo::qxclient
