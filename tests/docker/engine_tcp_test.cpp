// The engine client over TCP, the way Windows reaches its engine: a loopback
// stand-in answers every request with one listing.
#include "docker/engine.h"
#include "docker/socket.h"
#include "support/overrides.h"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <fmt/format.h>

#include <list>
#include <memory>
#include <string>
#include <thread>

namespace ostrevo::docker {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Answers each request on a connection of its own with 200 and body.
class ListingEngine {
  public:
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // host() reads the real one back from the acceptor.
    explicit ListingEngine(std::string body)
        : body_(std::move(body)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // The first accept has to be pending before the thread starts: run() returns as soon as
        // the context has no work, and nobody would then answer.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ListingEngine() {
        // An accept is still pending here, so run() would not return by itself. stop() ends it,
        // and the join keeps the handlers from touching members that are about to be destroyed.
        io_.stop();
        thread_.join();
    }
    std::string host() const {
        return "tcp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

  private:
    // Each handler holds a shared_ptr to its Exchange, so the socket and both buffers live until
    // the last handler of that connection is done.
    struct Exchange {
        explicit Exchange(tcp::socket s) : sock(std::move(s)) {}
        tcp::socket sock;
        asio::streambuf request;
        std::string reply;
    };
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            auto x = std::make_shared<Exchange>(std::move(s));
            x->reply = fmt::format(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                "Connection: close\r\n\r\n{}",
                body_.size(), body_);
            // Reads up to the blank line that ends the request headers. Their content is not
            // looked at, so the path and method make no difference to the answer.
            asio::async_read_until(
                x->sock, x->request, "\r\n\r\n", [x](boost::system::error_code rec, size_t) {
                    if (rec) return;
                    // asio::buffer only points at the reply, which is why the string lives in the
                    // Exchange and not in a local variable.
                    asio::async_write(x->sock, asio::buffer(x->reply),
                                      [x](boost::system::error_code, size_t) {
                                          boost::system::error_code ignored;
                                          x->sock.shutdown(tcp::socket::shutdown_both, ignored);
                                      });
                });
            // One async_accept takes one connection. Arming it again here is what lets a second
            // request, on a new connection, be answered.
            accept();
        });
    }
    // Declaration order matters: the acceptor is built on io_, and so must come after it and be
    // destroyed before it.
    const std::string body_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// A reply at the limit is read whole; one byte more fails as too large.
TEST(DockerEngineTCP, ReplyAtTheLimitIsReadAndOneOverItIsTooLarge) {
    // The first entry is 42 bytes and each filler 35, so 114 fillers pass 4000 and the closing
    // bracket makes 4033 bytes of valid JSON.
    std::string images = R"([{"Id":"sha256:aaaa","RepoTags":["web:1"]})";
    while (images.size() < 4000) images += R"(,{"Id":"sha256:bbbb","RepoTags":[]})";
    images += "]";
    ListingEngine engine(images);
    auto c = newEngineClient(engine.host());
    ASSERT_FALSE(c.err) << c.err.message();
    // The limit equals the body alone, so this passes only if the response headers are not counted
    // against it.
    testing::ScopedOverride<size_t> limit{engineReplyLimit, images.size()};
    auto whole = c.value->ListImages(true);
    ASSERT_FALSE(whole.err) << whole.err.message();
    ASSERT_FALSE(whole.value.empty());
    EXPECT_EQ(whole.value.front().RepoTags, std::vector<std::string>{"web:1"});

    // Now 4032 for a body of 4033 bytes: the smallest excess there can be.
    engineReplyLimit = images.size() - 1;
    auto over = c.value->ListImages(true);
    EXPECT_EQ(over.err.message(),
              fmt::format("engine reply to /images/json?all=1 too large: over {} bytes",
                          images.size() - 1));
    EXPECT_TRUE(over.value.empty());
}

// The engine's address on each system: its own local transport by default (a unix
// socket on Linux, a named pipe on Windows), the other one refused, TCP on both.
TEST(DockerEngineHost, DefaultAndLocalTransportsOfThisSystem) {
    // The platform is read from the default host at run time, so both branches compile on each
    // system.
    const bool windows = defaultEngineHost().starts_with("npipe://");
    auto def = parseEngineHost(defaultEngineHost());
    ASSERT_FALSE(def.err) << def.err.message();
    EXPECT_EQ(def.value.baseURL, "http://localhost");
    if (windows) {
        EXPECT_EQ(def.value.pipeName, "\\\\.\\pipe\\docker_engine");
        EXPECT_EQ(parseEngineHost("unix:///var/run/docker.sock").err.message(),
                  "protocol not supported for the engine on Windows: unix");
    } else {
        EXPECT_EQ(def.value.socketPath, "/var/run/docker.sock");
        EXPECT_EQ(parseEngineHost("npipe:////./pipe/docker_engine").err.message(),
                  "protocol not supported for the engine on this system: npipe");
    }
    auto tcp = parseEngineHost("tcp://127.0.0.1:2375");
    ASSERT_FALSE(tcp.err) << tcp.err.message();
    EXPECT_EQ(tcp.value.baseURL, "http://127.0.0.1:2375");
    EXPECT_TRUE(tcp.value.socketPath.empty() && tcp.value.pipeName.empty());
    // In turn: no pipe path, a path without the //./pipe/ prefix, no socket path, and a space in
    // the pipe name.
    for (const char* bad : {"npipe://", "npipe://pipe", "unix://", "npipe:////./pipe/a b"})
        EXPECT_TRUE(parseEngineHost(bad).err) << bad;
}

}  // namespace
}  // namespace ostrevo::docker
