// The agent's own side failing: its websocket cut in the middle of a message, the process
// killed outright in the middle of its boot runlist, a full disk under its spool or its
// state file.
#include "fault_support.h"
#include "support/local_curl.h"

#include <gmock/gmock.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FaultE2E;
using testing::occurrences;
using States = std::vector<std::string>;

// A router request as the platform frames it.
std::string routerMessage(const std::string& uuid, const std::string& path, const json& data,
                          std::vector<std::string> tries = {}) {
    nlohmann::ordered_json m;
    m["uuid"] = uuid;
    m["from"] = "qx-router";
    m["version"] = 2;
    m["type"] = "Request";
    m["path"] = path;
    m["data"] = data;
    m["reply_to"] = "";
    m["expires_at"] = 0;
    m["tries"] = tries.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(tries);
    return m.dump();
}

// Text of every entry the platform holds, joined.
std::string allAuditText(const sandbox::Sandbox& sb) {
    std::string all;
    for (const auto& e : sb.auditEntries()) all += e.detail;
    return all;
}

class FaultAgentE2E : public FaultE2E {};

TEST_F(FaultAgentE2E, WebsocketCutMidMessageIsRetriedOnTheNextConnectionAndRunsOnce) {
    auto agent = start();
    ASSERT_TRUE(agent->waitForOutput("Entering main loop", 60s)) << agent->out();
    ASSERT_TRUE(sb.waitForWsConnections(1, 30s)) << agent->out();
    const std::string path = "/instance_scheduler/schedule_bundle";
    json bundle = sandbox::quilletBundle("scheduled", "default",
                                         {{.name = "once", .text = "echo ran-once-marker"}});

    // The first fragment of the request arrives, then the connection breaks.
    ASSERT_TRUE(sb.wsSendPartial(routerMessage("cut-1", path, bundle)));
    sb.wsDrop();
    ASSERT_TRUE(sb.waitForWsConnections(2, 60s)) << agent->out();
    EXPECT_FALSE(sb.waitForWsAck("cut-1", 100ms));

    // The router tries again on the new connection: the message was never taken, so it runs.
    ASSERT_TRUE(sb.wsSend(routerMessage("cut-2", path, bundle, {"cut-1"})));
    ASSERT_TRUE(sb.waitForWsAck("cut-2", 30s)) << agent->out();
    ASSERT_FALSE(sb.waitForWsReply("cut-2", 30s).is_null()) << agent->out();
    ASSERT_TRUE(waitForAuditText("ran-once-marker", 60s)) << agent->out();

    // The acknowledgement is lost with the next drop; the router's further tries, under a
    // new id or the same one, are acknowledged and not run again.
    sb.wsDrop();
    ASSERT_TRUE(sb.waitForWsConnections(3, 60s)) << agent->out();
    ASSERT_TRUE(sb.wsSend(routerMessage("cut-3", path, bundle, {"cut-1", "cut-2"})));
    ASSERT_TRUE(sb.waitForWsAck("cut-3", 30s)) << agent->out();
    ASSERT_TRUE(sb.wsSend(routerMessage("cut-2", path, bundle, {"cut-1"})));
    ASSERT_TRUE(agent->waitForOutput(
        "WS: Duplicate message Request /instance_scheduler/schedule_bundle", 30s))
        << agent->out();
    // A ping after the duplicates is answered, so they were read and dropped by now.
    std::string ping = sb.wsRequest("Request", "/agent_manager/ping", json::object());
    ASSERT_FALSE(sb.waitForWsReply(ping, 30s).is_null()) << agent->out();
    stop(*agent);
    EXPECT_EQ(occurrences(agent->out(), "+++ Quillet: 'once'"), 1u) << agent->out();
    EXPECT_EQ(occurrences(allAuditText(sb), "ran-once-marker\n"), 1u);
    expectEveryAppendInOrder();
    expectLogNotDoubled(*agent);
    expectNoSecret(*agent);
}

TEST_F(FaultAgentE2E, KilledMidBootRunlistBootsAgainOnRestart) {
    const std::string runs = dir.file("runs");
    bootBundle(
        fmt::format("echo $$ >> '{}'\necho boot-run-begins\n"
                    "while [ ! -f '{}' ]; do sleep 0.05; done\necho boot-run-complete\n",
                    runs, dir.file("release")));
    auto first = start();
    ASSERT_TRUE(testing::waitFor(
        [&] { return testing::readFile(runs).find('\n') != std::string::npos; }, 60s))
        << first->out();
    int orphan = std::stoi(testing::readFile(runs));
    first->kill();
    ASSERT_TRUE(first->wait(30s).has_value());
    // Nothing was settled: no state file yet, or one that still says booting.
    if (testing::fileExists(stateFile())) {
        EXPECT_EQ(savedState(), StateBooting);
    }
    EXPECT_EQ(sb.reportedStates(), States{"booting"});
    // The script of the killed agent is released too; with its reader gone it ends.
    testing::writeFile(dir.file("release"), "");
    EXPECT_TRUE(testing::waitFor([&] { return testing::processEnded(orphan); }, 30s));

    auto second = start();
    ASSERT_TRUE(second->waitForOutput("Entering main loop", 60s)) << second->out();
    EXPECT_EQ(sb.reportedStates(), (States{"booting", "booting", "operational"}));
    EXPECT_EQ(savedState(), StateOperational);
    ASSERT_TRUE(waitForAuditText("boot-run-complete", 60s)) << second->out();
    stop(*second);
    // The second run's entry holds its whole text once.
    auto e = entryWith("boot-run-complete");
    EXPECT_EQ(occurrences(e.detail, "boot-run-begins\n"), 1u) << e.detail;
    EXPECT_EQ(occurrences(e.detail, "boot-run-complete\n"), 1u) << e.detail;
    expectEveryAppendInOrder();
    expectLogNotDoubled(*second, first.get());
    expectNoSecret(*first);
    expectNoSecret(*second);
}

// The agent's audit spool files, by path, with what they hold.
std::map<std::string, std::string> auditSpools(const testing::TempDir& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir.path() + "/programdata/Quorvex/Ostrevo/audit", ec), end;
         !ec && it != end; it.increment(ec))
        out[it->path().string()] = testing::readFile(it->path().string());
    return out;
}

TEST_F(FaultAgentE2E, KilledWithOutputNotYetDeliveredSendsItOnceAfterRestart) {
    // Each run prints 50 numbered lines; the first then waits to be killed.
    const std::string count = dir.file("count");
    bootBundle(testing::byAgentOs(
        fmt::format(
            "n=$(cat '{0}' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '{0}'\n"
            "i=1; while [ $i -le 50 ]; do echo \"run $n line $i\"; i=$((i+1)); sleep 0.01; done\n"
            "while [ ! -f '{1}' ]; do sleep 0.05; done\n",
            count, dir.file("release")),
        fmt::format("$n = 1\nif (Test-Path '{0}') {{ $n = [int](Get-Content '{0}') + 1 }}\n"
                    "Set-Content -Path '{0}' -Value $n\n"
                    "for ($i = 1; $i -le 50; $i++) {{ Write-Output \"run $n line $i\"; "
                    "Start-Sleep -Milliseconds 10 }}\n"
                    "while (-not (Test-Path '{1}')) {{ Start-Sleep -Milliseconds 50 }}\n",
                    testing::agentPath(count), testing::agentPath(dir.file("release")))));
    // A slow platform: the lines wait in the agent while an append is answered.
    sb.setAppendDelay(5s);
    auto first = start();
    std::string spool;
    ASSERT_TRUE(testing::waitFor(
        [&] {
            for (const auto& [path, text] : auditSpools(dir))
                if (text.find("run 1 line 50\n") != std::string::npos) spool = path;
            return !spool.empty();
        },
        60s))
        << first->out();
    ASSERT_EQ(entryWith("run 1 line 50\n").id, 0u) << "all delivered before the kill";
    first->kill();
    ASSERT_TRUE(first->wait(30s).has_value());
    testing::writeFile(dir.file("release"), "");
    sb.setAppendDelay(0ms);

    auto second = start();
    ASSERT_TRUE(second->waitForOutput("Entering main loop", 60s)) << second->out();
    const std::string restarted =
        "*QX> Ostrevo restarted; the text above was written before the restart\n";
    ASSERT_TRUE(testing::waitFor(
        [&] { return entryWith("run 1 line 1\n").detail.find(restarted) != std::string::npos; },
        60s))
        << second->out();
    ASSERT_TRUE(waitForAuditText("run 2 line 50\n", 60s)) << second->out();
    stop(*second);
    auto e = entryWith("run 1 line 1\n");
    for (int i = 1; i <= 50; ++i)
        EXPECT_EQ(occurrences(e.detail, fmt::format("run 1 line {}\n", i)), 1u) << e.detail;
    EXPECT_TRUE(e.detail.ends_with(restarted)) << e.detail;
    EXPECT_EQ(occurrences(e.detail, restarted), 1u);
    EXPECT_EQ(auditSpools(dir).count(spool), 0u) << "the delivered spool file stayed";
    expectEveryAppendInOrder();
    expectLogNotDoubled(*second, first.get());
}

// A small file system of its own at disk, for the agent's spool or its state file;
// unmounted at the end.
class FullDiskE2E : public FaultE2E {
  protected:
    void SetUp() override {
        disk = dir.file("disk");
        ::mkdir(disk.c_str(), 0700);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted && ::umount(disk.c_str()) != 0) ::umount2(disk.c_str(), MNT_DETACH);
    }
    // Fills the file system up to its last byte.
    void fill() const {
        std::ofstream out(disk + "/filler", std::ios::binary);
        std::string block(4096, 'f');
        while (out.write(block.data(), std::streamsize(block.size()))) {
        }
        out.close();
        std::ofstream rest(disk + "/filler2", std::ios::binary);
        while (rest.put('f') && rest.flush()) {
        }
    }
    void unfill() const {
        ::unlink((disk + "/filler").c_str());
        ::unlink((disk + "/filler2").c_str());
    }
    std::string disk;
    bool mounted = false;
};

TEST_F(FullDiskE2E, FullSpoolFailsTheRunWithAClearErrorAndTheNextRunWorks) {
    extraEnv["TEMP"] = disk;
    extraEnv["TMPDIR"] = disk;
    std::string attachment(256 * 1024, 'a');
    sb.addFile("/files/data.bin", attachment);
    auto agent = start();
    ASSERT_TRUE(agent->waitForOutput("Entering main loop", 60s)) << agent->out();
    ASSERT_TRUE(sb.waitForWsConnections(1, 30s)) << agent->out();
    auto bundle = [&](const std::string& marker) {
        sandbox::BundleScript s{.name = marker, .text = "echo " + marker};
        s.attachments.push_back(
            {"https://" + sb.storageHost() + "/files/data.bin", "data.bin", "etag-" + marker});
        return sandbox::quilletBundle("scheduled", "default", {s});
    };

    fill();
    std::string full =
        sb.wsRequest("Request", "/instance_scheduler/schedule_bundle", bundle("disk-full-run"));
    ASSERT_FALSE(sb.waitForWsReply(full, 30s).is_null()) << agent->out();
    // The run ends with the reason, in the log and in its audit entry; the script never ran.
    ASSERT_TRUE(agent->waitForOutput("No space left on device", 60s)) << agent->out();
    ASSERT_TRUE(waitForAuditText("No space left on device", 60s)) << agent->out();
    EXPECT_EQ(allAuditText(sb).find("disk-full-run\n"), std::string::npos);
    // The agent still answers.
    std::string ping = sb.wsRequest("Request", "/agent_manager/ping", json::object());
    ASSERT_FALSE(sb.waitForWsReply(ping, 30s).is_null()) << agent->out();

    unfill();
    std::string ok =
        sb.wsRequest("Request", "/instance_scheduler/schedule_bundle", bundle("disk-ok-run"));
    ASSERT_FALSE(sb.waitForWsReply(ok, 30s).is_null()) << agent->out();
    ASSERT_TRUE(waitForAuditText("disk-ok-run\n", 60s)) << agent->out();
    stop(*agent);
    expectEveryAppendInOrder();
    expectLogNotDoubled(*agent);
    expectNoSecret(*agent);
}

// Saves on a full disk fail (a setting larger than the page the old record held, so
// rewriting in place would cut it), the record on disk stays whole, and a restart
// resumes instead of booting the server again.
TEST_F(FullDiskE2E, FullDiskKeepsTheStateWholeAndARestartResumes) {
    statePath = disk + "/state";
    bootBundle("echo booted-once");
    auto agent = start();
    ASSERT_TRUE(agent->waitForOutput("Entering main loop", 60s)) << agent->out();
    ASSERT_EQ(savedState(), StateOperational);
    const std::string before = testing::readFile(statePath);
    auto local = testing::readSecretFile(dir.file("programdata/Quorvex/Ostrevo/secret"));
    ASSERT_NE(local.port, 0);

    fill();
    for (const char* name : {"BIG", "BIGGER"}) {
        auto put =
            testing::runCurl({"-X", "PUT", "-H", "Content-Type: text/plain", "--data-binary",
                              std::string(6000, 'v'), local.url(std::string("/orv/env/") + name)},
                             local.secret);
        EXPECT_EQ(put.status, 200) << put.body;
    }
    EXPECT_EQ(testing::readFile(statePath), before);
    EXPECT_FALSE(testing::fileExists(statePath + ".tmp"));
    stop(*agent);  // one more failing save on the way out
    const std::string log = agent->out();
    EXPECT_EQ(occurrences(log, "Error writing state file " + testing::agentPath(statePath) + ": "),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "This may cause problems if ORV is restarted"), 1u) << log;
    EXPECT_EQ(testing::readFile(statePath), before);

    auto again = start();
    ASSERT_TRUE(again->waitForOutput("Entering main loop", 60s)) << again->out();
    EXPECT_THAT(again->out(), ::testing::HasSubstr("Not running boot bundle because state is "
                                                   "already >= StateOperational"));
    EXPECT_EQ(sb.requests("api", "/api/corridon/booter/get_boot_bundle").size(), 1u);
    EXPECT_EQ(sb.reportedStates(), (States{"booting", "operational", "operational"}));
    unfill();
    stop(*again);
    EXPECT_EQ(savedState(), StateOperational);
}

}  // namespace
}  // namespace ostrevo
