// The platform failing under the real agent: down and back in the middle of a boot runlist,
// storms of server errors on each endpoint, answers cut off in the middle. Each ends in the
// state the agent promises, with the runlist's audit text delivered whole and once.
#include "fault_support.h"
#include "support/local_curl.h"

#include <fmt/format.h>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using sandbox::Reply;
using testing::FaultE2E;
using testing::numberedLines;
using testing::occurrences;
using States = std::vector<std::string>;

constexpr const char* kPosts = "/push/acct/42/collectdv5";

class FaultPlatformE2E : public FaultE2E {
  protected:
    // A script that prints first, marks the started file, waits for the release file, then
    // prints `lines` numbered lines and last.
    std::string waitingScript(const std::string& first, const std::string& linePrefix, int lines,
                              const std::string& last) const {
        return testing::byAgentOs(
            fmt::format("echo {0}\ntouch '{1}'\nwhile [ ! -f '{2}' ]; do sleep 0.05; done\n"
                        "i=1\nwhile [ $i -le {3} ]; do echo \"{4} $i\"; i=$((i+1)); done\n"
                        "echo {5}\n",
                        first, dir.file("started"), dir.file("release"), lines, linePrefix, last),
            fmt::format("Write-Output {0}\nSet-Content -Path '{1}' -Value ''\n"
                        "while (-not (Test-Path '{2}')) {{ Start-Sleep -Milliseconds 50 }}\n"
                        "for ($i = 1; $i -le {3}; $i++) {{ Write-Output \"{4} $i\" }}\n"
                        "Write-Output {5}\n",
                        first, testing::agentPath(dir.file("started")),
                        testing::agentPath(dir.file("release")), lines, linePrefix, last));
    }
    // A boot runlist that prints a first line, waits for the release file, then prints
    // `lines` numbered lines.
    void waitingBootBundle(int lines) {
        bootBundle(waitingScript("boot-start", "outage line", lines, "boot-end"));
    }
    void expectRunlistTextOnce(int lines) const {
        auto e = entryWith("boot-start");
        ASSERT_NE(e.id, 0u);
        EXPECT_EQ(occurrences(e.detail, "boot-start\n"), 1u) << e.detail;
        EXPECT_EQ(occurrences(e.detail, "boot-end\n"), 1u) << e.detail;
        // The numbered lines whole, in order, once.
        std::string want = numberedLines("outage line", lines);
        EXPECT_EQ(occurrences(e.detail, want), 1u) << e.detail;
        EXPECT_EQ(occurrences(e.detail, "outage line"), size_t(lines));
    }
    // An entry's text holds its first line, the numbered lines and its last line once each,
    // every append came in order, the agent's log has nothing twice and no secret anywhere.
    void expectTextOnceAndDeliveredCleanly(const std::string& detail, const std::string& first,
                                           const std::string& linePrefix, int lines,
                                           const std::string& last,
                                           const testing::Child& agent) const {
        EXPECT_EQ(occurrences(detail, first + "\n"), 1u) << detail;
        EXPECT_EQ(occurrences(detail, numberedLines(linePrefix, lines)), 1u) << detail;
        EXPECT_EQ(occurrences(detail, last + "\n"), 1u) << detail;
        expectEveryAppendInOrder();
        expectLogNotDoubled(agent);
        expectNoSecret(agent);
    }
};

TEST_F(FaultPlatformE2E, PlatformDownAndBackDuringTheBootRunlist) {
    waitingBootBundle(300);
    auto agent = start();
    ASSERT_TRUE(testing::waitFor([&] { return testing::fileExists(dir.file("started")); }, 60s))
        << agent->out();
    sb.setDown("*", true);
    testing::writeFile(dir.file("release"), "");
    // The runlist ends while the platform is away: its final report fails and is retried.
    ASSERT_TRUE(agent->waitForOutput("Quillet execution successful", 60s)) << agent->out();
    size_t refused = sb.refusedConnections("api");
    ASSERT_TRUE(testing::waitFor([&] { return sb.refusedConnections("api") >= refused + 3; }, 60s))
        << agent->out();
    EXPECT_EQ(sb.reportedStates(), States{"booting"}) << agent->out();
    sb.setDown("*", false);

    ASSERT_TRUE(agent->waitForOutput("Entering main loop", 120s)) << agent->out();
    EXPECT_EQ(sb.reportedStates(), (States{"booting", "operational"}));
    EXPECT_EQ(savedState(), StateOperational);
    // The runlist's text reaches the platform once the platform is back, before any flush.
    ASSERT_TRUE(waitForAuditText("boot-end", 120s)) << agent->out();
    // The router connection comes back too.
    EXPECT_TRUE(sb.waitForWsConnections(1, 60s)) << agent->out();
    stop(*agent);
    expectRunlistTextOnce(300);
    expectEveryAppendInOrder();
    expectLogNotDoubled(*agent);
    expectNoSecret(*agent);
}

TEST_F(FaultPlatformE2E, ServerErrorStormsOnEachEndpointOnlyDelayTheEndState) {
    // Monitoring on, so that the time-series host is used too.
    auto inst = sb.instance();
    inst["monitoring_id"] = "AB-12345678";
    inst["monitoring_collector_http"] = sb.tssHost();
    sb.setInstance(inst);
    orvState s = freshBootState("cid");
    s.MonFeatures = "all";
    testing::writeFile(stateFile(), encodeState(s));
    bootBundle(testing::byAgentOs(
        "echo storm-start\ni=1\nwhile [ $i -le 50 ]; do echo \"outage line $i\"; i=$((i+1)); "
        "done\necho boot-end\n",
        "Write-Output storm-start\nfor ($i = 1; $i -le 50; $i++) { Write-Output \"outage line "
        "$i\" }\nWrite-Output boot-end\n"));
    // Each endpoint fails a few times in a row, within what its retries absorb: the boot
    // bundle twice (three attempts), the state report three times ("booting" gives up
    // after two, "operational" has ten), authentication twice, every audit request and
    // every time-series post until the storm is lifted.
    struct Storm {
        const char* server;
        const char* method;
        const char* path;
        int times;  // 0: until cleared
    };
    const Storm storms[] = {{"api", "POST", "/api/oauth2", 2},
                            {"api", "*", "/api/corridon/booter/get_boot_bundle", 2},
                            {"api", "*", "/api/corridon/state_recorder/record", 3},
                            {"api", "POST", "/api/audit_entries*", 0},
                            {"tss", "POST", kPosts, 0}};
    const int statuses[] = {500, 502, 503, 504};
    int k = 0;
    for (const auto& st : storms) {
        if (st.times == 0) {
            sb.always(st.server, st.method, st.path, Reply{503, {}, "storm"});
            continue;
        }
        for (int i = 0; i < st.times; ++i)
            sb.once(st.server, st.method, st.path, Reply{statuses[k++ % 4], {}, "storm"});
    }
    auto agent = start();
    ASSERT_TRUE(agent->waitForOutput("Entering main loop", 120s)) << agent->out();
    EXPECT_EQ(sb.reportedStates(), States{"operational"}) << agent->out();
    EXPECT_EQ(savedState(), StateOperational);
    EXPECT_TRUE(agent->waitForOutput("Error fetching boot bundle: ")) << agent->out();
    // Audit requests and posts kept failing meanwhile; nothing was held by the platform.
    ASSERT_TRUE(sb.waitForRequests("tss", kPosts, 1, 60s)) << agent->out();
    EXPECT_TRUE(sb.auditEntries().empty());
    EXPECT_TRUE(agent->waitForOutput("Error creating audit entry: ", 30s)) << agent->out();

    sb.clear("api", "POST", "/api/audit_entries*");
    sb.clear("tss", "POST", kPosts);
    size_t failedPosts = sb.requests("tss", kPosts).size();
    ASSERT_TRUE(waitForAuditText("boot-end", 120s)) << agent->out();
    // Monitoring goes on posting once the host answers again.
    ASSERT_TRUE(sb.waitForRequests("tss", kPosts, failedPosts + 1, 60s)) << agent->out();
    EXPECT_TRUE(sb.waitForWsConnections(1, 60s)) << agent->out();
    stop(*agent);
    auto e = entryWith("storm-start");
    expectTextOnceAndDeliveredCleanly(e.detail, "storm-start", "outage line", 50, "boot-end",
                                      *agent);
}

TEST_F(FaultPlatformE2E, AnswersCutOffMidwayAreRetriedWithoutLosingOrDoublingText) {
    waitingBootBundle(200);
    // The platform does the work, but its answer breaks off: the boot bundle (a second
    // attempt fetches it again), the token, and the first audit appends (retried from the
    // same offset, so the platform adds only what it does not hold yet).
    sb.cutReplies("api", "*", "/api/corridon/booter/get_boot_bundle", 1);
    sb.cutReplies("api", "POST", "/api/oauth2", 1);
    auto agent = start();
    // The entry exists before the rest of the text comes, which then goes in appends.
    ASSERT_TRUE(waitForAuditText("boot-start", 60s)) << agent->out();
    sb.cutReplies("api", "POST", "/api/audit_entries/*", 4);
    testing::writeFile(dir.file("release"), "");
    ASSERT_TRUE(agent->waitForOutput("Entering main loop", 120s)) << agent->out();
    EXPECT_EQ(sb.reportedStates(), (States{"booting", "operational"}));
    EXPECT_EQ(savedState(), StateOperational);
    EXPECT_GE(sb.requests("api", "/api/corridon/booter/get_boot_bundle").size(), 2u);
    ASSERT_TRUE(waitForAuditText("boot-end", 120s)) << agent->out();
    // The platform holds the text of a cut append before the agent learns it: the
    // agent's retry from the same offset may still wait for its slot.
    auto replayed = [&] {
        int n = 0;
        for (const auto& e : sb.auditEntries()) n += e.replayedAppends;
        return n;
    };
    EXPECT_TRUE(testing::waitFor([&] { return replayed() >= 1; }, 60s)) << agent->out();
    stop(*agent);
    expectRunlistTextOnce(200);
    expectEveryAppendInOrder();
    expectLogNotDoubled(*agent);
    expectNoSecret(*agent);
}

TEST_F(FaultPlatformE2E, PlatformDownAndBackDuringALocalRun) {
    auto agent = start();
    ASSERT_TRUE(agent->waitForOutput("Entering main loop", 60s)) << agent->out();
    auto local = testing::readSecretFile(dir.file("programdata/Quorvex/Ostrevo/secret"));
    ASSERT_NE(local.port, 0);
    sb.setRunBundle("quillet",
                    sandbox::quilletBundle(
                        "run_quillet", "default",
                        {{.name = "waits",
                          .text = waitingScript("local-start", "local line", 200, "local-end")}}));
    testing::Child run(
        {testing::curlProgram(), "-s", "-S", "-N", "--max-time", "120", "-X", "POST", "-H",
         "X-ORV-Secret: " + local.secret, local.url("/orv/run/quillet?name=waits")},
        testing::currentEnv());
    ASSERT_TRUE(testing::waitFor([&] { return testing::fileExists(dir.file("started")); }, 60s))
        << run.out() << agent->out();
    sb.setDown("*", true);
    testing::writeFile(dir.file("release"), "");
    // The caller gets the whole run while the platform is away.
    ASSERT_TRUE(run.wait(120s).has_value()) << agent->out();
    std::string streamed = run.out();
    const std::string eol = testing::scriptLineEnd();
    EXPECT_EQ(occurrences(streamed, numberedLines("local line", 200, eol)), 1u) << streamed;
    EXPECT_EQ(occurrences(streamed, "local-end" + eol), 1u) << streamed;
    size_t refused = sb.refusedConnections("api");
    ASSERT_TRUE(testing::waitFor([&] { return sb.refusedConnections("api") >= refused + 2; }, 60s))
        << agent->out();
    sb.setDown("*", false);
    // The run's entry gets the text it missed once the platform is back.
    ASSERT_TRUE(waitForAuditText("local-end", 120s)) << agent->out();
    stop(*agent);
    auto e = entryWith("local-start");
    ASSERT_NE(e.id, 0u);
    expectTextOnceAndDeliveredCleanly(e.detail, "local-start", "local line", 200, "local-end",
                                      *agent);
    EXPECT_EQ(streamed.find(local.secret), std::string::npos);
}

}  // namespace
}  // namespace ostrevo
