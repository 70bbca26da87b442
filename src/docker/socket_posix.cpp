#include "docker/socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace ostrevo::docker {

const std::string& defaultEngineHost() {
    static const std::string host = "unix:///var/run/docker.sock";
    return host;
}

Error localTransportSupported(std::string_view scheme) {
    if (scheme == "unix") return {};
    return errorf("protocol not supported for the engine on this system: {}", scheme);
}

std::string socketProbe(const std::string& path) {
    sockaddr_un addr{};
    // The strict limit leaves room for the terminating zero, which the zeroed addr already holds.
    if (path.size() >= sizeof(addr.sun_path)) return "socket path too long";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        out = std::strerror(errno);
        // Lower case gives the spelling "permission denied", the form handlePutDockerControl
        // searches errors for.
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    ::close(fd);
    return out;
}

// Named pipes are a Windows facility; parseEngineHost refuses npipe:// here first.
net::HTTPResult pipePerform(const std::string& pipe, const net::HTTPRequest&,
                            const net::TransferOptions&) {
    return {nullptr, errorf("open {}: named pipes are not supported on this system", pipe)};
}

}  // namespace ostrevo::docker
