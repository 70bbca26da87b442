#include "docker/control_fixture.h"
#include "docker/socket.h"

namespace ostrevo {
namespace {

TEST_F(DockerControl, BadParametersAreRefusedAndStoreNothing) {
    struct Case {
        std::multimap<std::string, std::string> q;
        std::string body;
    };
    // "tags " with a trailing space shows that values are not trimmed. The case with a valid level
    // and a bad host shows that both parameters are checked before either is stored.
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

// Without docker_host the engine's own address on this system: its unix socket on
// Linux, its named pipe on Windows.
TEST_F(DockerControl, EnableStoresSetsUpAndGetReports) {
    const std::string& host = docker::defaultEngineHost();
    auto rep = handlePutDockerControl({{"enable_docker", "TAGS"}});
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "");
    EXPECT_EQ(storedLevel(), 1);
    EXPECT_EQ(storedHost(), host);
    EXPECT_NE(testing::readFile(opts.boot).find("\"docker_features\":1"), std::string::npos);
    EXPECT_TRUE(log.has("Docker: enable_docker set to 'tags'"));
    EXPECT_TRUE(log.has("docker: connected to ENG1 at " + host)) << log.text();
    auto w = dockerWatcher();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Features(), 1);
    ASSERT_TRUE(testing::waitFor([&] { return tags->docker().size() == 1; }));  // the host tag
    EXPECT_EQ(handleGetDockerControl().body,
              R"({"enable_docker":"tags","docker_host":")" + host + R"("})");

    // Off: the watcher stays, keeps no tags and ignores events.
    handlePutDockerControl({{"enable_docker", "none"}});
    EXPECT_EQ(dockerWatcher(), w);
    EXPECT_EQ(w->Features(), 0);
    ASSERT_TRUE(testing::waitFor([&] { return tags->docker().empty(); }));
    engine->setInspect("c1", R"({"Id":"c1","Name":"/a","Image":"i"})");
    engine->send(R"({"status":"start","id":"c1"})");
    EXPECT_TRUE(tags->docker().empty());
    EXPECT_EQ(handleGetDockerControl().body,
              R"({"enable_docker":"none","docker_host":")" + host + R"("})");
}

// Off needs no engine: with no address, one this system has no transport for, or
// none at all well formed, it is taken, and the stored address stays.
TEST_F(DockerControl, SwitchingOffAlwaysWorks) {
    const std::multimap<std::string, std::string> offs[] = {
        {{"enable_docker", "none"}},
        {{"enable_docker", "None"}, {"docker_host", "not a url"}},
        {{"enable_docker", "none"}, {"docker_host", "unix:///var/run/docker.sock"}},
        {{"enable_docker", "none"}, {"docker_host", "npipe:////./pipe/docker_engine"}},
    };
    for (const auto& off : offs) {
        auto on = handlePutDockerControl(
            {{"enable_docker", "tags"}, {"docker_host", "tcp://127.0.0.1:2375"}});
        ASSERT_EQ(on.status, 200);
        ASSERT_TRUE(dockerWatcher());
        ASSERT_EQ(dockerWatcher()->Features(), 1);
        auto rep = handlePutDockerControl(off);
        EXPECT_EQ(rep.status, 200) << rep.body;
        EXPECT_EQ(rep.body, "");
        EXPECT_EQ(storedLevel(), 0);
        // A host this system can use is stored as with any level; another is not.
        std::string host = off.count("docker_host") ? off.find("docker_host")->second
                                                    : docker::defaultEngineHost();
        EXPECT_EQ(storedHost(), docker::parseEngineHost(host).err ? "tcp://127.0.0.1:2375" : host);
        EXPECT_EQ(dockerWatcher()->Features(), 0);
        EXPECT_NE(testing::readFile(opts.boot).find("\"docker_features\":0"), std::string::npos);
    }
}

// Counts container listings to find out how many collectors are registered: one CollectData call
// must cause one listing, and a second registration would make it two.
TEST_F(DockerControl, AllTwiceRegistersTheCollectorOnce) {
    // Starts with no collectors, so the listings counted below come from the one that the handler
    // adds.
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
    // The count is taken from the same starting point, so 2 means one listing for each of the two
    // CollectData calls.
    EXPECT_EQ(engine->listContainerCalls - before, 2);
}

// The same request is sent twice. The first finds no engine and leaves no watcher; the second must
// try again even though the level asked for has not changed.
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
