// The websocket dial's time limit against a loopback peer that takes connections
// and never says a word: the TLS handshake and a proxy's CONNECT answer.
#include "net/ws_transport.h"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <functional>
#include <future>
#include <list>
#include <string>
#include <thread>

namespace ostrevo::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepts on a loopback port and holds every connection open, silent.
class SilentPeer {
  public:
    SilentPeer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SilentPeer() {
        io_.stop();
        thread_.join();
    }
    std::string address() const {
        return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

  private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            held_.push_back(std::move(s));
            accept();
        });
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::list<tcp::socket> held_;
    std::thread thread_;
};

TEST(WSDial, ASilentPeerEndsTheDialAtItsTimeLimit) {
    Duration saved = wsDialTimeout.load();
    wsDialTimeout = 300ms;
    SilentPeer peer;
    struct Case {
        const char* name;
        std::function<Error()> dial;
        std::string error;
    } cases[] = {
        {"TLS handshake",
         [&] {
             return createWSDialer(wsTCPDial)
                 ->Dial("wss://" + peer.address() + "/router/connect", Headers{})
                 .err;
         },
         "tls: i/o timeout"},
        {"proxy CONNECT",
         [&] { return wsProxyDial("http://" + peer.address(), "router.example:443").err; },
         "i/o timeout"},
    };
    for (auto& c : cases) {
        auto done = std::async(std::launch::async, c.dial);
        // Far above the limit, far below the default of 45 s.
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << c.name;
        Error err = done.get();
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err.message(), c.error) << c.name;
    }
    wsDialTimeout = saved;
}

}  // namespace
}  // namespace ostrevo::net
