#include "sandbox/net_os.h"

#include <winsock2.h>
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <windows.h>

namespace ostrevo::sandbox::detail {

// A shutdown does not wake a receive that blocks in the socket; cancelling the
// socket's I/O does, and the read then fails.
void endSocketIo(boost::asio::ip::tcp::socket::native_handle_type sock) {
    SOCKET s = sock;
    ::shutdown(s, SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

}  // namespace ostrevo::sandbox::detail
