#include "agent/options.h"
#include "agent/state.h"
#include "docker/fakes.h"
#include "local/docker_control.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/testutil.h"
#include "tag/tagger.h"
#include "tss/tss.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::FakeTags;

class DockerControl : public ::testing::Test {
  protected:
    void SetUp() override {
        opts.boot = dir.file("state");
        tag::selfCollection = tags;
        std::unique_lock lock(StateLock);
        State = freshBootState("c");
    }
    void TearDown() override {
        if (auto w = dockerWatcher()) w->StopAndWait();
        setDockerWatcher(nullptr);
        setMonitoringDaemon(nullptr);
        tag::selfCollection = nullptr;
        opts.boot.clear();
    }
    int storedLevel() {
        std::shared_lock lock(StateLock);
        return State.DockerFeatures;
    }
    std::string storedHost() {
        std::shared_lock lock(StateLock);
        return State.DockerHost;
    }

    testing::TempDir dir;
    testing::LogCapture log;
    testing::ScopedOverride<std::function<void(Duration)>> pause{
        timeSleep, [](Duration) { std::this_thread::sleep_for(5ms); }};
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeTags> tags = std::make_shared<FakeTags>();
    std::vector<std::string> hostsAsked;
    Error engineError;
    testing::ScopedOverride<std::function<Result<docker::EnginePtr>(const std::string&)>> factory{
        docker::newEngineClient, [this](const std::string& host) -> Result<docker::EnginePtr> {
            hostsAsked.push_back(host);
            if (engineError) return {nullptr, engineError};
            return {engine, {}};
        }};
    std::atomic<int> restarts{0};
    std::string restartReason;
    testing::ScopedOverride<std::function<void(const std::string&)>> restart{
        dockerRestart, [this](const std::string& reason) {
            restartReason = reason;
            restarts++;
        }};
};

TEST_F(DockerControl, BadParametersAreRefusedAndStoreNothing) {
    struct Case {
        std::multimap<std::string, std::string> q;
        std::string body;
    };
    const Case cases[] = {
        {{{"enable_docker", "some"}}, "enable_docker parameter is not in all|none|tags"},
        {{{"enable_docker", "tags "}}, "enable_docker parameter is not in all|none|tags"},
        {{{"enable_docker", "all"}, {"docker_host", "not a url"}},
         "docker_host parameter must be a well-formed URL (or absent)"},
        {{{"docker_host", "unix://"}},
         "docker_host parameter must be a well-formed URL (or absent)"},
    };
    for (const auto& k : cases) {
        auto rep = handlePutDockerControl(k.q);
        EXPECT_EQ(rep.status, 400);
        EXPECT_EQ(rep.body, k.body);
        EXPECT_EQ(storedLevel(), 0);
        EXPECT_EQ(storedHost(), "");
        EXPECT_FALSE(testing::fileExists(opts.boot));
    }
}

TEST_F(DockerControl, EnableStoresSetsUpAndGetReports) {
    auto rep = handlePutDockerControl({{"enable_docker", "TAGS"}});
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "");
    EXPECT_EQ(storedLevel(), 1);
    EXPECT_EQ(storedHost(), "unix:///var/run/docker.sock");
    EXPECT_NE(testing::readFile(opts.boot).find("\"docker_features\":1"), std::string::npos);
    EXPECT_TRUE(log.has("Docker: enable_docker set to 'tags'"));
    EXPECT_TRUE(log.has("docker: connected to ENG1 at unix:///var/run/docker.sock"));
    auto w = dockerWatcher();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Features(), 1);
    ASSERT_TRUE(testing::waitFor([&] { return tags->docker().size() == 1; }));  // the host tag
    EXPECT_EQ(handleGetDockerControl().body,
              R"({"enable_docker":"tags","docker_host":"unix:///var/run/docker.sock"})");

    // Off: the watcher stays, keeps no tags and ignores events.
    handlePutDockerControl({{"enable_docker", "none"}});
    EXPECT_EQ(dockerWatcher(), w);
    EXPECT_EQ(w->Features(), 0);
    ASSERT_TRUE(testing::waitFor([&] { return tags->docker().empty(); }));
    engine->setInspect("c1", R"({"Id":"c1","Name":"/a","Image":"i"})");
    engine->send(R"({"status":"start","id":"c1"})");
    EXPECT_TRUE(tags->docker().empty());
    EXPECT_EQ(handleGetDockerControl().body,
              R"({"enable_docker":"none","docker_host":"unix:///var/run/docker.sock"})");
}

TEST_F(DockerControl, HostOnlyChangesNothingButChecksAccess) {
    {
        std::unique_lock lock(StateLock);
        State.DockerFeatures = 1;
        State.DockerHost = "unix:///a.sock";
    }
    auto rep = handlePutDockerControl({{"docker_host", "unix:///b.sock"}});
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(storedHost(), "unix:///a.sock");
    EXPECT_EQ(hostsAsked, std::vector<std::string>{"unix:///b.sock"});  // the access check
    EXPECT_FALSE(dockerWatcher());
    // A TCP host or a stored level of 0 asks nothing.
    handlePutDockerControl({{"docker_host", "tcp://127.0.0.1:2375"}});
    {
        std::unique_lock lock(StateLock);
        State.DockerFeatures = 0;
    }
    handlePutDockerControl({});
    EXPECT_EQ(hostsAsked.size(), 1u);
}

TEST_F(DockerControl, PermissionDeniedRestartsTheAgent) {
    {
        std::unique_lock lock(StateLock);
        State.DockerFeatures = 2;
    }
    engine->info = "";  // other failures only log
    auto rep = handlePutDockerControl({{"docker_host", "unix:///var/run/docker.sock"}});
    EXPECT_EQ(rep.body, "");
    EXPECT_TRUE(log.has("engine down"));
    engineError = Error("dial unix /var/run/docker.sock: connect: permission denied");
    rep = handlePutDockerControl({});
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "attempting restart of ostrevo");
    ASSERT_TRUE(testing::waitFor([&] { return restarts.load() == 1; }));
    EXPECT_EQ(restartReason, "Unable to access Docker socket");
    EXPECT_TRUE(log.has("dial unix /var/run/docker.sock: connect: permission denied"));
}

TEST_F(DockerControl, AllTwiceRegistersTheCollectorOnce) {
    auto md = std::make_shared<monitoring::Daemon>(20s, "ACC", "AB-12345678", nullptr,
                                                   std::map<std::string, std::string>{},
                                                   std::vector<monitoring::CollectorPtr>{});
    setMonitoringDaemon(md);
    handlePutDockerControl({{"enable_docker", "all"}});
    handlePutDockerControl({{"enable_docker", "All"}});
    // The watcher's first resync lists containers too; count from after it.
    ASSERT_TRUE(testing::waitFor([&] { return tags->replaces >= 1; }));
    int before = engine->listContainerCalls;
    md->CollectData(2);
    EXPECT_EQ(engine->listContainerCalls - before, 1);
    // Down to tags: the collector stays and reports while the watcher is enabled.
    handlePutDockerControl({{"enable_docker", "tags"}});
    md->CollectData(2);
    EXPECT_EQ(engine->listContainerCalls - before, 2);
}

TEST_F(DockerControl, AbsentEngineGivesNoWatcherAndIsTriedAgain) {
    engine->info = "";
    handlePutDockerControl({{"enable_docker", "tags"}});
    EXPECT_FALSE(dockerWatcher());
    EXPECT_TRUE(log.has("docker: cannot communicate with server: engine down"));
    engine->info = R"({"ID":"E2","MemTotal":0,"NCPU":1})";
    handlePutDockerControl({{"enable_docker", "tags"}});
    EXPECT_TRUE(dockerWatcher());
}

}  // namespace
}  // namespace ostrevo
