// The agent finding and declaring itself, and the tag client, against the sandbox.
#include "base/misc.h"
#include "qxclient/client.h"
#include "sandbox/sandbox.h"
#include "support/sandbox_env.h"
#include "support/scoped_env.h"
#include "support/testutil.h"
#include "tag/tagger.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using sandbox::Reply;
using sandbox::Sandbox;
using testing::agentBinary;
using testing::agentEnv;
using testing::runProgram;
using testing::TempDir;

// Starts the agent binary as a child process against a sandbox and checks how it finds its own
// instance, declares itself and reports a self-check. The tests script the sandbox's replies
// before the agent starts, then compare the requests it received with the agent's log and exit
// code. The self-check causes run as one parameterized test, in which each case alters the
// sandbox, the environment or the host name first. The last test uses the tag client inside the
// test process instead and reads the tags back from the sandbox.
constexpr const char* declarePath = "/api/corridon/booter/declare";
constexpr const char* metadataPath = "/latest/meta-data/instance-id";
// "qx-instance-" + SHA-1 of "cid*secret7" + "-cid".
const std::string agentId = "qx-instance-2cf747df84b3b0fbc0513d33ca5a69b912c4ceed-cid";

Reply answer(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

class IdentityE2E : public ::testing::Test {
  protected:
    std::map<std::string, std::string> env() const { return testing::sandboxAgentEnv(dir, sb); }
    // The expected agent id is a hash over this client id and secret, so changing either here
    // means computing the id constant again.
    std::vector<std::string> args(bool selfcheck) const {
        std::vector<std::string> a = {agentBinary(),
                                      "--boot=",
                                      "--client_id=cid",
                                      "--client_secret=secret7",
                                      "--api_hostname=" + sb.apiHost(),
                                      "--account=42"};
        if (selfcheck) a.push_back("--selfcheck");
        return a;
    }
    // The line end is cut off because the version goes into the expected declare body, where an
    // escaped line break would spoil the comparison.
    std::string versionString() const {
        auto r = runProgram({agentBinary(), "-version"}, env(), 10s);
        std::string v = r.out;
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    }

    TempDir dir;
    Sandbox sb;
};

TEST_F(IdentityE2E, DeclaresWithTheResourceIdAndRetriesA499) {
    const std::string version = versionString();
    ASSERT_TRUE(version.starts_with("Ostrevo ")) << version;
    // The id is taken from the body although the status is 404. Its blank and slash exercise the
    // form escaping: "i-0ab c/d" has to arrive as "i-0ab+c%2Fd".
    sb.once("metadata", "GET", metadataPath, answer(404, "i-0ab c/d"));
    // Only the first declaration gets the 499. The second one meets the sandbox's normal answer,
    // which is why two requests are expected below.
    sb.once("api", "POST", declarePath, answer(499, "instance not known yet"));

    testing::Child agent(args(false), env());
    ASSERT_TRUE(agent.waitForOutput("Booter/declare successful", 20s)) << agent.out();
    agent.kill();
    const std::string log = agent.out();

    auto metadata = sb.requests("metadata", metadataPath);
    // One metadata request against two declarations shows that the resource id is kept for the
    // retry and not fetched again.
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0].method, "GET");
    auto declares = sb.requests("api", declarePath);
    ASSERT_EQ(declares.size(), 2u) << log;
    // Both attempts are compared with this whole string, so the order of the fields and their
    // escaping matter as much as the values.
    const std::string body = "agent_id=" + agentId + "&ostre_vo_version=" + formEscape(version) +
                             "&q_x_version=24&resource_uid=i-0ab+c%2Fd";
    for (auto& d : declares) {
        EXPECT_EQ(d.body, body);
        EXPECT_EQ(d.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_TRUE(d.header("Authorization").starts_with("Bearer ")) << d.header("Authorization");
    }
    EXPECT_NE(log.find("Found self: /api/clouds/1/instances/ABC\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Error in declare, expected 204 got 499"), std::string::npos) << log;
    EXPECT_NE(log.find("(The server said: <<instance not known yet>>)\r\n"), std::string::npos);
    EXPECT_NE(log.find("Booter/declare successful " + body + "\r\n"), std::string::npos);
}

TEST_F(IdentityE2E, SelfCheckSucceedsWithoutTouchingTheLifecycle) {
    auto r = runProgram(args(true), env(), 30s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Self-check succeeded"), std::string::npos) << r.err;
    // The websocket test waits for the loop's first dial instead of failing before it.
    EXPECT_EQ(r.err.find("WS: Websocket connection check failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Self-check cause"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");  // the log goes to standard error in self-check mode
    EXPECT_TRUE(sb.reportedStates().empty());
    EXPECT_TRUE(sb.requests("api", "/api/corridon/booter/get_boot_bundle").empty());
    // The declaration is the one step of the normal start that a self-check does carry out on the
    // platform.
    EXPECT_EQ(sb.requests("api", declarePath).size(), 1u);
}

TEST_F(IdentityE2E, SelfCheckFailsAfterThreeRejectedDeclarations) {
    // Success needs exactly 204, so even a 200 counts as a rejection. The reply is permanent,
    // because a single one would let the second attempt succeed.
    sb.always("api", "POST", declarePath, answer(200, "ok?"));
    auto r = runProgram(args(true), env(), 30s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sb.requests("api", declarePath).size(), 3u);
    EXPECT_NE(r.err.find("Self-check failed: Failed to find and declare self to platform: Error in "
                         "declare, expected 204 got 200 OK\n"),
              std::string::npos)
        << r.err;
}

// The log's last lines without their date and time.
std::vector<std::string> lastLogLines(const std::string& log, size_t n) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "2017/01/31 09:05:07 " in front of every line.
        lines.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    // Lines are dropped from the front: with seven lines and n = 2 the first five go. A log
    // shorter than n is returned whole, and the comparison with the expected pair then fails.
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
    return lines;
}

// A loopback port where nothing listens.
int closedPort() {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes when the function returns,
    // after the number was read, so a later connection there is refused.
    boost::asio::ip::tcp::acceptor a(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// What a case may change: the sandbox, the agent's environment and its api_hostname.
struct CauseSetup {
    Sandbox& sb;
    std::map<std::string, std::string> env;
    // Starts as the sandbox's own API host. What setup leaves here goes into the agent's arguments
    // and is also passed to the function that builds the expected cause.
    std::string host;
    std::unique_ptr<Sandbox> other;  // kept until the agent has ended
};

// One way a self-check fails: what the test changes, and the two lines that end the log.
struct CauseCase {
    std::string name;
    // Runs before the agent is started, so the changes are in place for its first request.
    std::function<void(CauseSetup&)> setup;
    // The expected cause line and last line; the api_hostname in use is passed in.
    std::function<std::string(const std::string&)> cause;
    std::string last;
};

// Shared by the cases that stop at the token request. An unknown account passes that stage and
// fails later, at the instance lookup, so it has a last line of its own.
const std::string authFailed = "Self-check failed: Failed to authorize with quorvex";

std::vector<CauseCase> causeCases() {
    return {
        {"refused", [](CauseSetup& s) { s.host = "127.0.0.1:" + std::to_string(closedPort()); },
         [](const std::string& host) { return "Self-check cause: connection refused by " + host; },
         authFailed},
        {"name_not_found", [](CauseSetup& s) { s.host = "orv-check.invalid"; },
         [](const std::string&) {
             // The top-level domain "invalid" is reserved and never resolves, so the lookup fails
             // on any network.
             return std::string("Self-check cause: name not found: orv-check.invalid");
         },
         authFailed},
        {"tls_trust",
         [](CauseSetup& s) {
             // Another sandbox's CA, which did not sign this one's certificate.
             s.other = std::make_unique<Sandbox>();
             s.env["SSL_CERT_FILE"] = s.other->caFile();
         },
         [](const std::string& host) {
             return "Self-check cause: TLS trust: the certificate of " + host +
                    " is not trusted by the CA store";
         },
         authFailed},
        {"credentials_refused", [](CauseSetup& s) { s.sb.setCredentials("cid", "another-secret"); },
         [](const std::string&) {
             return std::string(
                 "Self-check cause: credentials refused: 400 Bad Request to the token request "
                 "of client cid");
         },
         authFailed},
        {"credentials_unauthorized",
         [](CauseSetup& s) { s.sb.always("api", "POST", "/api/oauth2", answer(401, "")); },
         [](const std::string&) {
             return std::string(
                 "Self-check cause: credentials refused: 401 Unauthorized to the token request "
                 "of client cid");
         },
         authFailed},
        {"account_unknown", [](CauseSetup& s) { s.sb.setAccount("41"); },
         [](const std::string&) {
             // The agent still asks for account 42 while the sandbox now knows only 41, so the
             // token is granted and the lookup is what gets refused.
             return std::string(
                 "Self-check cause: account unknown: 403 Forbidden to the instance lookup in "
                 "account 42");
         },
         "Self-check failed: Failed to find and declare self to platform: Finding self href "
         "failed: 403 Forbidden"},
    };
}

class SelfCheckCauseE2E : public IdentityE2E, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(SelfCheckCauseE2E, LogsTheCauseBeforeTheLastLine) {
    const CauseCase& c = GetParam();
    // The sandbox is held by reference, so setup acts on the one the agent will talk to. The
    // environment is a copy that belongs to this case.
    CauseSetup s{sb, env(), sb.apiHost(), nullptr};
    c.setup(s);
    auto a = args(true);
    for (auto& arg : a)
        if (arg.starts_with("--api_hostname=")) arg = "--api_hostname=" + s.host;
    auto r = runProgram(a, s.env, 60s);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // Comparing exactly two lines fixes their order too: nothing may be logged between the cause
    // and the final failure.
    EXPECT_EQ(lastLogLines(r.err, 2), (std::vector<std::string>{c.cause(s.host), c.last})) << r.err;
    EXPECT_EQ(r.err.find("secret7"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Causes, SelfCheckCauseE2E, ::testing::ValuesIn(causeCases()),
                         [](const ::testing::TestParamInfo<CauseCase>& tp) {
                             // The name becomes part of the test's name, so it has to be unique
                             // and made of letters, digits and underscores.
                             return tp.param.name;
                         });

// The tag client through the real platform client: token, content type and the
// platform's own view of the tags afterwards.
TEST_F(IdentityE2E, ReplaceThroughTheRealClient) {
    // The client runs in this process, so the CA file has to be set here and not in a child's
    // environment.
    testing::ScopedEnv env("SSL_CERT_FILE", sb.caFile());
    auto client = qxclient::NewClient(sb.apiHost(), "42", "10.0.0");
    client->StartAuth("cid", "secret7");
    // Authorization is polled up to 100 times at 50 ms, which allows it about five seconds.
    for (int i = 0; i < 100 && !client->AuthOK(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client->AuthOK());

    const std::string href = "/api/clouds/1/instances/ABC";
    sb.setTags(href, {"qx_docker:image=old", "qx_docker:keep=1", "other:x=y"});
    tag::QXclient = client;
    tag::tagger tags(href);
    // Replace works within the prefix: image=old goes, new=a b is added, keep=1 is in both sets
    // and stays, and other:x=y lies outside the prefix.
    EXPECT_FALSE(tags.Replace("qx_docker:", {"qx_docker:keep=1", "qx_docker:new=a b"}));
    auto got = sb.tags(href);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::string>{"other:x=y", "qx_docker:keep=1", "qx_docker:new=a b"}));

    auto [listed, err] = tags.Get();
    ASSERT_FALSE(err);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, got);

    // One listing comes from Replace and one from Get. The removals and the additions each take a
    // single request.
    EXPECT_EQ(sb.requests("api", "/api/tags/by_resource").size(), 2u);
    EXPECT_EQ(sb.requests("api", "/api/tags/multi_delete").size(), 1u);
    EXPECT_EQ(sb.requests("api", "/api/tags/multi_add").size(), 1u);
    // The global pointer is cleared before the client stops, so no later test in this process
    // finds a stopped client in it.
    tag::QXclient = nullptr;
    client->Stop();
}

}  // namespace
}  // namespace ostrevo
