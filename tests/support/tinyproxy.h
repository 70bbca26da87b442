// tinyproxy on loopback for the proxy tests (header-only).
#pragma once

#include "support/testutil.h"
#include "support/testutil_os.h"

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace ostrevo::testing {

inline int freeLoopbackPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0},
                                     /*reuse_address=*/false);
    return a.local_endpoint().port();
}

inline bool acceptsOnLoopback(int port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    return !ec;
}

// tinyproxy in the foreground with its own config and log, in dir; stopped by its pid.
// extraConfig adds directives (for instance "BasicAuth user password").
class TinyProxy {
  public:
    explicit TinyProxy(const TempDir& dir, const std::string& extraConfig = "")
        : logPath_(dir.file("tinyproxy.log")) {
        using namespace std::chrono_literals;
        port_ = freeLoopbackPort();
        // Paths relative to its directory: it may be a Unix program under Wine.
        writeFile(dir.file("tinyproxy.conf"),
                  fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\n"
                              "LogFile \"tinyproxy.log\"\nPidFile \"tinyproxy.pid\"\n"
                              "LogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n{}",
                              port_, extraConfig));
        peer_ = std::make_unique<LinuxPeer>("tinyproxy",
                                            std::vector<std::string>{"-d", "-c", "tinyproxy.conf"},
                                            dir.path(), "tinyproxy.pid");
        for (int i = 0; peer_->started() && i < 100 && !acceptsOnLoopback(port_); ++i)
            std::this_thread::sleep_for(50ms);
    }
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;
    bool running() const { return peer_->started() && acceptsOnLoopback(port_); }
    std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
    std::string log() const { return readFile(logPath_); }

  private:
    std::string logPath_;
    int port_ = 0;
    std::unique_ptr<LinuxPeer> peer_;
};

}  // namespace ostrevo::testing
