// The agent binary's start-up with the platform client: authentication against the
// sandbox, the wait for a token, the proxy option and the recording file.
#include "sandbox/sandbox.h"
#include "support/sandbox_env.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrevo::testing {
namespace {

using sandbox::Reply;
using sandbox::Sandbox;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the real agent binary as a child process against a sandbox platform and judges it by its
// output, its exit code and the requests the sandbox recorded. The AgentAuth fixture gives the
// sandbox the same credentials that args() puts on the command line, so authentication succeeds
// unless a test scripts another reply. Such replies have to be in place before the child starts,
// because it may ask for a token right away. Output and files grow while the agent runs, so tests
// wait for a marker text before they take a copy to check.
const char* const kSecret = "secret1234";

class AgentAuth : public ::testing::Test {
  protected:
    void SetUp() override { sb.setCredentials("cid", kSecret); }

    std::vector<std::string> args(std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {
            agentBinary(), "-client_id", "cid", "-client_secret", kSecret, "-api_hostname",
            sb.apiHost(),  "-account",   "42",  "-boot="};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::map<std::string, std::string> env() { return sandboxAgentEnv(dir, sb); }
    // The version number the binary sends: the second field of its version string.
    std::string versionNumber() {
        // Output such as "agent 10.2.3 linux" yields "10.2.3". Without a space, npos + 1 wraps to
        // 0 and the text is read from its beginning.
        auto r = runProgram({agentBinary(), "-version"}, agentEnv(dir));
        std::string v = r.out.substr(r.out.find(' ') + 1);
        return v.substr(0, v.find_first_of(" \n"));
    }

    Sandbox sb;
    TempDir dir;
};

TEST_F(AgentAuth, WaitsWhileRefusedThenAuthenticatesAndFollowsTheShard) {
    Reply refused;
    refused.status = 503;
    // Scripted replies are used up in order: the 503 answers the first token request, the shard
    // token below the second.
    sb.once("api", "POST", "/api/oauth2", refused);
    std::string port = sb.apiHost().substr(sb.apiHost().find(':') + 1);
    // The same server under another name, so the Host header shows which address the agent used.
    std::string shard = "localhost:" + port;
    Reply token;
    token.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    // With 7200 seconds of validity no renewal falls within the test, which keeps the token
    // requests at exactly two.
    token.body = nlohmann::json{
        {"access_token", "tok-shard"},
        {"api_url", "https://" + shard},
        {"router_url", "wss://" + shard},
        {"expires_in",
         7200}}.dump();
    sb.once("api", "POST", "/api/oauth2", token);

    Child agent(args(), env());
    // The first request after the token goes to the shard's host.
    ASSERT_TRUE(sb.waitForRequests("api", "/api/session/instance", 1, std::chrono::seconds(20)))
        << agent.out();
    EXPECT_EQ(sb.requests("api", "/api/session/instance")[0].header("Host"), shard);
    // The sandbox can see the request before its log line reaches the output. Waiting for the line
    // also means the search for instance below cannot come back empty.
    ASSERT_TRUE(agent.waitForOutput("HTTP GET /api/session/instance")) << agent.out();
    std::string out = agent.out();
    auto connecting = out.find("Connecting to " + sb.apiHost() + "\r\n");
    auto failure = out.find("Oauth failure: 503 Service Unavailable (503)\r\n");
    auto redirect = out.find("OAuth redirects to: \"" + shard + "\"");
    auto instance = out.find("HTTP GET /api/session/instance");
    ASSERT_NE(connecting, std::string::npos) << out;
    ASSERT_NE(failure, std::string::npos) << out;
    ASSERT_NE(redirect, std::string::npos) << out;
    EXPECT_LT(connecting, failure);
    EXPECT_LT(failure, redirect);
    EXPECT_LT(redirect, instance);
    EXPECT_THAT(out, HasSubstr("qxclient.NewClient(" + sb.apiHost() + ", 42, "));
    EXPECT_THAT(out, Not(HasSubstr(kSecret)));
    EXPECT_THAT(out, Not(HasSubstr("tok-shard")));

    auto reqs = sb.requests("api", "/api/oauth2");
    ASSERT_EQ(reqs.size(), 2u);
    // The refused request and the accepted one must be alike. Neither has a token to send yet,
    // hence the empty Authorization.
    for (const auto& r : reqs) {
        EXPECT_EQ(r.body,
                  std::string("grant_type=client_credentials&client_id=cid&client_secret=") +
                      kSecret + "&q_x_version=24&ostre_vo_version=" + versionNumber());
        EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(r.header("X-Account"), "42");
        EXPECT_EQ(r.header("X-API-VERSION"), "1.5");
        EXPECT_EQ(r.header("User-Agent"), "Ostrevine");
        EXPECT_EQ(r.header("Authorization"), "");
    }
}

TEST_F(AgentAuth, RecordingFileGetsItsHeaderAndEntries) {
    sb.setTokenLifetime(600);  // short enough that the loop renews every 2 s
    std::string rec = dir.file("record.txt");
    Child agent(args({"-record", rec}), env());
    ASSERT_TRUE(agent.waitForOutput("Entering main loop", std::chrono::seconds(20))) << agent.out();
    // Entries are written as quoted strings with their escapes spelled out, so the file holds a
    // literal backslash and letter where the request had CR and LF.
    std::string renewal = "{ \"POST\", \"https://" + sb.apiHost() +
                          "/api/oauth2\", \"POST /api/oauth2 HTTP/1.1\\r\\n";
    ASSERT_TRUE(waitForFileText(rec, renewal, std::chrono::seconds(10))) << readFile(rec);
    std::string text = readFile(rec);
    EXPECT_TRUE(text.starts_with("// { method, uri, reqBody, respBody }\n{ ")) << text;
    EXPECT_THAT(text, HasSubstr("client_secret=<hidden>&q_x_version=24"));
    EXPECT_THAT(text, HasSubstr("Authorization: Bearer <hidden>"));  // a renewal with the token
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
    EXPECT_THAT(text, Not(HasSubstr("tok-")));
    EXPECT_THAT(text, HasSubstr("access_token\\\":\\\"<hidden>"));
}

TEST_F(AgentAuth, UnopenableRecordingFileIsIgnored) {
    std::string rec = dir.file("no/such/dir/record.txt");
    Child agent(args({"-record", rec}), env());
    ASSERT_TRUE(agent.waitForOutput("Entering main loop", std::chrono::seconds(20))) << agent.out();
    // The parent directory does not exist, so the open fails; the agent reports it and still
    // reaches its main loop.
    EXPECT_THAT(agent.out(), HasSubstr("Error opening recording file: open " + agentPath(rec) +
                                       ": No such file or directory, ignoring....\r\n"));
}

TEST_F(AgentAuth, UnparsableProxyIsFatal) {
    // The space makes the host invalid. The agent must exit before it contacts a server, which the
    // empty request list confirms.
    auto r = runProgram(args({"-http_proxy", "bad host:1"}), env());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.out, HasSubstr("Unable to parse proxy url bad host:1: "));
    EXPECT_TRUE(sb.requests().empty());
}

}  // namespace
}  // namespace ostrevo::testing
