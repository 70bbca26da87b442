#include "sandbox/net_os.h"

namespace ostrevo::sandbox::detail {

void endSocketIo(boost::asio::ip::tcp::socket& sock) {
    boost::system::error_code ec;
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
}

}  // namespace ostrevo::sandbox::detail
