// The local interface's listening port is the agent's alone: no second
// listener shares it, a self-check child's included.
#include "net/local_server.h"

#include "support/testutil_os.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <optional>

namespace ostrevo::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(LocalListener, ASecondListenerCannotTakeThePort) {
    auto [a, err] = startLocalServer(
        "127.0.0.1", 0, [](LocalRequest&, ResponseWriter& w) { w.WriteHeader(204); }, nullptr, {});
    ASSERT_FALSE(err) << fmt::to_string(err);
    const int port = a->Port();
    EXPECT_EQ(testing::listensExclusively(port), std::optional<bool>(true));
    // Another server asking for the port gets one of its own.
    auto [b, berr] =
        startLocalServer("127.0.0.1", port,
                         [](LocalRequest&, ResponseWriter& w) { w.WriteHeader(204); }, nullptr, {});
    ASSERT_FALSE(berr) << fmt::to_string(berr);
    EXPECT_NE(b->Port(), port);
    EXPECT_GT(b->Port(), 0);
    // And a listener that asks to reuse the address is refused.
    asio::io_context io;
    tcp::acceptor other(io);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    boost::system::error_code ec;
    other.open(ep.protocol(), ec);
    ASSERT_FALSE(ec) << ec.message();
    other.set_option(tcp::acceptor::reuse_address(true), ec);
    ASSERT_FALSE(ec) << ec.message();
    other.bind(ep, ec);
    if (!ec) other.listen(asio::socket_base::max_listen_connections, ec);
    EXPECT_TRUE(ec) << "a second listener took port " << port;
    b->Stop();
    a->Stop();
}

}  // namespace
}  // namespace ostrevo::net
