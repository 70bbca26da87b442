// What the sandbox's transport needs of the operating system.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace ostrevo::sandbox::detail {

// Ends a connection's reads and writes from another thread, waking a read that
// blocks in it.
void endSocketIo(boost::asio::ip::tcp::socket::native_handle_type sock);

}  // namespace ostrevo::sandbox::detail
