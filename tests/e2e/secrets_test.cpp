// Secrets never reach a log: a debug run of the agent with a client secret, a
// proxy password and a sensitive script input, and every line it produced.
#include "sandbox/sandbox.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace ostrevo::testing {
namespace {

using ::testing::HasSubstr;

TEST(Secrets, NoLogLineOfADebugRunHoldsOne) {
    const std::string clientSecret = "Cl1entS3cretValue";
    const std::string proxyPassword = "Pr0xyPassw0rd";
    const std::string inputValue = "Inp4tS3cretValue";

    sandbox::Sandbox sb;
    sb.setCredentials("cid", clientSecret);
    sb.setTokenLifetime(600);  // renewals every 2 s, so the recording holds one
    auto boot = sandbox::quilletBundle(
        "boot", "default",
        {{"uses-secret", "echo using the input", {{"DB_PASSWORD", inputValue}}}});
    boot["data"][0][0]["data"][8] = {{"DB_PASSWORD", {"sensitive"}}};
    sb.setBundle("boot", boot);

    TempDir dir;
    auto env = agentEnv(dir);
    env["SSL_CERT_FILE"] = sb.caFile();
    env["ORV_METADATA_URL"] = sb.metadataUrl();
    env["client_secret"] = clientSecret;  // from the environment this time
    std::string record = dir.file("record.txt");
    Child agent(
        {agentBinary(), "-debug", "-client_id", "cid", "-api_hostname", sb.apiHost(), "-account",
         "42", "-boot", dir.file("state"), "-record", record, "-http_proxy",
         "http://bob:" + proxyPassword + "@127.0.0.1:1", "-no_proxy", "127.0.0.1,localhost"},
        env);
    ASSERT_TRUE(agent.waitForOutput("Entering main loop", std::chrono::seconds(30))) << agent.out();
    ASSERT_TRUE(waitForFileText(dir.file("state"), "\"state\":1")) << agent.out();
    ASSERT_TRUE(waitForFileText(record, "/api/oauth2")) << readFile(record);

    // Audit text reaches the platform on its own pacing, after the state is reported.
    auto entriesArrived = [&] {
        bool completed = false, logged = false;
        for (const auto& e : sb.auditEntries()) {
            completed |= e.summary == "Completed: uses-secret";
            logged |= e.summary.starts_with("Ostrevo10 10.0.0 log pid ") &&
                      e.detail.find("Entering main loop") != std::string::npos;
        }
        return completed && logged;
    };
    EXPECT_TRUE(waitFor(entriesArrived, std::chrono::seconds(60)));

    // Everything the run wrote: console, state file and the audit entries the
    // platform received, the agent's own log entry among them.
    std::string everything = agent.out() + agent.err() + readFile(dir.file("state"));
    bool sawBootEntry = false;
    for (const auto& e : sb.auditEntries()) {
        everything += e.summary + "\n" + e.detail;
        sawBootEntry |= e.summary == "Completed: uses-secret";
    }
    EXPECT_TRUE(sawBootEntry);

    // The run did go through the places that could leak.
    EXPECT_THAT(everything, HasSubstr("Option client_secret from environment: Cl1ent..."));
    EXPECT_THAT(everything, HasSubstr("Option http_proxy from flag: http://bob:...@127.0.0.1:1"));
    EXPECT_THAT(everything, HasSubstr("DB_PASSWORD=<hidden>"));
    bool sawLogEntry = false;
    for (const auto& e : sb.auditEntries())
        sawLogEntry |= e.summary.starts_with("Ostrevo10 10.0.0 log pid ") &&
                       e.detail.find("Entering main loop") != std::string::npos;
    EXPECT_TRUE(sawLogEntry);

    // The recording keeps the platform's replies as they came (bundle inputs
    // among them), so only the agent may read it; what the agent itself sent is masked.
    std::string recorded = readFile(record);
    EXPECT_THAT(recorded, HasSubstr("client_secret=<hidden>"));
    EXPECT_THAT(recorded, HasSubstr("Authorization: Bearer <hidden>"));
    EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (const auto& secret : {clientSecret, proxyPassword})
        EXPECT_EQ(recorded.find(secret), std::string::npos) << secret;

    for (const auto& secret : {clientSecret, proxyPassword, inputValue}) {
        size_t at = everything.find(secret);
        EXPECT_EQ(at, std::string::npos)
            << secret << " leaked in: "
            << everything.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 400);
    }
}

// A secret made of the form's own characters authenticates, and neither its raw nor its
// escaped form reaches a log or the recording beyond the six characters shown.
TEST(Secrets, AFormSyntaxSecretAuthenticatesAndStaysMasked) {
    const std::string clientSecret = "Cl1ent+T4il&Xq9=Zv7 %Wy3";
    const std::vector<std::string> fragments = {"T4il", "Xq9", "Zv7", "Wy3"};

    sandbox::Sandbox sb;
    sb.setCredentials("cid", clientSecret);
    sb.setTokenLifetime(600);  // renewals every 2 s, so the recording holds one
    // The first attempt is refused, so a debug run dumps the request it made.
    sandbox::Reply refused;
    refused.status = 401;
    refused.body = "try again";
    sb.once("api", "POST", "/api/oauth2", refused);

    TempDir dir;
    auto env = agentEnv(dir);
    env["SSL_CERT_FILE"] = sb.caFile();
    env["ORV_METADATA_URL"] = sb.metadataUrl();
    std::string record = dir.file("record.txt");
    Child agent({agentBinary(), "-debug", "-client_id", "cid", "-client_secret", clientSecret,
                 "-api_hostname", sb.apiHost(), "-account", "42", "-boot", dir.file("state"),
                 "-record", record},
                env);
    ASSERT_TRUE(agent.waitForOutput("Entering main loop", std::chrono::seconds(30))) << agent.out();
    ASSERT_TRUE(waitForFileText(record, "/api/oauth2")) << readFile(record);

    auto auths = sb.requests("api", "/api/oauth2");
    ASSERT_GE(auths.size(), 2u);
    for (const auto& rq : auths) EXPECT_EQ(rq.form()["client_secret"], clientSecret);

    std::string everything = agent.out() + agent.err() + readFile(dir.file("state"));
    EXPECT_THAT(everything, HasSubstr("Option client_secret from flag: Cl1ent..."));
    EXPECT_THAT(everything, HasSubstr("POST /api/oauth2 HTTP/1.1"));
    EXPECT_THAT(everything, HasSubstr("client_secret=<hidden>&q_x_version=24"));
    std::string recorded = readFile(record);
    EXPECT_THAT(recorded, HasSubstr("client_secret=<hidden>&q_x_version=24"));
    for (const auto& [name, text] :
         {std::pair{"log", everything}, std::pair{"recording", recorded}})
        for (const auto& part : fragments) {
            size_t at = text.find(part);
            EXPECT_EQ(at, std::string::npos)
                << part << " of the secret in the " << name << ": "
                << text.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 400);
        }
}

}  // namespace
}  // namespace ostrevo::testing
