// Connections and handles kept across transfers, on both builds: requests in a
// row share one connection, and a thread's own connections close when the
// thread ends, also while other threads go on transferring.
#include "net/handles.h"
#include "net/transfer.h"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrevo::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback HTTP/1.1 peer that answers every request "ok" on a kept-alive
// connection and counts the connections it accepted and saw closed.
class CountingPeer {
  public:
    CountingPeer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~CountingPeer() {
        io_.stop();
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x";
    }
    size_t accepted() {
        std::lock_guard lock(mu_);
        return accepted_;
    }
    // Waits until this many connections were closed by the client; false at the bound.
    bool waitClosed(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 30s, [&] { return closed_ >= n; });
    }
    size_t closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

  private:
    struct Conn {
        explicit Conn(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        asio::streambuf in;
    };
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            {
                std::lock_guard lock(mu_);
                ++accepted_;
            }
            serve(std::make_shared<Conn>(std::move(s)));
            accept();
        });
    }
    // Request heads only: the tests send no bodies.
    void serve(std::shared_ptr<Conn> c) {
        asio::async_read_until(
            c->socket, c->in, "\r\n\r\n", [this, c](boost::system::error_code ec, size_t n) {
                if (ec) {
                    std::lock_guard lock(mu_);
                    ++closed_;
                    cv_.notify_all();
                    return;
                }
                c->in.consume(n);
                static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                asio::write(c->socket, asio::buffer(answer), ec);
                serve(c);
            });
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t accepted_ = 0;
    size_t closed_ = 0;
};

// One GET; true when it was answered "ok".
bool get(const std::string& url, bool threadConnections) {
    HTTPRequest req;
    req.URL = url;
    TransferOptions o;
    o.shared = true;
    o.threadConnections = threadConnections;
    o.timeout = 30s;
    auto [resp, err] = perform(req, o);
    return !err && resp->StatusCode == 200 && resp->Body == "ok";
}

TEST(ConnectionReuse, RequestsInARowShareOneConnection) {
    constexpr int n = 20;
    struct Case {
        const char* name;
        std::function<int(const std::string&)> run;  // requests answered
    } cases[] = {
        {"one thread, shared cache",
         [](const std::string& u) {
             int ok = 0;
             std::thread([&] {
                 for (int i = 0; i < n; ++i) ok += get(u, false);
             }).join();
             return ok;
         }},
        {"a thread per request, shared cache",
         [](const std::string& u) {
             int ok = 0;
             for (int i = 0; i < n; ++i) std::thread([&] { ok += get(u, false); }).join();
             return ok;
         }},
        {"one thread, its own connections",
         [](const std::string& u) {
             int ok = 0;
             std::thread([&] {
                 for (int i = 0; i < n; ++i) ok += get(u, true);
             }).join();
             return ok;
         }},
    };
    for (auto& c : cases) {
        CountingPeer peer;  // a port of its own: nothing cached reaches it
        uint64_t opened = connectionsOpened();
        EXPECT_EQ(c.run(peer.url()), n) << c.name;
        EXPECT_EQ(peer.accepted(), 1u) << c.name;
        EXPECT_EQ(connectionsOpened() - opened, 1u) << c.name;
    }
}

// The thread's own connections are not lent to others, and they close as the
// thread ends, without releaseThreadTransfer.
TEST(ConnectionReuse, AThreadsOwnConnectionsCloseWithIt) {
    CountingPeer peer;
    std::mutex mu;
    std::condition_variable cv;
    bool owned = false, done = false;
    int ownOK = 0;
    std::thread owner([&] {
        for (int i = 0; i < 3; ++i) ownOK += get(peer.url(), true);
        std::unique_lock lock(mu);
        owned = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return owned; }));
    }
    EXPECT_EQ(ownOK, 3);
    EXPECT_EQ(peer.accepted(), 1u);
    // Another thread does not get the owner's connection.
    EXPECT_TRUE(get(peer.url(), false));
    EXPECT_EQ(peer.accepted(), 2u);
    EXPECT_EQ(peer.closed(), 0u);
    {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
    }
    owner.join();
    // The owner's connection closed with it; the shared one stays for the next request.
    EXPECT_TRUE(peer.waitClosed(1));
    EXPECT_TRUE(get(peer.url(), false));
    EXPECT_EQ(peer.accepted(), 2u);
    EXPECT_EQ(peer.closed(), 1u);
}

// Threads with their own connections ending while others are in transfers: every
// request is answered and every ended thread's connections are closed.
TEST(ConnectionReuse, ThreadsEndWhileOthersTransfer) {
    CountingPeer peer;
    constexpr int rounds = 5, threads = 8, requests = 4;
    // The trust store is read once before the threads start: eight threads at a
    // process's first request have been seen to crash under Wine while it is read.
    ASSERT_TRUE(get(peer.url(), false));
    std::atomic<int> ok{0};
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&] {
                for (int i = 0; i < requests; ++i) ok += get(peer.url(), true);
            });
        for (auto& t : ts) t.join();
    }
    EXPECT_EQ(ok, rounds * threads * requests);
    // Each thread reuses its connection (under Wine a few threads of the first
    // round open a second one), and every one of them is closed.
    size_t accepted = peer.accepted() - 1;  // the shared connection stays
    EXPECT_GE(accepted, static_cast<size_t>(rounds * threads));
    EXPECT_LT(accepted, static_cast<size_t>(rounds * threads * 2));
    EXPECT_TRUE(peer.waitClosed(accepted));
}

}  // namespace
}  // namespace ostrevo::net
