// A hop that only copies bytes between a caller and a target port. TLS passes
// through it untouched, so set against direct requests it shows what a hop costs
// on this machine before it parses or forwards anything: a thread per direction,
// sleeping in recv.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace benchagent {

class ByteRelay {
  public:
    explicit ByteRelay(int targetPort) : target_(targetPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 128) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ByteRelay() {
        stopping_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard lk(mu_);
            for (auto& c : conns_)
                if (c->in >= 0) {
                    ::shutdown(c->in, SHUT_RDWR);
                    ::shutdown(c->out, SHUT_RDWR);
                }
        }
        for (auto& t : copiers_) t.join();
        ::close(listen_);
    }
    ByteRelay(const ByteRelay&) = delete;
    ByteRelay& operator=(const ByteRelay&) = delete;

    int port() const { return port_; }  // 0 when it could not listen

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    // One read's worth from one side to the other; false once either side is done.
    static bool pass(int from, int to, char* buf, size_t size) {
        ssize_t n = ::recv(from, buf, size, 0);
        for (ssize_t off = 0; n > 0 && off < n;) {
            ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return false;
            off += w;
        }
        return n > 0;
    }
    static void copy(int from, int to) {
        char buf[65536];
        while (pass(from, to, buf, sizeof buf)) {
        }
        ::shutdown(to, SHUT_WR);
    }
    struct Conn {
        Conn(int i, int o) : in(i), out(o) {}
        int in, out;
        int copying = 2;
    };
    // The second copier to finish closes the connection's sockets.
    void done(Conn& c) {
        std::lock_guard lk(mu_);
        if (--c.copying > 0) return;
        ::close(c.in);
        ::close(c.out);
        c.in = c.out = -1;
    }
    void acceptLoop() {
        const int one = 1;
        for (;;) {
            int in = ::accept(listen_, nullptr, nullptr);
            if (in < 0) {
                if (stopping_ || errno != EINTR) return;
                continue;
            }
            int out = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in t = loopback(target_);
            if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
                ::close(in);
                if (out >= 0) ::close(out);
                continue;
            }
            ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_shared<Conn>(in, out);
            std::lock_guard lk(mu_);
            conns_.push_back(c);
            copiers_.emplace_back([this, c] {
                copy(c->in, c->out);
                done(*c);
            });
            copiers_.emplace_back([this, c] {
                copy(c->out, c->in);
                done(*c);
            });
        }
    }

    int target_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> copiers_;
    std::thread acceptor_;
};

}  // namespace benchagent
