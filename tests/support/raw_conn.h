// A raw TCP caller on loopback, so that malformed, slow and half-open requests
// can be sent.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/os.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ostrevo::testing {

class Conn {
  public:
    explicit Conn(int port) : sock_(ioc_) {
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(),
                                          static_cast<std::uint16_t>(port));
        boost::system::error_code ec;
        sock_.connect(ep, ec);
        connected_ = !ec;
    }
    ~Conn() { close(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    bool connected() const { return connected_; }
    bool send(std::string_view data) {
        boost::system::error_code ec;
        boost::asio::write(sock_, boost::asio::buffer(data.data(), data.size()), ec);
        return !ec;
    }
    // Reads until text is held (or the peer closes, or the time is up); all read so far.
    std::string readUntil(std::string_view text,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return readWhile(
            [&](const std::string& got) { return got.find(text) == std::string::npos; }, timeout);
    }
    // Reads while more(all read so far) holds (or until the peer closes, or the time is up).
    std::string readWhile(const std::function<bool(const std::string&)>& more,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (more(got_) && !closed_ && sock_.is_open()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (osWaitSocket(static_cast<std::uintptr_t>(sock_.native_handle()), false,
                             static_cast<int>(left.count())) <= 0)
                break;
            char buf[65536];
            boost::system::error_code ec;
            size_t n = sock_.read_some(boost::asio::buffer(buf), ec);
            if (ec || n == 0) {
                closed_ = true;
                break;
            }
            got_.append(buf, n);
        }
        return got_;
    }
    // Reads until the peer closes the connection; false on timeout.
    bool readToClose(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        readUntil(std::string(1, '\0') + "never", timeout);
        return closed_;
    }
    const std::string& got() const { return got_; }
    void close() {
        boost::system::error_code ec;
        sock_.close(ec);
    }

  private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket sock_;
    bool connected_ = false;
    bool closed_ = false;
    std::string got_;
};

}  // namespace ostrevo::testing
