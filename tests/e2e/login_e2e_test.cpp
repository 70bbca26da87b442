// Managed login with the real agent against the sandbox: the control route
// through curl, and the policy fetched at switch-on and at start-up and changed
// by a websocket push, written where ORV_LOGIN_POLICY_FILE points.
#include "agent/state.h"
#include "sandbox/sandbox.h"
#include "support/local_curl.h"
#include "support/sandbox_env.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <filesystem>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using sandbox::LoginUserSpec;
using sandbox::Sandbox;
using testing::TempDir;

// The last field of a key is its comment. The policy lines expected below end after the key data,
// so "alice@laptop" must not appear in the file.
const std::string keyA = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB alice@laptop";
const std::string keyB = "ssh-dss AAAAB3NzaC1kc3MAAACBAP bob@desk";
// Used behind two prefixes: "Managed login disabled: " when a fetch would start and "Skipping
// login policy: " when a push arrives.
const std::string noPath = "No path for the NSS login policy file has been defined for this OS";

class LoginE2E : public ::testing::Test {
  protected:
    void startAgent() {
        auto env = testing::sandboxAgentEnv(dir, sb);
        env.erase("ORV_LOGIN_POLICY_FILE");
        if (!policyFile.empty()) env["ORV_LOGIN_POLICY_FILE"] = policyFile;
        std::vector<std::string> args{
            testing::agentBinary(),    "--boot=" + dir.file("state"),    "--client_id=cid",
            "--client_secret=secret7", "--api_hostname=" + sb.apiHost(), "--account=42"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        agent = std::make_unique<testing::Child>(args, env);
        ASSERT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
        local = testing::readSecretFile(dir.file("programdata/Quorvex/Ostrevo/secret"));
        ASSERT_NE(local.port, 0);
    }
    void stopAgent() {
        agent->signal(SIGTERM);
        ASSERT_TRUE(agent->wait(30s).has_value());
        agent.reset();
    }
    testing::CurlAnswer curl(const std::vector<std::string>& args) {
        return testing::runCurl(args, local.secret);
    }
    std::string savedSwitch() {
        return decodeState(testing::readFile(dir.file("state"))).value.EnableLogin;
    }

    TempDir dir;
    Sandbox sb;
    std::string policyFile;
    std::vector<std::string> extraArgs;
    std::unique_ptr<testing::Child> agent;
    testing::LocalEndpoint local;
};

TEST_F(LoginE2E, WithoutAPolicyPathTheSwitchIsOnlyRecorded) {
    startAgent();
    EXPECT_EQ(curl({local.url("/orv/login/control")}).body, "{\"enable_login\":\"off\"}");
    // The value is matched by case: "On" is refused while "on" is accepted below.
    auto refused = curl({"-X", "PUT", local.url("/orv/login/control?enable_login=On")});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Unknown state provided");

    // The answer is 200 with an empty body even though no policy can be written. The missing path
    // shows up only in the log, and the switch still reads back as "on".
    auto on = curl({"-X", "PUT", local.url("/orv/login/control?enable_login=on")});
    EXPECT_EQ(on.status, 200);
    EXPECT_EQ(on.body, "");
    EXPECT_TRUE(agent->waitForOutput("Managed login disabled: " + noPath, 30s)) << agent->out();
    EXPECT_EQ(curl({local.url("/orv/login/control")}).body, "{\"enable_login\":\"on\"}");
    EXPECT_EQ(savedSwitch(), "on");

    // A push travels over the agent's websocket, so the connection has to exist before the request
    // is sent.
    ASSERT_TRUE(sb.waitForWsConnections(1, 30s));
    std::string uuid = sb.wsRequest("Push", "/instance_services/update_login_policy",
                                    sandbox::loginPolicyObject(1, {{"42", "alice", "a@x"}}));
    // The push is acknowledged even though its policy is skipped. The ack means received, not
    // applied.
    EXPECT_TRUE(sb.waitForWsAck(uuid, 30s));
    EXPECT_TRUE(agent->waitForOutput("Skipping login policy: " + noPath, 30s)) << agent->out();
    stopAgent();

    // The saved switch starts the fetch at start-up, which finds no path either.
    startAgent();
    // This is a new Child with output of its own, so the message cannot be the one from the first
    // run.
    EXPECT_TRUE(agent->waitForOutput("Managed login disabled: " + noPath, 30s)) << agent->out();
    stopAgent();
    // Covers both runs. With no place to write to, neither the policy nor a key is asked for, at
    // switch-on, on the push or at start-up.
    EXPECT_TRUE(sb.requests("api", "/api/corridon/booter/get_login_policy").empty());
    EXPECT_TRUE(sb.requests("api", "/api/corridon/key_server/retrieve_public_keys").empty());
}

TEST_F(LoginE2E, APolicyIsFetchedWrittenAndChangedByAPush) {
    // A directory for the policy file alone, so that the count at the end of the test sees nothing
    // else.
    std::filesystem::create_directories(dir.file("nss"));
    policyFile = dir.file("nss/policy");
    // The policy names alice's key only by the fingerprint fp:A. The agent has to get the key text
    // with a second request, answered from setPublicKey().
    sb.setLoginPolicy(sandbox::loginPolicyObject(
        1, {{"42", "alice", "alice@example.com", true, {""}, {"fp:A"}}}));
    sb.setPublicKey("fp:A", keyA);
    sb.setPublicKey("fp:B", keyB);

    startAgent();
    // Switched off at first: nothing is fetched until the route switches it on.
    EXPECT_FALSE(testing::fileExists(policyFile));
    EXPECT_EQ(curl({"-X", "PUT", local.url("/orv/login/control?enable_login=on")}).status, 200);
    // Follows the header checked below: name alice, unique name quorvex42, uid 42, local uid 10042
    // (10000 + 42), Y for sudo, the address, then the key without its comment.
    const std::string alice =
        "alice:quorvex42:42:10042:Y:alice@example.com:ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB\n";
    ASSERT_TRUE(testing::waitForFileText(policyFile, alice, 30s)) << agent->out();
    // Compares the whole file, so the version line, the header and the lack of further users are
    // checked too.
    EXPECT_EQ(testing::readFile(policyFile),
              "# policy-version:1\n#\n# preferred_username:quorvex_unique_username:quorvex_uid:"
              "local_uid:sudo_permission:email_address:ssh-key\n" +
                  alice);
    struct stat st {};
    ASSERT_EQ(::stat(policyFile.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode. Mode 0644 lets every account read the file
    // while only its owner may write it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto fetches = sb.requests("api", "/api/corridon/booter/get_login_policy");
    // An ASSERT, since the next line indexes the first element.
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].formValues("use_login_name"), std::vector<std::string>{"true"});
    auto keyAsks = sb.requests("api", "/api/corridon/key_server/retrieve_public_keys");
    ASSERT_EQ(keyAsks.size(), 1u);
    EXPECT_EQ(keyAsks[0].formValues("public_key_fingerprints[]"), std::vector<std::string>{"fp:A"});

    ASSERT_TRUE(sb.waitForWsConnections(1, 30s));
    // Version 2 changes three things at once: uid 42 gets the name alice2 and loses sudo, and bob
    // with a key not seen before is added.
    std::string uuid = sb.wsRequest(
        "Push", "/instance_services/update_login_policy",
        sandbox::loginPolicyObject(2, {{"42", "alice2", "alice@example.com", false, {""}, {"fp:A"}},
                                       {"43", "bob", "bob@example.com", false, {""}, {"fp:B"}}}));
    EXPECT_TRUE(sb.waitForWsAck(uuid, 30s));
    const std::string bob =
        "bob:quorvex43:43:10043:N:bob@example.com:ssh-dss AAAAB3NzaC1kc3MAAACBAP\n";
    // Bob is only in version 2, so his line proves that the push was written, and alice2 can then
    // be checked without another wait.
    ASSERT_TRUE(testing::waitForFileText(policyFile, bob, 30s)) << agent->out();
    EXPECT_NE(testing::readFile(policyFile)
                  .find("alice2:quorvex42:42:10042:N:alice@example.com:ssh-rsa "
                        "AAAAB3NzaC1yc2EAAAADAQAB\n"),
              std::string::npos);
    EXPECT_TRUE(agent->waitForOutput("Updating username for QX UID 42: alice -> alice2", 30s));
    EXPECT_TRUE(agent->waitForOutput("Users allowed to login: alice2, bob", 30s));
    // The key already known is not asked for again.
    EXPECT_EQ(sb.requests("api", "/api/corridon/key_server/retrieve_public_keys").size(), 2u);
    // A malformed push is logged and leaves the file as it was.
    const std::string before = testing::readFile(policyFile);
    // The data is a number and not a policy object. The message is still acknowledged, and the
    // failure is seen in the log alone.
    uuid = sb.wsRequest("Push", "/instance_services/update_login_policy", {{"data", 1}});
    EXPECT_TRUE(sb.waitForWsAck(uuid, 30s));
    // This wait has to come before the comparison. Otherwise the file could be read before the bad
    // push was handled, and the check would prove nothing.
    EXPECT_TRUE(agent->waitForOutput("Error parsing login policy update: ", 30s)) << agent->out();
    EXPECT_EQ(testing::readFile(policyFile), before);
    stopAgent();
    EXPECT_EQ(savedSwitch(), "on");

    // The saved switch fetches at start-up: the platform's policy again.
    startAgent();
    // The file still holds version 2 when the agent starts, so its existence says nothing. The
    // push did not change what the sandbox serves, which is version 1, and so bob's disappearance
    // marks the new fetch.
    ASSERT_TRUE(testing::waitFor(
        [&] { return testing::readFile(policyFile).find("bob") == std::string::npos; }, 30s))
        << agent->out();
    EXPECT_NE(testing::readFile(policyFile).find(alice), std::string::npos);
    // One fetch at switch-on and one at this start. The pushes carried their policy with them and
    // caused none.
    EXPECT_EQ(sb.requests("api", "/api/corridon/booter/get_login_policy").size(), 2u);
    stopAgent();
    // Only the policy file: no temporary file is left beside it.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.file("nss"))) ++entries;
    EXPECT_EQ(entries, 1u);
}

// A policy is read up to its 10 MiB bound, not the 1 MiB of other replies; a larger
// one is refused in a line of its own, and no line quotes megabytes of either.
TEST_F(LoginE2E, PoliciesUpToTenMiBAreReadLargerOnesRefused) {
    std::filesystem::create_directories(dir.file("nss"));
    policyFile = dir.file("nss/policy");
    extraArgs = {"-debug"};  // the users' lines carry their profile data
    auto policyOf = [](size_t profileBytes) {
        auto p = sandbox::loginPolicyObject(
            1, {{"42", "alice", "alice@example.com", true, {keyA}, {"fp:A"}}});
        p["data"][3][0]["data"][7] = std::string(profileBytes, 'p');
        return p;
    };
    sb.setLoginPolicy(policyOf(11 * MiB));

    startAgent();
    ASSERT_EQ(curl({"-X", "PUT", local.url("/orv/login/control?enable_login=on")}).status, 200);
    EXPECT_TRUE(agent->waitForOutput(
        "Error fetching login policy: Error reading or unmarshalling login policy: reply larger "
        "than 10485760 bytes",
        30s))
        << agent->out().substr(0, 20000);
    EXPECT_FALSE(testing::fileExists(policyFile));

    // The retry finds a policy of 2 MiB, and applies it.
    sb.setLoginPolicy(policyOf(2 * MiB));
    const std::string alice =
        "alice:quorvex42:42:10042:Y:alice@example.com:ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB\n";
    ASSERT_TRUE(testing::waitForFileText(policyFile, alice, 30s)) << agent->out().substr(0, 20000);
    EXPECT_TRUE(agent->waitForOutput("Get login policy successful; received 1 entries", 30s));
    EXPECT_TRUE(agent->waitForOutput("Users allowed to login: alice", 30s));
    EXPECT_LE(testing::longestLine(agent->out() + agent->err()), 64 * 1024u);
    stopAgent();
}

}  // namespace
}  // namespace ostrevo
