// The engine listens on TCP on Windows; its unix socket is a Linux facility, so
// an engine address naming one is refused before it gets here.
#include "docker/socket.h"

namespace ostrevo::docker {

std::string socketProbe(const std::string&) {
    return "unix sockets are not supported on Windows";
}

}  // namespace ostrevo::docker
