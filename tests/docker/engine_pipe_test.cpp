// The engine client over the named pipe, the way Windows reaches its engine by
// default: replies, the body limit, the event stream and its stop, against the
// recorded engine behind a pipe.
#include "docker/daemon.h"
#include "docker/engine.h"
#include "docker/fakes.h"
#include "docker/socket.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/standin_pipe_engine.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace ostrevo::docker {
namespace {

using namespace std::chrono_literals;
using testing::StandInPipeEngine;

// A pipe name no other test program running at the same time uses.
std::string pipeName(const char* what) {
    return fmt::format("orv-{}-{}", what, GetCurrentProcessId());
}

TEST(DockerEnginePipe, RepliesOverThePipe) {
    StandInPipeEngine engine(pipeName("replies"));
    ASSERT_TRUE(engine.bound());
    auto c = newEngineClient(engine.host());
    ASSERT_FALSE(c.err) << c.err.message();
    auto info = c.value->Info();
    ASSERT_FALSE(info.err) << info.err.message();
    EXPECT_EQ(info.value.ID, "STANDIN");
    EXPECT_EQ(info.value.NCPU, 2);
    EXPECT_EQ(info.value.MemTotal, 1073741824);

    engine.setContainer("c1", "/web");
    auto listed = c.value->ListContainers(false, false, "");
    ASSERT_FALSE(listed.err) << listed.err.message();
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0].Names, std::vector<std::string>{"/web"});
    auto details = c.value->InspectContainer("c1");
    ASSERT_FALSE(details.err) << details.err.message();
    EXPECT_EQ(details.value.Name, "/web");
    EXPECT_EQ(details.value.Image, "sha256:feed");
    auto missing = c.value->InspectContainer("nope");
    EXPECT_EQ(missing.err.message(),
              "engine answered 404 Not Found for /containers/nope/json: no such container");
    EXPECT_EQ(engine.inspections(), 2);
}

// A reply at the limit is read whole; one byte more fails as too large.
TEST(DockerEnginePipe, ReplyAtTheLimitIsReadAndOneOverItIsTooLarge) {
    StandInPipeEngine engine(pipeName("limit"));
    ASSERT_TRUE(engine.bound());
    for (int i = 0; i < 100; ++i) engine.setContainer(fmt::format("c{:03}", i), "/box");
    auto c = newEngineClient(engine.host());
    ASSERT_FALSE(c.err) << c.err.message();
    auto whole = c.value->Get(c.value->URL() + "/v1.41/containers/json");
    ASSERT_FALSE(whole.err) << whole.err.message();
    const size_t size = whole.resp->Body.size();
    ASSERT_GT(size, 2000u);

    testing::ScopedOverride<size_t> limit{engineReplyLimit, size};
    auto atLimit = c.value->ListContainers(true, false, "");
    ASSERT_FALSE(atLimit.err) << atLimit.err.message();
    EXPECT_EQ(atLimit.value.size(), 100u);
    engineReplyLimit = size - 1;
    auto over = c.value->ListContainers(true, false, "");
    EXPECT_EQ(over.err.message(),
              fmt::format("engine reply to /containers/json?all=1&size=0 too large: over {} bytes",
                          size - 1));
}

// The event stream is one long chunked reply: events arrive as the engine writes
// them, and a stop ends the stream while the engine sends nothing.
TEST(DockerEnginePipe, EventStreamDeliversAndStopsWhileSilent) {
    StandInPipeEngine engine(pipeName("events"));
    ASSERT_TRUE(engine.bound());
    auto c = newEngineClient(engine.host());
    ASSERT_FALSE(c.err) << c.err.message();
    std::mutex mu;
    std::vector<std::string> seen;
    std::atomic<int> errors{0};
    (void)c.value->StartMonitorEvents(
        [&](const Event& e) {
            std::lock_guard lock(mu);
            seen.push_back(e.Status + " " + e.ID);
        },
        [&](const Error&) { ++errors; }, "");
    engine.emit({R"({"status":"start","id":"c1"})"});
    ASSERT_TRUE(testing::waitFor([&] {
        std::lock_guard lock(mu);
        return seen.size() == 1;
    }));
    engine.emit({R"({"status":"die","id":"c1"})", R"({"status":"start","id":"c2"})"});
    ASSERT_TRUE(testing::waitFor([&] {
        std::lock_guard lock(mu);
        return seen.size() == 3;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"start c1", "die c1", "start c2"}));
    c.value->StopAllMonitorEvents();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(engine.eventStreams(), 1);
}

// No engine behind the pipe: the error names the pipe and the system's reason.
TEST(DockerEnginePipe, MissingPipeNamesIt) {
    auto c = newEngineClient("npipe:////./pipe/" + pipeName("absent"));
    ASSERT_FALSE(c.err) << c.err.message();
    auto info = c.value->Info();
    ASSERT_TRUE(info.err);
    EXPECT_NE(info.err.message().find("open \\\\.\\pipe\\" + pipeName("absent") + ": "),
              std::string::npos)
        << info.err.message();
}

// Without a configured host the watcher reaches the engine at its own pipe.
TEST(DockerEnginePipe, DefaultHostIsTheEnginePipe) {
    EXPECT_EQ(defaultEngineHost(), "npipe:////./pipe/docker_engine");
    StandInPipeEngine engine("docker_engine");
    ASSERT_TRUE(engine.bound());
    testing::LogCapture log;
    auto d = NewDaemon(defaultEngineHost(), std::make_shared<testing::FakeTags>());
    ASSERT_TRUE(d) << log.text();
    EXPECT_TRUE(log.has("docker: connected to STANDIN at npipe:////./pipe/docker_engine"))
        << log.text();
}

}  // namespace
}  // namespace ostrevo::docker
