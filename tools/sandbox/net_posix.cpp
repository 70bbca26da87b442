/*
 * Shuts a socket down both ways, so a read blocked there returns.
 */
#include "sandbox/net_os.h"

#include <sys/socket.h>

namespace ostrevo::sandbox::detail {

void endSocketIo(boost::asio::ip::tcp::socket::native_handle_type sock) {
    ::shutdown(sock, SHUT_RDWR);
}

}  // namespace ostrevo::sandbox::detail
