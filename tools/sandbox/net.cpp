// Synchronous Beast over one thread per connection: simple to reason about, and a slow or
// delayed answer only ever holds up its own connection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "sandbox/net.h"

namespace ostrevo::sandbox::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string reasonOf(int status) {
    auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    if (r.empty() || r == "<unknown-status>") return "Unknown";
    return std::string(r);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

struct Listener::Impl {
    struct Conn {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    std::string name;
    RawHandler handler;
    std::unique_ptr<asio::ssl::context> ssl;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    int port = 0;

    std::atomic<bool> stopping{false};
    std::atomic<size_t> accepted{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};

    std::mutex mu;  // guards liveFds, conns; with cv, lets delays end early at stop
    std::condition_variable cv;
    std::set<int> liveFds;
    std::list<std::unique_ptr<Conn>> conns;
    std::thread acceptThread;
    int wakeFd = -1;  // eventfd that ends the accept wait at stop

    void acceptLoop() {
        while (!stopping) {
            reap();
            pollfd p[2] = {{acceptor.native_handle(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(p, 2, 1000) <= 0 || !(p[0].revents & POLLIN)) continue;
            boost::system::error_code ec;
            tcp::socket sock(ioc);
            acceptor.accept(sock, ec);
            if (ec) continue;
            ++accepted;
            auto conn = std::make_unique<Conn>();
            Conn* c = conn.get();
            std::lock_guard lk(mu);
            conns.push_back(std::move(conn));
            c->thread = std::thread([this, c, s = std::move(sock)]() mutable {
                serve(std::move(s));
                c->done = true;
            });
        }
    }

    void reap() {
        std::list<std::unique_ptr<Conn>> finished;
        {
            std::lock_guard lk(mu);
            for (auto it = conns.begin(); it != conns.end();) {
                if ((*it)->done && (*it)->thread.joinable()) {
                    finished.push_back(std::move(*it));
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& c : finished) c->thread.join();
    }

    void serve(tcp::socket sock) {
        int fd = sock.native_handle();
        {
            std::lock_guard lk(mu);
            if (stopping) return;
            liveFds.insert(fd);
        }
        boost::system::error_code ec;
        sock.set_option(tcp::no_delay(true), ec);
        try {
            if (ssl) {
                asio::ssl::stream<tcp::socket&> stream(sock, *ssl);
                stream.handshake(asio::ssl::stream_base::server, ec);
                if (!ec) loop(stream);
            } else {
                loop(sock);
            }
        } catch (const std::exception&) {
            // A broken peer only ends its own connection.
        }
        {
            std::lock_guard lk(mu);
            liveFds.erase(fd);
        }
        sock.close(ec);
    }

    template <class Stream>
    void loop(Stream& stream) {
        beast::flat_buffer buf;
        for (;;) {
            boost::system::error_code ec;
            http::request_parser<http::string_body> parser;
            parser.body_limit(std::uint64_t(512) << 20);
            parser.header_limit(1 << 20);
            http::read_header(stream, buf, parser, ec);
            if (ec) return;
            auto expect = parser.get()[http::field::expect];
            if (iequals(expect, "100-continue")) {
                static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
                asio::write(stream, asio::buffer(cont), ec);
                if (ec) return;
            }
            if (!parser.is_done()) http::read(stream, buf, parser, ec);
            if (ec) return;
            auto& msg = parser.get();

            Request req;
            req.server = name;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            auto q = req.target.find('?');
            req.path = req.target.substr(0, q);
            if (q != std::string::npos) req.query = req.target.substr(q + 1);
            for (const auto& f : msg) {
                req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            }
            req.body = std::move(msg.body());
            bool keep = msg.keep_alive();

            int now = ++inFlight;
            int prev = maxInFlight.load();
            while (now > prev && !maxInFlight.compare_exchange_weak(prev, now)) {
            }
            Reply r;
            try {
                r = handler(req);
            } catch (const std::exception& e) {
                r = Reply{};
                r.status = 500;
                r.body = std::string("sandbox handler failed: ") + e.what();
            }
            if (r.delay.count() > 0) {
                std::unique_lock lk(mu);
                cv.wait_for(lk, r.delay, [&] { return stopping.load(); });
            }
            bool ok = writeReply(stream, req.method == "HEAD", r, keep);
            --inFlight;
            if (!ok || !keep || r.closeMidBody) return;
        }
    }

    template <class Stream>
    bool writeReply(Stream& stream, bool head, const Reply& r, bool keep) {
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                          (r.reason.empty() ? reasonOf(r.status) : r.reason) + "\r\n";
        for (const auto& [k, v] : r.headers) {
            if (iequals(k, "Content-Length") || iequals(k, "Connection")) continue;
            out += k + ": " + v + "\r\n";
        }
        bool noBody = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
        if (!noBody) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        if (!keep || r.closeMidBody) out += "Connection: close\r\n";
        out += "\r\n";
        if (!head && !noBody) {
            out += r.closeMidBody ? r.body.substr(0, r.body.size() / 2) : r.body;
        }
        boost::system::error_code ec;
        asio::write(stream, asio::buffer(out), ec);
        return !ec;
    }

    void stop() {
        if (stopping.exchange(true)) return;
        uint64_t one = 1;
        if (::write(wakeFd, &one, sizeof one) < 0) {
            // The accept wait then ends at its next timeout.
        }
        cv.notify_all();
        if (acceptThread.joinable()) acceptThread.join();
        std::list<std::unique_ptr<Conn>> all;
        {
            std::lock_guard lk(mu);
            for (int fd : liveFds) ::shutdown(fd, SHUT_RDWR);
            all = std::move(conns);
        }
        cv.notify_all();
        for (auto& c : all) {
            if (c->thread.joinable()) c->thread.join();
        }
        boost::system::error_code ec;
        acceptor.close(ec);
    }

    ~Impl() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
};

Listener::Listener(std::string name, const TlsMaterial* tls, RawHandler handler)
    : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
    impl_->handler = std::move(handler);
    if (tls) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
        ctx->use_certificate_chain(asio::buffer(tls->certPem + tls->caPem));
        ctx->use_private_key(asio::buffer(tls->keyPem), asio::ssl::context::pem);
        impl_->ssl = std::move(ctx);
    }
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (impl_->wakeFd < 0) throw std::runtime_error("sandbox: eventfd failed");
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

Listener::~Listener() {
    stop();
}

int Listener::port() const {
    return impl_->port;
}
size_t Listener::connections() const {
    return impl_->accepted;
}
int Listener::maxConcurrent() const {
    return impl_->maxInFlight;
}
void Listener::stop() {
    impl_->stop();
}

}  // namespace ostrevo::sandbox::detail
