// The agent finding and declaring itself, and the tag client, against the sandbox.
#include "base/misc.h"
#include "qxclient/client.h"
#include "sandbox/sandbox.h"
#include "support/sandbox_env.h"
#include "support/scoped_env.h"
#include "support/testutil.h"
#include "tag/tagger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

// The same constants script the sandbox's answers and look up the recorded requests, so both sides
// of a test name one path.
constexpr const char* declarePath = "/api/corridon/booter/declare";
constexpr const char* metadataPath = "/latest/meta-data/instance-id";
// "qx-instance-" + SHA-1 of "cid*secret7" + "-cid".
const std::string agentId = "qx-instance-2cf747df84b3b0fbc0513d33ca5a69b912c4ceed-cid";

// Sets only status and body; the reply's other members keep their defaults. The body is taken by
// value, so a literal or a temporary can be moved in.
Reply answer(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// GoogleTest builds a new fixture for each test, so no scripted reply, recorded request or file
// carries over. The id and secret in args() are the ones hashed into agentId above: changing
// either means recomputing that literal.
class IdentityE2E : public ::testing::Test {
  protected:
    std::map<std::string, std::string> env() const { return testing::sandboxAgentEnv(dir, sb); }
    std::vector<std::string> args(bool selfcheck) const {
        std::vector<std::string> a = {agentBinary(),
                                      "--boot=",
                                      "--client_id=cid",
                                      "--client_secret=secret7",
                                      "--api_hostname=" + sb.apiHost(),
                                      "--account=42"};
        // With this flag the agent exits by itself and runProgram can collect it. Without it the
        // agent keeps running, and the test has to kill it.
        if (selfcheck) a.push_back("--selfcheck");
        return a;
    }
    std::string versionString() const {
        auto r = runProgram({agentBinary(), "-version"}, env(), 10s);
        // Trailing line ends are cut because the text is compared inside a form body, where a
        // leftover CR LF would turn into %0D%0A. The exit code is not looked at here; the caller's
        // check on the "Ostrevo " prefix catches a failed run.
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
    // The lookup is answered with 404, yet its body still has to turn up as the resource id: the
    // agent goes by the text, not the status.
    sb.once("metadata", "GET", metadataPath, answer(404, "i-0ab c/d"));
    // Queued for one request only, so the first declaration gets 499 and the second falls through
    // to the sandbox's normal answer.
    sb.once("api", "POST", declarePath, answer(499, "instance not known yet"));

    testing::Child agent(args(false), env());
    ASSERT_TRUE(agent.waitForOutput("Booter/declare successful", 20s)) << agent.out();
    agent.kill();
    const std::string log = agent.out();

    // One metadata request against two declarations: the id is fetched once and reused for the
    // retry.
    auto metadata = sb.requests("metadata", metadataPath);
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0].method, "GET");
    auto declares = sb.requests("api", declarePath);
    ASSERT_EQ(declares.size(), 2u) << log;
    // Compared as an exact string, so field order counts as well as escaping. In "i-0ab c/d" the
    // blank becomes + and the slash %2F, giving i-0ab+c%2Fd.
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
    EXPECT_EQ(r.out, "");  // the log goes to standard error in self-check mode
    // No state report and no boot bundle request, but one declaration: the check goes as far as
    // declaring itself and stops there.
    EXPECT_TRUE(sb.reportedStates().empty());
    EXPECT_TRUE(sb.requests("api", "/api/corridon/booter/get_boot_bundle").empty());
    EXPECT_EQ(sb.requests("api", declarePath).size(), 1u);
}

TEST_F(IdentityE2E, SelfCheckFailsAfterThreeRejectedDeclarations) {
    // Only 204 counts as accepted, so even a 200 is a refusal. It is scripted with always, not
    // once, so that every attempt meets it and the agent gives up after the third.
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

// The tag client through the real platform client: token, content type and the
// platform's own view of the tags afterwards.
TEST_F(IdentityE2E, ReplaceThroughTheRealClient) {
    // The client runs inside the test process here, so the sandbox's CA file has to be in this
    // process's environment, and before the client makes its first connection.
    testing::ScopedEnv env("SSL_CERT_FILE", sb.caFile());
    auto client = qxclient::NewClient(sb.apiHost(), "42", "10.0.0");
    client->StartAuth("cid", "secret7");
    // Polls for at most 100 x 50 ms, about 5 seconds. The assertion after the loop tells a
    // finished login from a used-up wait.
    for (int i = 0; i < 100 && !client->AuthOK(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client->AuthOK());

    const std::string href = "/api/clouds/1/instances/ABC";
    // With the prefix qx_docker:, image=old has to go, keep=1 is in both sets and stays, and
    // "new=a b" is added. other:x=y lacks the prefix and must survive.
    sb.setTags(href, {"qx_docker:image=old", "qx_docker:keep=1", "other:x=y"});
    // The tagger works through this global, so it is set before the tagger is used and cleared
    // again before the client is stopped.
    tag::QXclient = client;
    tag::tagger tags(href);
    EXPECT_FALSE(tags.Replace("qx_docker:", {"qx_docker:keep=1", "qx_docker:new=a b"}));
    auto got = sb.tags(href);
    // Both lists are sorted before comparing, so the tests don't depend on the order in which tags
    // come back.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::string>{"other:x=y", "qx_docker:keep=1", "qx_docker:new=a b"}));

    auto [listed, err] = tags.Get();
    ASSERT_FALSE(err);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, got);

    // Replace and Get account for one lookup each; the deletion and the addition each go out as a
    // single request.
    EXPECT_EQ(sb.requests("api", "/api/tags/by_resource").size(), 2u);
    EXPECT_EQ(sb.requests("api", "/api/tags/multi_delete").size(), 1u);
    EXPECT_EQ(sb.requests("api", "/api/tags/multi_add").size(), 1u);
    tag::QXclient = nullptr;
    client->Stop();
}

}  // namespace
}  // namespace ostrevo
