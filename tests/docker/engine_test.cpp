// The engine client's transport against a small stand-in engine on the
// platform's local transport (a unix socket, a named pipe on Windows): plain
// replies, the streamed event reply, its stop and its resumption.
#include "docker/engine.h"
#include "docker/daemon.h"
#include "docker/fakes.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/standin_os_engine.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace ostrevo::docker {
namespace {

using namespace std::chrono_literals;

TEST(DockerEngineClient, RepliesOverTheLocalTransport) {
    testing::TempDir dir;
    auto engine = testing::startStandInEngine(dir);
    ASSERT_TRUE(engine->bound());
    auto c = newEngineClient(engine->host());
    ASSERT_FALSE(c.err) << c.err.message();
    auto info = c.value->Info();
    ASSERT_FALSE(info.err) << info.err.message();
    EXPECT_EQ(info.value.ID, "STANDIN");
    EXPECT_EQ(info.value.NCPU, 2);
    auto missing = c.value->InspectContainer("nope");
    ASSERT_TRUE(missing.err);
    EXPECT_EQ(missing.err.message(),
              "engine answered 404 Not Found for /containers/nope/json: no such container");
    EXPECT_EQ(engine->requestLines().front(), "GET /v1.41/info HTTP/1.1");
}

// A reply over the limit fails as too large, not as bad JSON, and the watcher
// says so; one at the limit is read whole.
TEST(DockerEngineClient, OverLimitReplyIsTooLarge) {
    testing::TempDir dir;
    auto engine = testing::startStandInEngine(dir);
    ASSERT_TRUE(engine->bound());
    std::string images = R"([{"Id":"sha256:aaaa","RepoTags":["web:1"]})";
    while (images.size() < 4000) images += R"(,{"Id":"sha256:bbbb","RepoTags":[]})";
    images += "]";
    engine->setImages(images);
    auto c = newEngineClient(engine->host());
    ASSERT_FALSE(c.err) << c.err.message();
    testing::ScopedOverride<size_t> limit{engineReplyLimit, images.size()};
    auto whole = c.value->ListImages(true);
    ASSERT_FALSE(whole.err) << whole.err.message();
    EXPECT_EQ(whole.value.front().RepoTags, std::vector<std::string>{"web:1"});

    engineReplyLimit = images.size() - 1;
    Daemon d(engine->host(), c.value, std::make_shared<testing::FakeTags>());
    testing::LogCapture log;
    d.resync();
    EXPECT_TRUE(
        log.has(fmt::format("docker: cannot resync images: engine reply to "
                            "/images/json?all=1 too large: over {} bytes",
                            images.size() - 1)))
        << log.text();
    EXPECT_FALSE(log.has("invalid JSON"));
}

TEST(DockerEngineClient, EventStreamStopsWhileSilentAndResumesAfterAClose) {
    testing::TempDir dir;
    auto engine = testing::startStandInEngine(dir);
    ASSERT_TRUE(engine->bound());
    // The second event split across two chunks.
    engine->emitRaw({R"({"status":"start","id":"c1"})"
                     "\n"
                     R"({"status":"di)",
                     R"(e","id":"c1"})"
                     "\n"});
    auto c = newEngineClient(engine->host());
    ASSERT_FALSE(c.err) << c.err.message();
    std::mutex mu;
    std::vector<std::string> seen;
    std::atomic<int> errors{0}, resumed{0};
    (void)c.value->StartMonitorEvents(
        [&](const Event& e) {
            std::lock_guard lock(mu);
            seen.push_back(e.Status + " " + e.ID);
        },
        [&](const Error&) { ++errors; }, "", [&] { ++resumed; });
    ASSERT_TRUE(testing::waitFor([&] {
        std::lock_guard lock(mu);
        return seen.size() == 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"start c1", "die c1"}));
    // The stream is silent now; a stop still ends it.
    c.value->StopAllMonitorEvents();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(engine->eventStreams(), 1);

    // An engine that closes the stream: the client says why and opens it again.
    engine->closeStreams();
    (void)c.value->StartMonitorEvents([](const Event&) {}, [&](const Error&) { ++errors; }, "",
                                      [&] { ++resumed; });
    ASSERT_TRUE(testing::waitFor([&] { return resumed.load() >= 1; }, 20s));
    EXPECT_GE(errors.load(), 1);
    EXPECT_GE(engine->eventStreams(), 3);
    c.value->StopAllMonitorEvents();
}

}  // namespace
}  // namespace ostrevo::docker
