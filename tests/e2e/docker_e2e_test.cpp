// The Docker watcher of the real agent against a real engine (podman's
// Docker-compatible API) and the sandbox platform: tags after the resync, tags
// that follow containers and images, the off switch, and container samples.
#include "agent/state.h"
#include "sandbox/sandbox.h"
#include "support/local_curl.h"
#include "support/podman.h"
#include "support/sandbox_env.h"
#include "support/standin_engine.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using sandbox::Sandbox;
using testing::CurlAnswer;
using testing::Podman;

// Tags carry the id without its algorithm prefix: "sha256:ab12" becomes "ab12", and an id with no
// colon comes back unchanged.
std::string key(const std::string& id) {
    auto colon = id.find(':');
    return colon == std::string::npos ? id : id.substr(colon + 1);
}

// The agent against the sandbox, its tags, and the local control route.
class DockerAgentE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        auto inst = sb.instance();
        inst["monitoring_id"] = "AB-12345678";
        inst["monitoring_collector_http"] = sb.tssHost();
        sb.setInstance(inst);
        for (const auto& l : inst["links"])
            if (l.value("rel", "") == "self") href = l.value("href", "");
        sb.setTags(href, {"qx_docker:i-stale=[\"gone:1\"]", "other:keep=1"});
    }
    void TearDown() override {
        if (agent) {
            agent->signal(SIGTERM);
            agent->wait(30s);
        }
        agent.reset();
    }
    void startAgent() {
        agent = std::make_unique<testing::Child>(
            std::vector<std::string>{testing::agentBinary(), "--boot=" + dir.file("state"),
                                     "--client_id=cid", "--client_secret=secret7",
                                     "--api_hostname=" + sb.apiHost(), "--account=42"},
            testing::sandboxAgentEnv(dir, sb));
        ASSERT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
        local = testing::readSecretFile(dir.file("programdata/Quorvex/Ostrevo/secret"));
        ASSERT_NE(local.port, 0);
    }
    CurlAnswer put(const std::string& query) {
        return testing::runCurl({"-X", "PUT", local.url("/orv/docker/control?" + query)},
                                local.secret);
    }
    std::vector<std::string> dockerTags() {
        std::vector<std::string> out;
        for (const auto& t : sb.tags(href))
            if (t.rfind("qx_docker:", 0) == 0) out.push_back(t);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string hostTag() {
        for (const auto& t : dockerTags())
            if (t.rfind("qx_docker:host=", 0) == 0) return t;
        return "";
    }
    // Waits until the docker tags other than the host's are exactly want.
    bool waitForTags(std::vector<std::string> want) {
        std::sort(want.begin(), want.end());
        auto current = [&] {
            auto all = dockerTags();
            all.erase(std::remove_if(
                          all.begin(), all.end(),
                          [](const std::string& t) { return t.rfind("qx_docker:host=", 0) == 0; }),
                      all.end());
            return all;
        };
        bool ok = testing::waitFor([&] { return current() == want; }, 30s);
        if (!ok) {
            ADD_FAILURE() << "tags now:";
            for (const auto& t : current()) ADD_FAILURE() << "  " << t;
        }
        return ok;
    }
    testing::TempDir dir;
    Sandbox sb;
    std::string href;
    std::unique_ptr<testing::Child> agent;
    testing::LocalEndpoint local;
};

// The same against a real engine.
class DockerE2E : public DockerAgentE2E {
  protected:
    void SetUp() override {
        if (auto why = Podman::unavailable(); !why.empty())
            GTEST_SKIP() << "no container engine: " << why;
        DockerAgentE2E::SetUp();
        engine = std::make_unique<Podman>();
        image = engine->importBusybox("localhost/bb:1");
        ASSERT_FALSE(image.empty()) << "podman import failed";
        web1 = engine->runSleeper("web1", "localhost/bb:1");
        ASSERT_FALSE(web1.empty()) << engine->lastError;
        ASSERT_TRUE(engine->serve()) << (engine->service ? engine->service->err() : "");
    }
    void TearDown() override {
        DockerAgentE2E::TearDown();
        engine.reset();
    }
    std::string containerTag(const std::string& id, const std::string& name) {
        return "qx_docker:c-" + id + "=[\"/" + name + "\",\"" + key(image) + "\",0,0]";
    }

    std::unique_ptr<Podman> engine;
    std::string image, web1;
};

TEST_F(DockerE2E, TagsMirrorTheEngineAndFollowItsEvents) {
    startAgent();
    auto on = put("enable_docker=tags&docker_host=" + engine->host());
    EXPECT_EQ(on.status, 200);
    EXPECT_EQ(on.body, "");
    const std::string imageTag = "qx_docker:i-" + key(image) + "=[\"localhost/bb:1\"]";
    // The exact match also shows that the stale "gone:1" tag was removed by the resync.
    ASSERT_TRUE(waitForTags({imageTag, containerTag(web1, "web1")})) << agent->out();
    // waitForTags leaves the host tag out, so it is checked here, and only by its prefix because
    // its value depends on the engine.
    EXPECT_EQ(hostTag().rfind("qx_docker:host=[\"", 0), 0u) << hostTag();
    EXPECT_NE(std::find(sb.tags(href).begin(), sb.tags(href).end(), "other:keep=1"),
              sb.tags(href).end());
    EXPECT_EQ(testing::runCurl({local.url("/orv/docker/control")}, local.secret).body,
              "{\"enable_docker\":\"tags\",\"docker_host\":\"" + engine->host() + "\"}");
    EXPECT_TRUE(agent->waitForOutput("docker: resynced 1 images", 5s));

    // A container started and stopped.
    std::string web2 = engine->runSleeper("web2", "localhost/bb:1");
    ASSERT_FALSE(web2.empty()) << engine->lastError;
    ASSERT_TRUE(waitForTags({imageTag, containerTag(web1, "web1"), containerTag(web2, "web2")}));
    ASSERT_EQ(engine->run({"stop", "-t", "0", "web2"}).exitCode, 0);
    // A stopped container loses its tag even though it still exists in the engine.
    ASSERT_TRUE(waitForTags({imageTag, containerTag(web1, "web1")}));

    // An image tagged and the tag removed again.
    ASSERT_EQ(engine->run({"tag", "localhost/bb:1", "localhost/bb:2"}).exitCode, 0);
    // Both names belong to one image id, so the existing tag gets a longer list and no second
    // image tag appears.
    ASSERT_TRUE(
        waitForTags({"qx_docker:i-" + key(image) + "=[\"localhost/bb:1\",\"localhost/bb:2\"]",
                     containerTag(web1, "web1")}));
    ASSERT_EQ(engine->run({"rmi", "localhost/bb:2"}).exitCode, 0);
    ASSERT_TRUE(waitForTags({imageTag, containerTag(web1, "web1")}));

    // A second image imported, then removed.
    std::string other = engine->importBusybox("localhost/other:7");
    ASSERT_FALSE(other.empty());
    // The same root file system gives the same id; the image gains a name.
    ASSERT_TRUE(testing::waitFor(
        [&] {
            for (const auto& t : dockerTags())
                if (t.find("localhost/other:7") != std::string::npos) return true;
            return false;
        },
        30s));

    // Off: every qx_docker: tag goes, other tags stay, the state file keeps the level.
    auto off = put("enable_docker=none&docker_host=" + engine->host());
    EXPECT_EQ(off.status, 200);
    // This uses dockerTags() and not waitForTags({}), because the host tag must go too and
    // waitForTags would overlook it.
    ASSERT_TRUE(testing::waitFor([&] { return dockerTags().empty(); }, 30s)) << agent->out();
    EXPECT_NE(std::find(sb.tags(href).begin(), sb.tags(href).end(), "other:keep=1"),
              sb.tags(href).end());
    // Events are no longer followed.
    ASSERT_FALSE(engine->runSleeper("web3", "localhost/bb:1").empty());
    EXPECT_TRUE(agent->waitForOutput("docker: features level changed to 0", 10s));
    std::this_thread::sleep_for(1500ms);  // a wrongly handled event would show by now
    EXPECT_TRUE(dockerTags().empty());
    // The state file is decoded to show that the off switch is saved as level 0 while the engine's
    // address is kept.
    auto [saved, err] = decodeState(testing::readFile(dir.file("state")));
    EXPECT_FALSE(err);
    EXPECT_EQ(saved.DockerFeatures, 0);
    EXPECT_EQ(saved.DockerHost, engine->host());
}

TEST_F(DockerE2E, BadInputAndAnAbsentEngine) {
    startAgent();
    auto bad = put("enable_docker=some");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "enable_docker parameter is not in all|none|tags");
    auto badHost = put("enable_docker=tags&docker_host=not%20a%20url");
    EXPECT_EQ(badHost.status, 400);
    EXPECT_EQ(badHost.body, "docker_host parameter must be a well-formed URL (or absent)");
    // The double negation reads: the text must not be in the file. Neither refused request may
    // have stored level 1.
    EXPECT_FALSE(testing::readFile(dir.file("state")).find("\"docker_features\":1") !=
                 std::string::npos);
    // No engine at that socket: logged, no watcher; a later request finds the real one.
    auto absent = put("enable_docker=tags&docker_host=unix://" + dir.file("none.sock"));
    // The status covers only the parameters. A well-formed address with no engine behind it is
    // accepted, and the failed connection shows up in the log.
    EXPECT_EQ(absent.status, 200);
    EXPECT_TRUE(agent->waitForOutput("docker: cannot communicate with server: dial unix " +
                                         dir.file("none.sock") +
                                         ": connect: no such file or directory",
                                     10s))
        << agent->out();
    EXPECT_TRUE(dockerTags().size() == 1);  // the stale tag is untouched without a watcher
    // The same level is asked for again with a working address, so a failed attempt must not block
    // a later one.
    put("enable_docker=tags&docker_host=" + engine->host());
    ASSERT_TRUE(waitForTags(
        {"qx_docker:i-" + key(image) + "=[\"localhost/bb:1\"]", containerTag(web1, "web1")}))
        << agent->out();
}

TEST_F(DockerE2E, EngineRestartIsSurvivedAndMissedEventsMadeUp) {
    startAgent();
    put("enable_docker=tags&docker_host=" + engine->host());
    const std::string imageTag = "qx_docker:i-" + key(image) + "=[\"localhost/bb:1\"]";
    ASSERT_TRUE(waitForTags({imageTag, containerTag(web1, "web1")})) << agent->out();
    engine->stopService();
    // Waiting for this line ensures that the stop below happens while the agent has no event
    // stream. Otherwise the stop could arrive as an ordinary event and the test would prove
    // nothing.
    EXPECT_TRUE(agent->waitForOutput("docker: event stream ended: ", 20s)) << agent->out();
    // While the engine's API is down a container stops.
    ASSERT_EQ(engine->run({"stop", "-t", "0", "web1"}).exitCode, 0);
    ASSERT_TRUE(engine->serve());
    // Nobody told the agent about the stop, so web1's tag can go only if it compares the engine's
    // state again after reconnecting.
    ASSERT_TRUE(waitForTags({imageTag})) << agent->out();
    EXPECT_EQ(agent->wait(0ms), std::nullopt);  // still running
}

TEST_F(DockerE2E, ContainerSamplesAtLevelAll) {
    startAgent();
    // Monitoring is a separate switch from the Docker level, and the test turns on both before it
    // expects container samples.
    ASSERT_EQ(testing::runCurl({"-X", "PUT", local.url("/orv/tss/control?enable_monitoring=all")},
                               local.secret)
                  .status,
              200);
    EXPECT_EQ(put("enable_docker=all&docker_host=" + engine->host()).status, 200);
    // The 42 in the path is the account number given to the agent in startAgent().
    const std::string path = "/push/acct/42/collectdv5";
    bool found = testing::waitFor(
        [&] {
            for (const auto& r : sb.requests("tss", path))
                if (r.body.find("PUTVAL AB-12345678/web1-cpu/cpu-total ") != std::string::npos)
                    return true;
            return false;
        },
        60s);
    ASSERT_TRUE(found) << agent->out();
    // Only the first request with web1's CPU sample is examined. It must hold the memory and
    // network samples as well as the host's own cpu-0 series, so container and host samples travel
    // in one body.
    for (const auto& r : sb.requests("tss", path)) {
        if (r.body.find("web1-cpu/cpu-total") == std::string::npos) continue;
        for (const char* m : {"web1-memory/memory-usage ", "web1-memory/ps_pagefaults ",
                              "web1-net/if_octets ", "web1-net/if_errors ", "cpu-0/cpu-idle "})
            EXPECT_NE(r.body.find(m), std::string::npos) << m;
        break;
    }
}

// An engine flooding the agent with the starts and deaths of a few containers:
// the tag requests the platform receives stay within a few per container and
// second, and once the flood is read the tags are those of the engine's end state.
TEST_F(DockerAgentE2E, EventFloodKeepsTagRequestsBoundedAndEndsRight) {
    testing::StandInEngine engine(dir.file("engine.sock"));
    ASSERT_TRUE(engine.bound());
    const int containers = 5;
    auto id = [](int i) { return fmt::format("{:064x}", 0xc0 + i); };
    auto tagOf = [&](int i) {
        return fmt::format(R"(qx_docker:c-{}=["/c{}","feed",0,0])", id(i), i);
    };
    for (int i = 0; i < containers; ++i) engine.setContainer(id(i), fmt::format("/c{}", i));
    startAgent();
    ASSERT_EQ(put("enable_docker=tags&docker_host=" + engine.host()).status, 200);
    std::vector<std::string> all;
    for (int i = 0; i < containers; ++i) all.push_back(tagOf(i));
    ASSERT_TRUE(waitForTags(all)) << agent->out();
    ASSERT_TRUE(testing::waitFor([&] { return engine.eventStreams() == 1; }));

    // The end state first: the odd containers are gone. Then the flood, each
    // container's last event matching that state, and a marker container that
    // starts after everything else.
    for (int i = 1; i < containers; i += 2) engine.setContainer(id(i), "");
    const std::string marker = fmt::format("{:064x}", 0xff);
    engine.setContainer(marker, "/marker");
    const size_t tagRequestsBefore = sb.requests("api", "/api/tags/by_resource").size() +
                                     sb.requests("api", "/api/tags/multi_add").size() +
                                     sb.requests("api", "/api/tags/multi_delete").size();
    const int inspectionsBefore = engine.inspections();
    const int events = 20000;
    std::vector<std::string> lines;
    for (int n = 0; n < events; ++n) {
        int i = n % containers;
        bool last = n >= events - containers;
        bool start = last ? i % 2 == 0 : (n / containers) % 2 == 0;
        lines.push_back(fmt::format(
            R"({{"status":"{0}","id":"{1}","Type":"container","Action":"{0}","Actor":{{"ID":"{1}","Attributes":{{"name":"c{2}"}}}}}})",
            start ? "start" : "die", id(i), i));
    }
    lines.push_back(fmt::format(
        R"({{"status":"start","id":"{0}","Type":"container","Action":"start","Actor":{{"ID":"{0}"}}}})",
        marker));
    auto t0 = std::chrono::steady_clock::now();
    engine.emit(lines);
    std::vector<std::string> want = {"qx_docker:c-" + marker + R"(=["/marker","feed",0,0])"};
    for (int i = 0; i < containers; i += 2) want.push_back(tagOf(i));
    ASSERT_TRUE(waitForTags(want)) << agent->out().substr(0, 4000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // One inspection and one tag update (a listing and a removal at most) per
    // container and second of the clock, plus the seconds begun at either end.
    const double perSecond = containers + 1;
    const double bound = perSecond * (seconds + 2);
    const size_t tagRequests = sb.requests("api", "/api/tags/by_resource").size() +
                               sb.requests("api", "/api/tags/multi_add").size() +
                               sb.requests("api", "/api/tags/multi_delete").size() -
                               tagRequestsBefore;
    EXPECT_LE(double(tagRequests), 2 * bound) << events << " events in " << seconds << " s";
    EXPECT_LE(double(engine.inspections() - inspectionsBefore), bound);
    EXPECT_NE(std::find(sb.tags(href).begin(), sb.tags(href).end(), "other:keep=1"),
              sb.tags(href).end());
}

}  // namespace
}  // namespace ostrevo
