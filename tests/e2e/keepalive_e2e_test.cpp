// The real agent as a UCA server against the sandbox's keep-alive service, and
// its process variables and upgrade self-check driven with curl.
#include "sandbox/sandbox.h"
#include "support/local_curl.h"
#include "support/sandbox_env.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <regex>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sandbox::Sandbox;
using testing::agentBinary;
using ::testing::HasSubstr;
using testing::TempDir;

// Runs the real agent against the sandbox to check the keep-alive daemon, the death notice at
// decommission, and the process-variable and upgrade routes. A test that needs a UCA server calls
// makeUCA() first, then startAgent(), which also picks up the port and secret that later curl
// calls use. decommission() drives the shutdown through the websocket, and the tests then compare
// the keep-alive calls, the reported states and the log.
class KeepAliveProcE2E : public ::testing::Test {
  protected:
    // These have to match the credentials on the command line in startAgent(), or the agent gets
    // no token and does not reach its main loop.
    void SetUp() override { sb.setCredentials("cid", "secret7"); }
    // Makes the sandbox's instance a UCA server with this keep-alive id.
    void makeUCA(const std::string& id) {
        // The instance is read, changed and written back, so its other fields survive. The
        // attribute object itself is replaced as a whole.
        json inst = sb.instance();
        inst["cloud_specific_attributes"] = {
            {"keep_alive_url", sb.keepaliveUrl()}, {"keep_alive_id", id}, {"region", "r1"}};
        sb.setInstance(inst);
    }
    void startAgent() {
        auto env = testing::sandboxAgentEnv(dir, sb);
        // decommission() waits for the shutdown command to appear in this file.
        env["ORV_SHUTDOWN_LOG"] = dir.file("shutdown.log");
        env["no_proxy"] = "127.0.0.1";
        agent = std::make_unique<testing::Child>(
            std::vector<std::string>{agentBinary(), "--boot=" + dir.file("state"),
                                     "--client_id=cid", "--client_secret=secret7",
                                     "--api_hostname=" + sb.apiHost(), "--account=42"},
            env);
        // The secret file is read only after this line was logged, when the local interface is
        // already up.
        ASSERT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
        std::string text = testing::readFile(dir.file("programdata/Quorvex/Ostrevo/secret"));
        std::smatch m;
        // The pattern has to match the entire file, so an extra line fails the test. The matches
        // point into text, which therefore has to be a variable that lives on while they are read.
        ASSERT_TRUE(std::regex_match(
            text, m, std::regex("QX_ORV_PORT=([0-9]+)\nQX_ORV_SECRET=([0-9a-f]+)\n")));
        port = std::stoi(m[1].str());
        secret = m[2].str();
    }
    std::string url(const std::string& path) const {
        return fmt::format("http://127.0.0.1:{}{}", port, path);
    }
    testing::CurlAnswer curl(std::vector<std::string> args) {
        return testing::runCurl(args, secret);
    }
    void decommission() {
        // The request travels over the agent's websocket, so that connection has to exist before
        // anything is sent.
        ASSERT_TRUE(sb.waitForWsConnections(1, 10s)) << agent->out();
        std::string uuid = sb.wsRequest("Request", "/instance_scheduler/schedule_decommission",
                                        {{"kind", "terminate"}});
        ASSERT_TRUE(sb.waitForWsAck(uuid)) << agent->out();
        ASSERT_TRUE(testing::waitForFileText(dir.file("shutdown.log"), "shutdown /s", 30s))
            << agent->out();
    }
    // Looks through all states reported so far, not just the latest, so a state that was passed
    // quickly still counts.
    bool reported(const std::string& state) const {
        auto states = sb.reportedStates();
        return std::find(states.begin(), states.end(), state) != states.end();
    }

    TempDir dir;
    Sandbox sb;
    // Declared after the directory and the sandbox, so it is destroyed before the two things the
    // running agent depends on.
    std::unique_ptr<testing::Child> agent;
    int port = 0;
    std::string secret;
};

TEST_F(KeepAliveProcE2E, UCAServerKeepsItselfAliveAndAnnouncesItsDeath) {
    makeUCA("uca-7");
    startAgent();
    ASSERT_TRUE(sb.waitForRequests("keepalive", "/alive/uca-7", 1, 20s)) << agent->out();
    EXPECT_TRUE(agent->waitForOutput("UCA Keep-alive successful")) << agent->out();
    std::string out = agent->out();
    EXPECT_THAT(out, HasSubstr(fmt::format("Keep-alive daemon starting url:{} id:uca-7",
                                           sb.keepaliveUrl())));
    // The keys appear in sorted order, with keep_alive_id ahead of keep_alive_url, whatever order
    // makeUCA() names them in.
    EXPECT_THAT(out, HasSubstr("Decoded cloud-specific-attributes: map[keep_alive_id:uca-7 "
                               "keep_alive_url:" +
                               sb.keepaliveUrl() + " region:r1]"));
    EXPECT_EQ(sb.requests("keepalive", "/alive/uca-7").at(0).target, "/alive/uca-7?1=1");

    decommission();
    ASSERT_TRUE(agent->waitForOutput("UCA death notice successful", 20s)) << agent->out();
    // The report follows the notice, so it has to be polled for and cannot be expected at once.
    ASSERT_TRUE(testing::waitFor([&] { return reported("decommissioned"); })) << agent->out();
    auto calls = sb.keepaliveCalls();
    ASSERT_FALSE(calls.empty());
    // The notice being the last call shows that no keep-alive was sent after the server had been
    // announced dead.
    EXPECT_EQ(calls.back(), "dead uca-7");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "dead uca-7"), 1);
    // The notice goes out after the runlist and before the decommissioned report.
    out = agent->out();
    // If the first text were missing, find would return npos, the largest value, and the
    // comparison would fail too.
    EXPECT_LT(out.find("Running decommission scripts"), out.find("UCA death notice successful"));
}

TEST_F(KeepAliveProcE2E, RefusedDeathNoticeDoesNotHoldUpTheDecommission) {
    makeUCA("uca-8");
    // The refusal is permanent, so the decommission below has to finish without the notice ever
    // being accepted.
    sb.always("keepalive", "POST", "/dead/uca-8", {503, {}, "later"});
    startAgent();
    ASSERT_TRUE(sb.waitForRequests("keepalive", "/alive/uca-8", 1, 20s)) << agent->out();
    decommission();
    ASSERT_TRUE(testing::waitFor([&] { return reported("decommissioned"); }, 20s)) << agent->out();
    EXPECT_TRUE(agent->waitForOutput(fmt::format(
        "UCA death notice failed: 503 Service Unavailable url={}/dead/uca-8", sb.keepaliveUrl())));
    // The retry task keeps trying in the background.
    EXPECT_TRUE(sb.waitForRequests("keepalive", "/dead/uca-8", 2, 20s)) << agent->out();
}

TEST_F(KeepAliveProcE2E, NoKeepAliveAttributesNoDaemon) {
    startAgent();
    EXPECT_THAT(agent->out(),
                HasSubstr("Not a UCA based server: No keep-alive info found for this instance"));
    EXPECT_TRUE(sb.requests("keepalive", "/alive/").empty());
    EXPECT_TRUE(sb.keepaliveCalls().empty());
}

TEST_F(KeepAliveProcE2E, ProcRoutesAndUpgradeSelfCheckThroughCurl) {
    startAgent();
    auto all = curl({url("/orv/proc")});
    ASSERT_EQ(all.status, 200) << all.body;
    json vars = json::parse(all.body);
    EXPECT_EQ(vars["bin_path"],
              testing::agentPath(std::filesystem::canonical(agentBinary()).string()));
    EXPECT_EQ(vars["log_level"], "info");
    EXPECT_EQ(vars["protocol_version"], "24");
    EXPECT_TRUE(vars["identity"].get<std::string>().starts_with("qx-instance-"));
    auto version = curl({url("/orv/proc/version")});
    EXPECT_EQ(version.status, 200);
    // The second blank-separated field of the whole version string.
    std::string full = vars["full_version"];
    // For "Ostrevo 1.2.3 - x" the first blank is at 7 and the next at 13, so five characters from
    // position 8 are taken: "1.2.3".
    size_t blank = full.find(' ');
    EXPECT_EQ(version.body, full.substr(blank + 1, full.find(' ', blank + 1) - blank - 1));
    EXPECT_EQ(curl({url("/orv/proc/nothing")}).status, 404);

    // The raw body is the new value. The checks that follow look for it in three places: the log,
    // the state file, where it is stored as a number, and the next GET.
    auto put = curl({"-X", "PUT", "--data-binary", "debug", url("/orv/proc/log_level")});
    EXPECT_EQ(put.status, 200);
    EXPECT_TRUE(agent->waitForOutput("Ostrevo10 logging set to debug"));
    EXPECT_THAT(testing::readFile(dir.file("state")), HasSubstr("\"log_level\":1"));
    EXPECT_EQ(curl({url("/orv/proc/log_level")}).body, "debug");
    // A JSON body has to carry the value under "payload", so this one is refused and the level
    // stays at debug.
    auto bad = curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                     "{\"level\":\"info\"}", url("/orv/proc/log_level")});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "payload parameter missing");
    EXPECT_EQ(curl({url("/orv/proc/log_level")}).body, "debug");

    // A copy of the agent passes its own self-check.
    std::string copy = dir.file(testing::byAgentOs("ostrevo-new", "ostrevo-new.exe"));
    std::filesystem::copy_file(agentBinary(), copy);
    ::chmod(copy.c_str(), 0755);
    std::string query;  // the path in the query, a Windows one's backslashes escaped
    for (char c : testing::agentPath(copy))
        query += c == '\\' ? std::string("%5C") : std::string(1, c);
    auto ok = curl({"-X", "POST", url("/orv/upgrade?exec=" + query)});
    EXPECT_EQ(ok.status, 200) << agent->out() << agent->err();
    EXPECT_EQ(ok.body, "Self-upgrade self-check successful.");
    EXPECT_TRUE(agent->waitForOutput("  Self-upgrade self-check successful."));
    EXPECT_TRUE(agent->waitForOutput("Self-upgrade is not yet supported on Windows"));
    // The agent process stays the same after a successful check, which is why the curl calls below
    // still work with the old port and secret.
    EXPECT_TRUE(agent->waitForOutput("*** Continuing on (version "));
    // The check's own log went to the agent's standard error.
    EXPECT_THAT(agent->err(), HasSubstr("Self-check succeeded"));

    // A program whose self-check fails.
    std::string failing = dir.file(testing::byAgentOs("failing", "failing.cmd"));
    // The script prints its first argument, so the expected "SELFCHECK>" line proves both that the
    // agent passes -selfcheck and that it copies the program's output into its log.
    testing::writeFile(failing,
                       testing::byAgentOs("#!/bin/sh\necho \"cannot reach QX ($1)\"\nexit 1\n",
                                          "@echo cannot reach QX (%1)\r\n@exit /b 1\r\n"));
    ::chmod(failing.c_str(), 0755);
    // The path goes in the form body this time, where the successful call had it in the query.
    // Both are accepted.
    auto no =
        curl({"-X", "POST", "--data", "exec=" + testing::agentPath(failing), url("/orv/upgrade")});
    EXPECT_EQ(no.status, 500);
    EXPECT_EQ(no.body, "Self-upgrade failed in self-check: exit status 1\n");
    EXPECT_TRUE(agent->waitForOutput("SELFCHECK> cannot reach QX (-selfcheck)"));
    EXPECT_TRUE(agent->waitForOutput("  Self-upgrade failed in self-check: exit status 1"));

    // With exec in neither place the answer is 400, distinct from the 500 of a check that ran and
    // failed.
    auto missing = curl({"-X", "POST", url("/orv/upgrade")});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "exec= missing\n");
    // The agent goes on serving.
    EXPECT_EQ(curl({url("/orv/proc/protocol_version")}).body, "24");
}

}  // namespace
}  // namespace ostrevo
