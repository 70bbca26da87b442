// The control endpoint's access check of an engine on a unix socket (a POSIX facility).
#include "docker/control_fixture.h"

namespace ostrevo {
namespace {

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

}  // namespace
}  // namespace ostrevo
