// The engine client's transport against a small stand-in engine on a unix
// socket: plain replies, the streamed event reply, its stop and its resumption.
#include "docker/engine.h"
#include "docker/daemon.h"
#include "docker/fakes.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace ostrevo::docker {
namespace {

using namespace std::chrono_literals;

// Answers each connection by its request line: /info with a body, /events with a
// streamed reply of the queued lines that stays open (or closes after them when
// closeEvents is set).
class StandInEngine {
  public:
    explicit StandInEngine(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInEngine() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (auto& t : conns_) t.join();
    }
    std::atomic<bool> closeEvents{false};
    std::string imagesBody;  // the image listing; set before the first request
    std::atomic<int> eventStreams{0};
    std::vector<std::string> lines;
    std::mutex mu;
    std::vector<std::string> requestLines;

  private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            conns_.emplace_back([this, c] { answer(c); });
        }
    }
    void answer(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof(buf));
            if (n <= 0) break;
            req.append(buf, size_t(n));
        }
        std::string first = req.substr(0, req.find("\r\n"));
        {
            std::lock_guard lock(mu);
            requestLines.push_back(first);
        }
        auto send = [&](const std::string& s) { (void)!::write(c, s.data(), s.size()); };
        if (first.find(" /v1.41/events") != std::string::npos) {
            ++eventStreams;
            send(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                "chunked\r\n\r\n");
            for (const auto& l : lines) send(fmt::format("{:x}\r\n{}\r\n", l.size(), l));
            if (closeEvents) {
                send("0\r\n\r\n");
            } else {
                // Silent until the client leaves.
                while (!stop_ && ::read(c, buf, sizeof(buf)) > 0) {
                }
            }
        } else if (first.find(" /v1.41/images/json") != std::string::npos) {
            send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", imagesBody.size(),
                             imagesBody));
        } else if (first.find(" /v1.41/info") != std::string::npos) {
            std::string body = R"({"ID":"SI","MemTotal":1048576,"NCPU":2})";
            send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
        } else {
            std::string body = R"({"message":"no such container"})";
            send(fmt::format("HTTP/1.1 404 Not Found\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                             body));
        }
        ::close(c);
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> conns_;
};

TEST(DockerEngineClient, RepliesOverTheSocket) {
    testing::TempDir dir;
    StandInEngine engine(dir.file("e.sock"));
    auto c = newEngineClient("unix://" + dir.file("e.sock"));
    ASSERT_FALSE(c.err);
    auto info = c.value->Info();
    ASSERT_FALSE(info.err) << info.err.message();
    EXPECT_EQ(info.value.ID, "SI");
    EXPECT_EQ(info.value.NCPU, 2);
    auto missing = c.value->InspectContainer("nope");
    ASSERT_TRUE(missing.err);
    EXPECT_EQ(missing.err.message(),
              "engine answered 404 Not Found for /containers/nope/json: no such container");
    std::lock_guard lock(engine.mu);
    EXPECT_EQ(engine.requestLines.front(), "GET /v1.41/info HTTP/1.1");
}

// A reply over the limit fails as too large, not as bad JSON, and the watcher
// says so; one at the limit is read whole.
TEST(DockerEngineClient, OverLimitReplyIsTooLarge) {
    testing::TempDir dir;
    StandInEngine engine(dir.file("e.sock"));
    std::string images = R"([{"Id":"sha256:aaaa","RepoTags":["web:1"]})";
    while (images.size() < 4000) images += R"(,{"Id":"sha256:bbbb","RepoTags":[]})";
    images += "]";
    engine.imagesBody = images;
    auto c = newEngineClient("unix://" + dir.file("e.sock"));
    ASSERT_FALSE(c.err);
    testing::ScopedOverride<size_t> limit{engineReplyLimit, images.size()};
    auto whole = c.value->ListImages(true);
    ASSERT_FALSE(whole.err) << whole.err.message();
    EXPECT_EQ(whole.value.front().RepoTags, std::vector<std::string>{"web:1"});

    engineReplyLimit = images.size() - 1;
    Daemon d("unix://" + dir.file("e.sock"), c.value, std::make_shared<testing::FakeTags>());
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
    StandInEngine engine(dir.file("e.sock"));
    engine.lines = {R"({"status":"start","id":"c1"})"
                    "\n"
                    R"({"status":"di)",
                    R"(e","id":"c1"})"
                    "\n"};
    auto c = newEngineClient("unix://" + dir.file("e.sock"));
    ASSERT_FALSE(c.err);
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
    EXPECT_EQ(engine.eventStreams.load(), 1);

    // An engine that closes the stream: the client says why and opens it again.
    engine.closeEvents = true;
    (void)c.value->StartMonitorEvents([](const Event&) {}, [&](const Error&) { ++errors; }, "",
                                      [&] { ++resumed; });
    ASSERT_TRUE(testing::waitFor([&] { return resumed.load() >= 1; }, 20s));
    EXPECT_GE(errors.load(), 1);
    EXPECT_GE(engine.eventStreams.load(), 3);
    c.value->StopAllMonitorEvents();
}

}  // namespace
}  // namespace ostrevo::docker
