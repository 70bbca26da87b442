// The agent's local interface, driven with curl the way a script on the server
// uses it: the secret from the secret file, forwarding to the platform, the env
// and debug-cookbook routes and local runs streamed back.
#include "agent/state.h"
#include "sandbox/sandbox.h"
#include "support/local_curl.h"
#include "support/proc_status.h"
#include "support/raw_conn.h"
#include "support/sandbox_env.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using sandbox::Sandbox;
using testing::agentBinary;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

using testing::CurlAnswer;

// Exercises the agent's local HTTP interface with curl, from the secret check and forwarding to
// environment variables, local runs and the status report. SetUp() starts an agent for each test,
// and startAgent() reads its port and secret from the secret file, which url() and curl() then
// use. Tests that restart the agent call stopAgent() first and keep the same directory, so the
// state file carries over while port and secret are read anew. The sandbox plays the platform and
// records what was forwarded to it.
class LocalInterfaceE2E : public ::testing::Test {
  protected:
    // The credentials are set before the agent starts because it asks for its token with them on
    // the way to the main loop.
    void SetUp() override {
        sb.setCredentials("cid", "secret7");
        startAgent();
    }

    // Can be called again after stopAgent(). Extra options go after the standard ones, and the
    // port and secret of the previous agent are overwritten.
    void startAgent(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {agentBinary(),
                                         "--boot=" + dir.file("state"),
                                         "--client_id=cid",
                                         "--client_secret=secret7",
                                         "--api_hostname=" + sb.apiHost(),
                                         "--account=42"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        agent = std::make_unique<testing::Child>(argv, testing::sandboxAgentEnv(dir, sb));
        ASSERT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
        std::string text = testing::readFile(secretFile());
        std::smatch m;
        // The whole file has to be these two lines, with a secret of exactly 24 hex digits. The
        // matches point into text, so it has to stay alive until both values are copied out.
        ASSERT_TRUE(std::regex_match(
            text, m, std::regex("QX_ORV_PORT=([0-9]+)\nQX_ORV_SECRET=([0-9a-f]{24})\n")))
            << text;
        port = std::stoi(m[1].str());
        secret = m[2].str();
    }
    void stopAgent() {
        agent->signal(SIGTERM);
        // Waiting for the process to end guarantees that its port is released and its files are
        // final before a test edits them or starts the next agent.
        ASSERT_TRUE(agent->wait(30s).has_value());
        agent.reset();
    }
    std::string secretFile() const { return dir.file("programdata/Quorvex/Ostrevo/secret"); }
    std::string url(const std::string& path) const {
        return fmt::format("http://127.0.0.1:{}{}", port, path);
    }

    // curl with the secret header unless other headers say otherwise.
    CurlAnswer curl(std::vector<std::string> args, bool withSecret = true) {
        return testing::runCurl(args, withSecret ? secret : "");
    }
    // GET /orv/status, decoded.
    nlohmann::json status() {
        auto a = curl({url("/orv/status")});
        EXPECT_EQ(a.status, 200) << a.body;
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of
        // throwing.
        return nlohmann::json::parse(a.body, nullptr, false);
    }
    // Asks for the status until pred holds of it, for at most a while.
    nlohmann::json statusOnce(const std::function<bool(const nlohmann::json&)>& pred) {
        // When the time runs out, the last status is returned although pred does not hold for it.
        // Callers have to check the fields again themselves.
        auto until = std::chrono::steady_clock::now() + 60s;
        nlohmann::json s = status();
        while (!pred(s) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(200ms);
            s = status();
        }
        return s;
    }

    TempDir dir;
    Sandbox sb;
    std::unique_ptr<testing::Child> agent;
    int port = 0;
    std::string secret;
};

TEST_F(LocalInterfaceE2E, SecretFileAndTheSecretCheck) {
    struct stat st {};
    ASSERT_EQ(::stat(secretFile().c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string log = agent->out();
    // The log may show the first five characters of the secret, but the checks here and at the end
    // of the test make sure it never holds the whole.
    EXPECT_THAT(log, HasSubstr(fmt::format("Proxy: {} {}...\r\n", port, secret.substr(0, 5))));
    EXPECT_THAT(log, HasSubstr(fmt::format("Started proxy server on 127.0.0.1:{}", port)));
    EXPECT_THAT(log, Not(HasSubstr(secret)));

    // With this reply in place, a request that slipped past the secret check would come back as
    // 200 "probed" and be recorded, so the 401s and the empty request list below really mean
    // something.
    sb.always("api", "*", "/api/probe", {200, {}, "probed"});
    struct Case {
        std::string path;
        std::vector<std::string> header;  // the secret header as sent, if any
        std::string body;
    };
    // In curl's syntax a header name followed by a semicolon is sent with an empty value, and that
    // counts as a missing secret. The fourth case has the right length and differs from the secret
    // in its last digit only.
    std::vector<Case> cases = {
        {"/api/probe", {}, "X-ORV-Secret is missing\n"},
        {"/api/probe", {"-H", "X-ORV-Secret;"}, "X-ORV-Secret is missing\n"},
        {"/api/probe",
         {"-H", "X-ORV-Secret: wrong"},
         "X-ORV-Secret is incorrect for authentication to Ostrevo\n"},
        {"/api/probe",
         {"-H", "X-ORV-Secret: " + secret.substr(0, 23) + "0"},
         "X-ORV-Secret is incorrect for authentication to Ostrevo\n"},
        {"/orv/env", {}, "X-ORV-Secret is missing\n"},
        {"/router/probe",
         {"-H", "X-ORV-Secret: x"},
         "X-ORV-Secret is incorrect for authentication to Ostrevo\n"},
    };
    // If the secret happens to end in 0, the altered copy above would equal it and be accepted, so
    // the digit becomes 1 instead. The index ties this line to the order of the table.
    if (secret.back() == '0') cases[3].header[1].back() = '1';
    for (auto& tc : cases) {
        auto args = tc.header;
        args.push_back(url(tc.path));
        auto a = curl(args, false);
        EXPECT_EQ(a.status, 401) << tc.path;
        EXPECT_EQ(a.body, tc.body) << tc.path;
    }
    // No trace of either path at the platform shows that the secret is checked before anything is
    // forwarded.
    EXPECT_TRUE(sb.requests("api", "/api/probe").empty());
    EXPECT_TRUE(sb.requests("api", "/router/probe").empty());
    // Collectd posts need no secret: they reach their handler (this instance names no
    // time-series host).
    auto collectd = curl({"-X", "POST", "-d", "PUTVAL x", url("/orv/tss/collectdv5")}, false);
    EXPECT_EQ(collectd.status, 400);
    EXPECT_EQ(collectd.body, "TSS Hostname not set.");
    EXPECT_THAT(agent->out(), Not(HasSubstr(secret)));
}

TEST_F(LocalInterfaceE2E, ForwardsToApiAndRouterHostsWithTheAgentsCredentials) {
    // The unusual status 203 shows that the platform's status is handed on as it is and not turned
    // into a plain 200.
    sb.always(
        "api", "*", "/api/probe",
        {203, {{"Set-Cookie", "session=platform"}, {"X-Platform", "yes"}}, "from the platform"});
    sb.always("api", "*", "/router/probe", {200, {{"X-Router", "yes"}}, "from the router"});

    // The script sends headers of three kinds: ones the agent replaces (Authorization,
    // User-Agent), one it removes (Cookie) and one it has to leave alone (X-Script).
    auto a = curl({"-H", "Authorization: Basic c2NyaXB0", "-H", "Cookie: local=1", "-H",
                   "X-Forwarded-For: 10.1.2.3", "-H", "X-Script: kept", "-H", "User-Agent: script",
                   url("/api/probe?a=1&b=%20x")});
    EXPECT_EQ(a.status, 203);
    EXPECT_EQ(a.body, "from the platform");
    EXPECT_EQ(a.header("X-Platform"), "yes");
    // The platform's session cookie is held back from the script, while other response headers
    // such as X-Platform pass through.
    EXPECT_EQ(a.header("Set-Cookie"), "");
    ASSERT_EQ(sb.requests("api", "/api/probe").size(), 1u);
    auto rq = sb.requests("api", "/api/probe")[0];
    EXPECT_EQ(rq.method, "GET");
    // The query goes on byte for byte: "%20" is neither decoded nor rewritten as "+".
    EXPECT_EQ(rq.query, "a=1&b=%20x");
    EXPECT_THAT(rq.header("Authorization"), ::testing::MatchesRegex("Bearer tok-[0-9]+"));
    EXPECT_EQ(rq.header("Cookie"), "");
    // The agent adds the address of its own caller to the list it was given. The router request
    // below sends no such header, so there the value is just 127.0.0.1.
    EXPECT_EQ(rq.header("X-Forwarded-For"), "10.1.2.3, 127.0.0.1");
    EXPECT_EQ(rq.header("X-API-VERSION"), "1.5");
    EXPECT_EQ(rq.header("X-Account"), "42");
    EXPECT_EQ(rq.header("User-Agent"), "Ostrevine");
    EXPECT_EQ(rq.header("X-Script"), "kept");
    EXPECT_EQ(rq.header("Host"), sb.apiHost());
    // The secret is meant for the agent alone and must not travel on to the platform.
    EXPECT_EQ(rq.header("X-ORV-Secret"), "");

    // A body goes through whole; the router path carries its own API version.
    auto r = curl({"-X", "PUT", "--data-binary", "payload bytes", url("/router/probe")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "from the router");
    EXPECT_EQ(r.header("X-Router"), "yes");
    ASSERT_EQ(sb.requests("api", "/router/probe").size(), 1u);
    auto rr = sb.requests("api", "/router/probe")[0];
    EXPECT_EQ(rr.method, "PUT");
    EXPECT_EQ(rr.body, "payload bytes");
    // The version follows the path: 2.0 under /router/ and 1.5 under /api/, although both go to
    // the same sandbox host here.
    EXPECT_EQ(rr.header("X-API-VERSION"), "2.0");
    EXPECT_EQ(rr.header("X-Forwarded-For"), "127.0.0.1");
    EXPECT_THAT(rr.header("Authorization"), ::testing::StartsWith("Bearer tok-"));

    // Errors of the platform reach the caller unchanged.
    sb.once("api", "GET", "/api/missing", {404, {}, "no such thing"});
    auto m = curl({url("/api/missing")});
    EXPECT_EQ(m.status, 404);
    EXPECT_EQ(m.body, "no such thing");
    // The outcome is logged once the answer went out.
    EXPECT_TRUE(agent->waitForOutput("===== RESPONSE =====", 10s));
    std::string log = agent->out();
    EXPECT_THAT(log, HasSubstr("HTTP proxy: GET /api/probe"));
    // Successful answers are logged with "-> 203", failed ones with "returned" and the full status
    // text, so the two forms are checked separately.
    EXPECT_THAT(log, HasSubstr("PROXY HTTP GET /api/probe -> 203"));
    EXPECT_THAT(log, HasSubstr("PROXY HTTP GET /api/missing returned 404 Not Found"));
    EXPECT_THAT(log, HasSubstr("Proxying to " + sb.apiHost()));
    // The agent's own token is masked in the log just as the local secret is kept out of it.
    EXPECT_THAT(log, HasSubstr("Authorization: Bearer <hidden>"));
    EXPECT_THAT(log, Not(HasSubstr(secret)));
}

TEST_F(LocalInterfaceE2E, UnmatchedPathsGetTheThreeNotFoundBodies) {
    struct Case {
        std::string method, path, body;
    };
    // Three answers are possible. A known path with the wrong method lists the methods it
    // supports, an unknown path under /orv/ names the valid areas, and anything else is told the
    // two accepted prefixes. "/orv/run/other" falls into the second group because no route of that
    // name exists.
    std::vector<Case> cases = {
        {"POST", "/orv/env", "/orv/env only supports [GET HEAD]"},
        {"POST", "/orv/env/X", "/orv/env/X only supports [DELETE GET HEAD PUT]"},
        {"GET", "/orv/run/quillet", "/orv/run/quillet only supports [POST]"},
        {"PUT", "/orv/status", "/orv/status only supports [GET HEAD]"},
        {"POST", "/orv/run/other", "ORV only handles /orv/{proc,debug,env,upgrade,tss}"},
        {"GET", "/orv/nothing", "ORV only handles /orv/{proc,debug,env,upgrade,tss}"},
        {"GET", "/other", "ORV only handles paths starting with /api/ and /orv/"},
    };
    for (auto& tc : cases) {
        auto a = curl({"-X", tc.method, url(tc.path)});
        EXPECT_EQ(a.status, 404) << tc.method << " " << tc.path;
        EXPECT_EQ(a.body, tc.body) << tc.method << " " << tc.path;
    }
    // Bad paths are refused before any route or forwarding.
    for (std::string path : {"/orv/env/%zz", "/api/a/../b", "/orv/env/%00"}) {
        // Without --path-as-is curl would shorten "/api/a/../b" to "/api/b" itself, and the agent
        // would never see the dots. The other two paths carry a malformed escape and an encoded
        // null byte.
        auto a = curl({"--path-as-is", url(path)});
        EXPECT_EQ(a.status, 400) << path;
    }
}

// A local process that opens more connections than there are request slots and
// never finishes their heads holds neither the slots nor a thread per connection:
// a script with the secret is still answered at once, and again after the half-open
// connections are dropped and opened anew.
TEST_F(LocalInterfaceE2E, HalfOpenConnectionsLockNoCallerOut) {
    // Each held connection takes a file descriptor in this process, so its soft limit is raised to
    // the hard one. The agent is already running and keeps its own limit.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    constexpr size_t halfOpen = 1150;
    // Besides the 1150 connections about 200 descriptors are kept spare, so a hard limit below
    // 1350 skips the test.
    if (files.rlim_cur < halfOpen + 200) GTEST_SKIP() << "file limit " << files.rlim_cur;
    // Taken before the first connection is opened, so that it can serve as the baseline for both
    // rounds.
    const long idleThreads = testing::procStatusField(agent->pid(), "Threads");
    std::vector<std::unique_ptr<testing::Conn>> held;
    auto open = [&] {
        // Closes the connections of the previous round first, so the two rounds never add up to
        // 2300.
        held.clear();
        for (size_t i = 0; i < halfOpen; ++i) {
            held.push_back(std::make_unique<testing::Conn>(port));
            ASSERT_TRUE(held.back()->connected());
            // The text stops inside a header and the blank line that ends a request head never
            // comes, so the agent has to go on waiting for the rest.
            ASSERT_TRUE(held.back()->send("GET /orv/env HTTP/1.1\r\nHost: x\r\nX-Slow: "));
        }
    };
    for (int round = 0; round < 2; ++round) {
        open();
        auto start = std::chrono::steady_clock::now();
        auto a = curl({url("/orv/env")});
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(a.status, 200) << a.body;
        // Well under the 10 s a caller queued behind the held heads would wait for
        // their deadline; a loaded machine under the sanitizers takes a second or two.
        EXPECT_LT(took, 5s);
        // Twenty extra threads are allowed against 1150 open connections, which a server with one
        // thread per connection would far exceed.
        EXPECT_LT(testing::procStatusField(agent->pid(), "Threads"), idleThreads + 20);
    }
    held.clear();
}

TEST_F(LocalInterfaceE2E, ListenOptionChoosesThePortAndMalformedOnesAreFatal) {
    stopAgent();
    // A port of our choosing: the one the first agent had, free again now.
    const int chosen = port;
    ::unlink(dir.file("state").c_str());
    // The state file is gone by now, so the port can only come from the option and not from an
    // address saved earlier.
    startAgent({"--listen=:" + std::to_string(chosen)});
    EXPECT_EQ(port, chosen);
    EXPECT_THAT(agent->out(),
                HasSubstr(fmt::format("Started proxy server on 127.0.0.1:{}", chosen)));
    EXPECT_EQ(curl({url("/orv/env")}).status, 200);
    stopAgent();
    // The first value has no port and the second has one colon too many. Both have to end the
    // agent with exit code 1 and not fall back to a default address.
    for (std::string bad : {"--listen=127.0.0.1", "--listen=1:2:3"}) {
        testing::Child c(
            {agentBinary(), "--boot=" + dir.file("state"), "--client_id=cid",
             "--client_secret=secret7", "--api_hostname=" + sb.apiHost(), "--account=42", bad},
            testing::sandboxAgentEnv(dir, sb));
        auto code = c.wait(30s);
        ASSERT_TRUE(code.has_value()) << bad;
        EXPECT_EQ(*code, 1) << bad;
        EXPECT_THAT(c.out(), HasSubstr("--listen requires <interface-ip>:<port> argument")) << bad;
    }
}

// An empty listen option takes the state file's address; a file without one still
// gives the loopback address, and the secret file names a real port and secret.
TEST_F(LocalInterfaceE2E, EmptyListenWithoutAnAddressInTheStateFileUsesLoopback) {
    stopAgent();
    // Written after the first agent has ended, so nothing that agent saves can overwrite it.
    testing::writeFile(dir.file("state"), R"({"client_id":"cid","state":1})");
    startAgent({"--listen="});
    EXPECT_NE(port, 0);
    EXPECT_THAT(agent->out(), HasSubstr(fmt::format("Started proxy server on 127.0.0.1:{}", port)));
    EXPECT_EQ(curl({url("/orv/env")}).status, 200);
}

TEST_F(LocalInterfaceE2E, EnvSurvivesARestartOnTheSamePortWithANewSecret) {
    // A plain-text body is stored as it is, while the JSON body of the next request has its
    // "payload" string taken out.
    EXPECT_EQ(curl({"-X", "PUT", "-H", "Content-Type: text/plain", "--data-binary", "abc",
                    url("/orv/env/FOO")})
                  .status,
              200);
    EXPECT_EQ(curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                    R"({"payload":"from json"})", url("/orv/env/BAR")})
                  .status,
              200);
    // A payload that is not a string is refused, and the index further down still shows "abc" for
    // FOO, so the failed request changed nothing.
    auto bad = curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                     R"({"payload":5})", url("/orv/env/FOO")});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "payload parameter missing");
    // "%3D" decodes to "=", so the name would be "1A=B", which cannot serve as the name of an
    // environment variable.
    auto badName = curl({"-X", "PUT", "--data-binary", "x", url("/orv/env/1A%3DB")});
    EXPECT_EQ(badName.status, 400);
    EXPECT_EQ(curl({"-X", "PUT", "--data-binary", "gone", url("/orv/env/GONE")}).status, 200);
    EXPECT_EQ(curl({"-X", "DELETE", url("/orv/env/GONE")}).status, 204);
    // Deleting is idempotent: a name that was never set gives the same 204 as one that was.
    EXPECT_EQ(curl({"-X", "DELETE", url("/orv/env/NEVER_SET")}).status, 204);
    auto index = curl({url("/orv/env")});
    EXPECT_EQ(index.status, 200);
    // The index is sorted by name, so BAR comes first although FOO was set before it.
    EXPECT_EQ(index.body, R"({"BAR":"from json","FOO":"abc"})");
    auto missing = curl({url("/orv/env/GONE")});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");

    // Both values are copied now because startAgent() overwrites the members.
    const int firstPort = port;
    const std::string firstSecret = secret;
    stopAgent();
    startAgent();
    // No listen option is given, so the old port can only have come from the state file. The
    // secret is made anew at each start.
    EXPECT_EQ(port, firstPort);
    EXPECT_NE(secret, firstSecret);
    auto foo = curl({url("/orv/env/FOO")});
    EXPECT_EQ(foo.status, 200);
    EXPECT_EQ(foo.body, "abc");
    EXPECT_EQ(curl({url("/orv/env")}).body, R"({"BAR":"from json","FOO":"abc"})");
    // The automatic header is switched off here, so the old secret is the only one sent.
    auto old = curl({"-H", "X-ORV-Secret: " + firstSecret, url("/orv/env/FOO")}, false);
    EXPECT_EQ(old.status, 401);
}

TEST_F(LocalInterfaceE2E, DebugCookbookPathIsSetCleanedAndCleared) {
    // The two refused requests come first, so the empty GET after them also shows that neither
    // stored anything.
    auto relative = curl({"-X", "PUT", "-d", "path=relative/dir", url("/orv/debug/cookbook")});
    EXPECT_EQ(relative.status, 400);
    EXPECT_EQ(relative.body, "path must be absolute");
    auto none = curl({"-X", "PUT", url("/orv/debug/cookbook")});
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, "path= missing");
    EXPECT_EQ(curl({url("/orv/debug/cookbook")}).body, "");
    // An absolute path of the agent's system, cleaned the way that system writes it.
    const std::string root = testing::byAgentOs("", "C:");
    // Cleaning joins the double slash, drops "." and lets ".." cancel "x":
    // "/srv//books/./x/../dev" becomes "/srv/books/dev". The path comes in the query here and in a
    // form body in the next request, and both are accepted.
    EXPECT_EQ(
        curl({"-X", "PUT", url("/orv/debug/cookbook?path=" + root + "/srv//books/./x/../dev")})
            .status,
        200);
    EXPECT_EQ(curl({url("/orv/debug/cookbook")}).body,
              testing::byAgentOs("/srv/books/dev", "C:\\srv\\books\\dev"));
    EXPECT_EQ(
        curl({"-X", "PUT", "-d", "path=" + root + "/srv/form", url("/orv/debug/cookbook")}).status,
        200);
    EXPECT_EQ(curl({url("/orv/debug/cookbook")}).body,
              testing::byAgentOs("/srv/form", "C:\\srv\\form"));
    EXPECT_EQ(curl({"-X", "DELETE", url("/orv/debug/cookbook")}).status, 204);
    // After the DELETE the route answers with an empty body again, the same as before any path was
    // set.
    EXPECT_EQ(curl({url("/orv/debug/cookbook")}).body, "");
    std::string log = agent->out();
    EXPECT_THAT(log, HasSubstr("  Path parameter is not absolute"));
    EXPECT_THAT(log, HasSubstr("  Path parameter missing"));
}

TEST_F(LocalInterfaceE2E, LocalRunStreamsItsOutputWhileTheScriptRuns) {
    // This file is the gate of the test: the script prints its first line, then loops until the
    // file exists. The test alone decides when the run may go on.
    const std::string go = dir.file("go");
    sb.setRunBundle(
        "quillet",
        sandbox::quilletBundle(
            "run_quillet", "default",
            {{.name = "waits",
              .text = testing::byAgentOs("echo first-line\nwhile [ ! -f '" + go +
                                             "' ]; do sleep 0.05; done\necho second-line\n",
                                         "Write-Output first-line\nwhile (-not (Test-Path '" +
                                             testing::agentPath(go) +
                                             "')) { Start-Sleep -Milliseconds 50 }\n"
                                             "Write-Output second-line\n")}}));
    // curl runs as a child process so that its output can be read before it ends. -N stops curl
    // from buffering what it receives, without which the first line could be held back, and -i
    // puts the status line into the output.
    testing::Child run(
        {testing::curlProgram(), "-s", "-S", "-N", "-i", "--max-time", "60", "-X", "POST", "-H",
         "X-ORV-Secret: " + secret, url("/orv/run/quillet?name=waits&extra=1")},
        testing::currentEnv());
    const std::string eol = testing::scriptLineEnd();
    ASSERT_TRUE(run.waitForOutput("first-line" + eol, 60s)) << run.out() << agent->out();
    // Copied while the gate is still closed. The head and the first line are there and the second
    // line is not, so the answer cannot have been collected first and sent at the end.
    std::string early = run.out();
    EXPECT_THAT(early, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(early, HasSubstr("*QX> Starting runlist 'run_quillet' with 1 executables"));
    EXPECT_THAT(early, Not(HasSubstr("second-line")));
    // Creating the file lets the script leave its loop and finish.
    testing::writeFile(go, "");
    ASSERT_TRUE(run.wait(60s).has_value());
    std::string all = run.out();
    EXPECT_THAT(all, HasSubstr("second-line" + eol));
    EXPECT_THAT(all, HasSubstr("*QX> Status: OK"));

    auto sched = sb.requests("api", "/api/corridon/scheduler/bundle_quillet");
    ASSERT_EQ(sched.size(), 1u);
    EXPECT_EQ(sched[0].method, "POST");
    EXPECT_EQ(sched[0].header("Content-Type"), "application/json");
    std::smatch m;
    // The caller's parameters are passed on to the scheduler together with the id of a new audit
    // entry, all sorted by name. The id is then looked for in the agent's log and at the platform.
    ASSERT_TRUE(
        std::regex_match(sched[0].query, m, std::regex("audit_id=([0-9]+)&extra=1&name=waits")))
        << sched[0].query;
    uint64_t id = std::stoull(m[1].str());
    EXPECT_THAT(agent->out(), HasSubstr(fmt::format("Created audit entry {} for run/quillet", id)));
    // The run wrote into the entry opened for it, which the platform holds.
    EXPECT_EQ(sb.auditEntry(id).id, id);
}

TEST_F(LocalInterfaceE2E, LocalRunFailuresAnswerWithTheirStatus) {
    // The parameter is refused locally, and the empty request list shows that the scheduler was
    // not asked at all.
    auto thread = curl({"-X", "POST", url("/orv/run/quillet?thread=x")});
    EXPECT_EQ(thread.status, 400);
    EXPECT_EQ(thread.body, "Parameter 'thread' is not supported");
    EXPECT_TRUE(sb.requests("api", "/api/corridon/scheduler/bundle_quillet").empty());

    // A refusal by the scheduler keeps its status and text on the way to the script.
    sb.once("api", "POST", "/api/corridon/scheduler/bundle_recipe",
            {422, {}, "no such recipe: web::none"});
    auto refused = curl({"-X", "POST", url("/orv/run/recipe?name=web::none")});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, "no such recipe: web::none");

    // The scheduler answers 200, but its body is an array where a bundle is expected. The fault
    // then lies in the answer and not in the request, so the script gets a 500.
    sb.once("api", "POST", "/api/corridon/scheduler/bundle_recipe", {200, {}, "[1,2]"});
    auto broken = curl({"-X", "POST", url("/orv/run/recipe")});
    EXPECT_EQ(broken.status, 500);
    EXPECT_THAT(broken.body, ::testing::StartsWith("Error reading or unmarshalling bundle: "));
}

// Every answer of a local run ends with a trailer that says how the run went, so a
// script can tell a failed run from a good one after a 200 whose body has long begun;
// statuses and bodies stay as they were.
TEST_F(LocalInterfaceE2E, LocalRunAnswersEndWithTheRunsStatusInATrailer) {
    // Builds a bundle with one script, choosing the shell or the PowerShell text by the system the
    // agent runs on.
    auto script = [&](const std::string& name, const std::string& sh, const std::string& ps) {
        return sandbox::quilletBundle("run_quillet", "default",
                                      {{.name = name, .text = testing::byAgentOs(sh, ps)}});
    };
    const std::string failedRun =
        "FAILED: Error running bundle: Script returned non-zero exit status";
    struct Case {
        std::string name;
        // Called right before the case's own request. All cases share one sandbox, and the second
        // bundle for "quillet" takes the place of the first, so arranging them all in advance
        // would not work.
        std::function<void()> arrange;
        std::string path;
        int status;
        std::string bodyEnd;  // how the body ends
        std::string trailer;  // empty: "FAILED: " and the whole body, which is the message
    };
    std::vector<Case> cases = {
        {"a script that succeeds",
         [&] {
             sb.setRunBundle("quillet",
                             script("fine", "echo all-fine\n", "Write-Output all-fine\n"));
         },
         "/orv/run/quillet", 200, "", "OK"},
        {"a script that fails",
         [&] {
             // The script's exit code is known only after its output has been sent, so the status
             // stays 200 and the failure shows at the end of the body and in the trailer.
             sb.setRunBundle("quillet", script("breaks", "echo breaking\nexit 3\n",
                                               "Write-Output breaking\nexit 3\n"));
         },
         "/orv/run/quillet", 200, "Error running bundle: Script returned non-zero exit status",
         "FAILED: Error running bundle: Script returned non-zero exit status"},
        {"a bad bundle, before anything streamed",
         [&] {
             sb.once("api", "POST", "/api/corridon/scheduler/bundle_recipe", {200, {}, "[1,2]"});
         },
         "/orv/run/recipe", 500, "", ""},
        {"the scheduler's refusal, on one line",
         [&] {
             // A trailer field cannot contain line breaks, so "\r" and "\n" each become a blank.
             // That gives the two blanks in the expected value, while the body keeps the original
             // text.
             sb.once("api", "POST", "/api/corridon/scheduler/bundle_recipe",
                     {422, {}, "no such recipe:\r\nweb::none"});
         },
         "/orv/run/recipe", 422, "no such recipe:\r\nweb::none",
         "FAILED: no such recipe:  web::none"},
        {"a refused parameter", [] {}, "/orv/run/quillet?thread=x", 400,
         "Parameter 'thread' is not supported", "FAILED: Parameter 'thread' is not supported"},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        tc.arrange();
        auto a = curl({"-X", "POST", url(tc.path)});
        EXPECT_EQ(a.status, tc.status) << a.body;
        // The head has to announce the trailer in every case, including the answers that fail
        // before a run begins.
        EXPECT_EQ(a.header("Trailer"), "X-ORV-Status");
        EXPECT_THAT(a.body, ::testing::EndsWith(tc.bodyEnd));
        // Only a run that began has streamed lines in its body. The other statuses carry nothing
        // but a message.
        if (tc.status == 200) {
            EXPECT_THAT(a.body, HasSubstr("*QX> Starting runlist 'run_quillet'"));
            EXPECT_THAT(a.body,
                        HasSubstr(tc.trailer == "OK" ? "*QX> Status: OK" : "*QX> Status: FAILED"));
        }
        if (tc.name.starts_with("a bad bundle")) {
            EXPECT_THAT(a.body, ::testing::StartsWith("Error reading or unmarshalling bundle: "));
        }
        // The text of the bad bundle's message is not fixed in full, so for an empty expectation
        // the trailer is compared with the body that was actually received.
        EXPECT_EQ(a.trailerField("X-ORV-Status"),
                  tc.trailer.empty() ? "FAILED: " + a.body : tc.trailer);
    }
}

// JSON answers say so; the answers whose content type is fixed, and every plain-text
// answer, stay as they are.
TEST_F(LocalInterfaceE2E, JsonAnswersCarryTheirContentType) {
    // Gives the variables index an entry, and gives the check after the loop a raw value to fetch.
    ASSERT_EQ(curl({"-X", "PUT", "--data-binary", "v", url("/orv/env/FOO")}).status, 200);
    struct Case {
        std::string method, path;
        int status;
        std::string type;
    };
    const std::string json = "application/json";
    const std::string text = "text/plain; charset=utf-8";
    // The error answers in the second half show that a route which normally speaks JSON, such as
    // the login control, still reports errors as plain text.
    std::vector<Case> cases = {
        {"GET", "/orv/env", 200, json},
        {"GET", "/orv/tss/control", 200, json},
        {"GET", "/orv/tss/exec", 200, json},
        {"GET", "/orv/docker/control", 200, json},
        {"GET", "/orv/login/control", 200, json},
        {"GET", "/orv/status", 200, json},
        // Process variables go out as plain text; values are not JSON.
        {"GET", "/orv/proc", 200, text},
        {"GET", "/orv/proc/protocol_version", 200, text},
        {"GET", "/orv/tss/exec/none", 404, text},
        {"PUT", "/orv/login/control?enable_login=maybe", 400, text},
        {"PUT", "/orv/docker/control?enable_docker=maybe", 400, text},
        {"GET", "/orv/nothing", 404, text},
    };
    for (auto& tc : cases) {
        auto a = curl({"-X", tc.method, url(tc.path)});
        EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.path << ": " << a.body;
        EXPECT_EQ(a.header("Content-Type"), tc.type) << tc.method << " " << tc.path;
        // The header alone proves little, so each body labelled as JSON also has to parse.
        if (tc.type == json) {
            EXPECT_FALSE(nlohmann::json::parse(a.body, nullptr, false).is_discarded())
                << tc.path << ": " << a.body;
        }
    }
    // Raw values of variables are not JSON either.
    EXPECT_NE(curl({url("/orv/env/FOO")}).header("Content-Type"), json);
}

TEST_F(LocalInterfaceE2E, StatusTellsStateChannelLastFailureAndFeatures) {
    EXPECT_EQ(curl({url("/orv/status")}, false).status, 401);
    // The websocket may connect only after the agent has entered its main loop, so the status is
    // polled until it does.
    auto s =
        statusOnce([](const nlohmann::json& j) { return j.value("websocket_connected", false); });
    EXPECT_EQ(s.value("state", ""), "operational") << s;
    EXPECT_EQ(s.value("websocket_connected", false), true) << s;
    // The key is checked first because the [] operator would insert a null for a missing one, and
    // the null check would then pass wrongly.
    EXPECT_TRUE(s.contains("last_error") && s["last_error"].is_null()) << s;
    EXPECT_TRUE(s.contains("last_error_at") && s["last_error_at"].is_null()) << s;
    EXPECT_EQ(s.value("monitoring", ""), "none") << s;
    EXPECT_EQ(s.value("docker", ""), "none") << s;
    const std::string version = s.value("version", "");
    EXPECT_THAT(version,
                ::testing::MatchesRegex("(Ostrevo [0-9]+\\.[0-9]+\\.[0-9]+ - .*|ostrevo dev .*)"));
    EXPECT_THAT(agent->out(), HasSubstr(version + "\r\n"));

    // A platform request fails: the status names it, and when.
    sb.once("api", "POST", "/api/corridon/scheduler/bundle_recipe", {503, {}, "busy"});
    // The status gives whole seconds, so the lower bound is cut down as well. With a start at 5.2
    // s and a failure at 5.7 s the status says 5, which is less than 5.2 but not less than 5.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_EQ(curl({"-X", "POST", url("/orv/run/recipe")}).status, 503);
    const auto after = std::chrono::system_clock::now();
    s = status();
    EXPECT_EQ(s.value("last_error", ""),
              "HTTP POST /api/corridon/scheduler/bundle_recipe returned 503 Service Unavailable")
        << s;
    std::string at = s.value("last_error_at", "");
    std::tm tm{};
    ASSERT_TRUE(::strptime(at.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) != nullptr) << at;
    // strptime ignores whatever follows the part it matched. The length check closes that gap: 10
    // characters of date, the "T", 8 of time and the "Z" make 20.
    ASSERT_EQ(at.size(), 20u) << at;
    // timegm reads the fields as UTC, which the "Z" stands for, so the result does not depend on
    // the machine's time zone.
    auto when = std::chrono::system_clock::from_time_t(::timegm(&tm));
    EXPECT_GE(when, before) << at;
    EXPECT_LE(when, after) << at;
    // A failed platform request must not be mistaken for a lost channel.
    EXPECT_EQ(s.value("websocket_connected", false), true) << s;

    // The router goes away and refuses the agent: the channel is down, and the failed
    // reconnection becomes the last failure.
    sb.wsRefuse(503, "router down", 1000);
    // The connection is dropped only after refusals were arranged. In the other order the agent
    // could reconnect at once and the channel would not stay down.
    sb.wsDrop();
    // Both conditions are needed. Right after the drop the channel is already down, but the last
    // error can still be the 503 from above until a reconnection has failed.
    s = statusOnce([](const nlohmann::json& j) {
        return !j.value("websocket_connected", true) &&
               j.value("last_error", "").starts_with("WS connect: ");
    });
    EXPECT_EQ(s.value("websocket_connected", true), false) << s;
    EXPECT_THAT(s.value("last_error", ""), ::testing::StartsWith("WS connect: ")) << s;
    // Losing the websocket changes the channel's field only, and the agent's state stays
    // operational.
    EXPECT_EQ(s.value("state", ""), "operational") << s;
}

}  // namespace
}  // namespace ostrevo
