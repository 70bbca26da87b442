// Synchronous Beast over one thread per connection: simple to reason about, and a slow or
// delayed answer only ever holds up its own connection.
#include <algorithm>
#include <atomic>
// GCC with the sanitizers sees a false "maybe uninitialized" in Beast's parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "sandbox/net.h"
#include "sandbox/net_os.h"

namespace ostrevo::sandbox::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The stream under a websocket session: passes everything through, except that while
// withhold is on it swallows the pong frames the session writes (a server's frames are
// unmasked, so a pong is 0x8A, a length below 126 and that many bytes, written whole).
template <class Next>
class PongFilter {
  public:
    using executor_type = typename Next::executor_type;
    // Holds references, so both the stream below and the flag must outlive the filter. The filter
    // sits above TLS where there is any, and so sees websocket frames in plain form.
    PongFilter(Next& next, const std::atomic<bool>& withhold) : next_(next), withhold_(withhold) {}
    executor_type get_executor() { return next_.get_executor(); }
    // Beast walks down through next_layer() to reach the TCP socket; get_lowest_layer() in
    // WsSession::drop() depends on it.
    Next& next_layer() { return next_; }

    template <class B>
    size_t read_some(const B& b) {
        return next_.read_some(b);
    }
    template <class B>
    size_t read_some(const B& b, boost::system::error_code& ec) {
        return next_.read_some(b, ec);
    }
    template <class B>
    size_t write_some(const B& b) {
        // Reporting the full size makes the websocket layer believe the pong went out, so it
        // carries on as usual while the peer receives nothing.
        if (isPong(b)) return asio::buffer_size(b);
        return next_.write_some(b);
    }
    template <class B>
    size_t write_some(const B& b, boost::system::error_code& ec) {
        ec = {};
        if (isPong(b)) return asio::buffer_size(b);
        return next_.write_some(b, ec);
    }
    template <class B, class H>
    auto async_read_some(const B& b, H&& h) {
        return next_.async_read_some(b, std::forward<H>(h));
    }
    template <class B, class H>
    void async_write_some(const B& b, H&& h) {
        if (isPong(b)) {
            // The handler is posted rather than called here, because an asynchronous operation
            // must not complete inside the call that starts it. append() supplies the success code
            // and byte count that a real write would have passed.
            asio::post(get_executor(), asio::append(std::forward<H>(h), boost::system::error_code{},
                                                    asio::buffer_size(b)));
            return;
        }
        next_.async_write_some(b, std::forward<H>(h));
    }

  private:
    template <class B>
    bool isPong(const B& b) const {
        if (!withhold_) return false;
        size_t n = asio::buffer_size(b);
        unsigned char head[2];
        // Header and payload may lie in separate buffers of the sequence, so the first two bytes
        // are copied out instead of read through a pointer.
        if (n < 2 || asio::buffer_copy(asio::buffer(head), b) != 2) return false;
        // Examines one frame: FIN plus the pong opcode, no mask bit, and a total size that fits
        // the length field. A pong with 4 payload bytes starts 0x8A 0x04 and is 6 bytes long, 2 +
        // 4.
        return head[0] == 0x8A && (head[1] & 0x80) == 0 && n == 2u + (head[1] & 0x7F);
    }

    Next& next_;
    const std::atomic<bool>& withhold_;
};

template <class Next>
void teardown(boost::beast::role_type role, PongFilter<Next>& s, boost::system::error_code& ec) {
    using boost::beast::teardown;
    using boost::beast::websocket::teardown;
    // Beast looks up teardown by argument type when a session ends, and finds this overload for
    // the filter. The using declarations let the forwarded call choose the right version for
    // either a plain socket or a TLS stream.
    teardown(role, s.next_layer(), ec);
}

template <class Next, class H>
void async_teardown(boost::beast::role_type role, PongFilter<Next>& s, H&& h) {
    using boost::beast::async_teardown;
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<H>(h));
}

// One websocket session, living on its connection's thread: an asynchronous read loop and a
// write queue, both run by the connection's own io_context, so writes posted from other
// threads never touch the stream concurrently with the read.
template <class Next>
class WsSession {
  public:
    // The filter keeps a reference to withhold, which is declared ahead of ws_ and therefore
    // destroyed after it.
    explicit WsSession(Next& next) : ws_(next, withhold) {}

    websocket::stream<PongFilter<Next>>& ws() { return ws_; }
    std::atomic<bool> withhold{false};

    void readLoop(const std::function<void(std::string)>& onMessage) {
        // Each completion starts the next read, so one read is pending at a time. The callback is
        // copied into the handler, since the caller's function object may be gone by then. After
        // an error no new read starts, which lets the io_context run out of work and the session
        // end.
        ws_.async_read(buf_, [this, onMessage](boost::system::error_code ec, size_t) {
            if (ec) {
                failed_ = true;
                out_.clear();
                return;
            }
            std::string text = beast::buffers_to_string(buf_.data());
            // The buffer is reused, and async_read appends to it; without this the next message
            // would begin with the text of this one.
            buf_.consume(buf_.size());
            onMessage(std::move(text));
            readLoop(onMessage);
        });
    }

    // Run on the io_context only. partial: a first fragment without FIN.
    void enqueue(std::string text, bool binary, bool partial = false) {
        // After close() new messages are dropped, while those already queued still go out.
        if (failed_ || closing_) return;
        out_.push_back({std::move(text), binary, partial});
        pump();
    }
    void drop() {
        failed_ = true;
        out_.clear();
        boost::system::error_code ec;
        auto& sock = beast::get_lowest_layer(ws_);
        // Ends the TCP connection without a websocket close handshake. The pending read then
        // fails, and that finishes the session.
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }
    void close() {
        if (failed_ || closing_) return;
        closing_ = true;
        // When no write is pending the queue is empty, because enqueue() starts pump() right away.
        // Otherwise pump() does the closing after the last message: with two messages queued, both
        // are sent and then the close frame.
        if (!writing_) doClose();
    }

  private:
    void pump() {
        // Beast allows one outstanding write per websocket stream, so the next message waits until
        // the completion handler calls pump() again.
        if (writing_) return;
        if (out_.empty()) {
            if (closing_) doClose();
            return;
        }
        writing_ = true;
        auto done = [this](boost::system::error_code ec, size_t) {
            writing_ = false;
            // A failed read or drop() may have emptied the queue while this write was pending, and
            // pop_front() on an empty deque is undefined.
            if (!out_.empty()) out_.pop_front();
            if (ec) {
                out_.clear();
                return;
            }
            pump();
        };
        // The text or binary type belongs to the stream and not to the write call, so it is set
        // for each message before its write starts.
        ws_.binary(out_.front().binary);
        if (out_.front().partial) {
            ws_.async_write_some(false, asio::buffer(out_.front().text), done);
        } else {
            ws_.async_write(asio::buffer(out_.front().text), done);
        }
    }
    void doClose() {
        // The result is ignored because the end of the session is noticed by the read loop, whose
        // pending read completes with an error.
        ws_.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
    }

    websocket::stream<PongFilter<Next>> ws_;
    beast::flat_buffer buf_;
    struct Out {
        std::string text;
        bool binary = false;
        bool partial = false;
    };
    // The front element is the message being written and stays here until its completion, as the
    // write uses its text without copying it. Adding at the back of a deque does not move the
    // existing elements.
    std::deque<Out> out_;
    // These three flags are plain bools because they are touched on the thread running the
    // io_context alone; other threads come in through posted handlers.
    bool writing_ = false;
    bool closing_ = false;
    bool failed_ = false;
};

// The thread-safe handle on a session; outlives it.
template <class Next>
class WsHandle : public WsConn {
  public:
    WsHandle(WsSession<Next>* s, asio::io_context* ioc) : session_(s), ioc_(ioc) {}
    bool send(std::string text, bool binary) override {
        // The lock is held until the handler is posted, so end() cannot slip in between the check
        // and the post. A handler posted after the io_context has finished is not run, and so does
        // not reach the dead session.
        std::lock_guard lk(mu_);
        if (!session_) return false;
        asio::post(*ioc_, [s = session_, t = std::move(text), binary]() mutable {
            s->enqueue(std::move(t), binary);
        });
        // True means queued, not delivered: the session can still fail before the write.
        return true;
    }
    void close() override {
        std::lock_guard lk(mu_);
        if (!session_) return;
        asio::post(*ioc_, [s = session_] { s->close(); });
    }
    void drop() override {
        std::lock_guard lk(mu_);
        if (!session_) return;
        asio::post(*ioc_, [s = session_] { s->drop(); });
    }
    bool sendPartial(std::string text) override {
        std::lock_guard lk(mu_);
        if (!session_) return false;
        asio::post(*ioc_, [s = session_, t = std::move(text)]() mutable {
            s->enqueue(std::move(t), false, true);
        });
        return true;
    }
    void withholdPongs(bool on) override {
        std::lock_guard lk(mu_);
        // Set directly instead of being posted, which the atomic allows, so it applies from the
        // next frame the session writes.
        if (session_) session_->withhold = on;
    }
    // Called by the connection's thread once its io_context has stopped and before the session, a
    // local of runWebsocket(), is destroyed. Hooks may keep the handle longer; its calls then do
    // nothing, and the sends return false.
    void end() {
        std::lock_guard lk(mu_);
        session_ = nullptr;
    }

  private:
    std::mutex mu_;
    WsSession<Next>* session_;
    asio::io_context* ioc_;
};

std::string reasonOf(int status) {
    auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    // The library answers an unlisted code with a placeholder in angle brackets. 404 gives "Not
    // Found", while a code such as 299 gives "Unknown".
    if (r.empty() || r == "<unknown-status>") return "Unknown";
    return std::string(r);
}

using boost::algorithm::iequals;

}  // namespace

struct Listener::Impl {
    struct Conn {
        asio::io_context ioc;  // per connection, so a websocket session can run on it
        std::thread thread;
        // Set as the thread's last step, so reap() can join it without waiting for a connection
        // still in use.
        std::atomic<bool> done{false};
    };

    std::string name;
    RawHandler handler;
    WsHooks hooks;
    std::unique_ptr<asio::ssl::context> ssl;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    int port = 0;

    std::atomic<bool> stopping{false};
    std::atomic<bool> down{false};
    std::atomic<size_t> refusedCount{0};
    std::atomic<size_t> accepted{0};
    // Counts requests from the start of the handler to the end of the reply, artificial delays
    // included. Websocket sessions are taken out before they start.
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};

    std::mutex mu;  // guards liveSocks, conns; with cv, lets delays end early at stop
    std::condition_variable cv;
    // The connections' descriptors, taken when they start: a socket object may not
    // be touched from another thread while its own thread uses it.
    std::set<tcp::socket::native_handle_type> liveSocks;
    std::list<std::unique_ptr<Conn>> conns;
    std::thread acceptThread;

    // The accept waits on ioc, so that stop() can end it by closing the acceptor there;
    // each accepted socket belongs to its connection's own io_context.
    void acceptNext() {
        reap();
        auto conn = std::make_unique<Conn>();
        asio::io_context& cioc = conn->ioc;
        acceptor.async_accept(cioc, [this, conn = std::move(conn)](boost::system::error_code ec,
                                                                   tcp::socket sock) mutable {
            if (stopping || ec == asio::error::operation_aborted) return;
            if (!ec) take(std::move(conn), std::move(sock));
            acceptNext();
        });
    }

    void take(std::unique_ptr<Conn> conn, tcp::socket sock) {
        boost::system::error_code ec;
        if (down) {
            sock.set_option(asio::socket_base::linger(true, 0), ec);
            sock.close(ec);
            ++refusedCount;
            return;
        }
        ++accepted;
        Conn* c = conn.get();
        std::lock_guard lk(mu);
        conns.push_back(std::move(conn));
        c->thread = std::thread([this, c, s = std::move(sock)]() mutable {
            serve(std::move(s), c->ioc);
            c->done = true;
        });
    }

    // Ends every open connection's reads and writes; under mu.
    void shutdownLive() {
        for (auto s : liveSocks) endSocketIo(s);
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
        // Joined outside the lock, so other connections need not wait for it. The Conn objects are
        // destroyed afterwards, when no thread uses their io_context any more.
        for (auto& c : finished) c->thread.join();
    }

    void serve(tcp::socket sock, asio::io_context& cioc) {
        const auto fd = sock.native_handle();
        {
            std::lock_guard lk(mu);
            if (stopping) return;
            liveSocks.insert(fd);
        }
        boost::system::error_code ec;
        sock.set_option(tcp::no_delay(true), ec);
        try {
            if (ssl) {
                asio::ssl::stream<tcp::socket&> stream(sock, *ssl);
                stream.handshake(asio::ssl::stream_base::server, ec);
                if (!ec) loop(stream, cioc);
            } else {
                loop(sock, cioc);
            }
        } catch (const std::exception&) {
            // A broken peer only ends its own connection.
        }
        {
            std::lock_guard lk(mu);
            liveSocks.erase(fd);
        }
        sock.close(ec);
    }

    template <class Stream>
    void loop(Stream& stream, asio::io_context& cioc) {
        // Lives across requests because a read may take in the start of the next one; those bytes
        // are parsed in the following round.
        beast::flat_buffer buf;
        for (;;) {
            boost::system::error_code ec;
            http::request_parser<http::string_body> parser;
            // Limits are 512 MiB for the body and 1 MiB for the header. Exceeding one makes the
            // read fail, which closes the connection without a reply.
            parser.body_limit(std::uint64_t(512) << 20);
            parser.header_limit(1 << 20);
            http::read_header(stream, buf, parser, ec);
            if (ec) return;
            // Header and body are read separately for this case: a client that sent the Expect
            // header may hold back the body until it gets the interim answer.
            auto expect = parser.get()[http::field::expect];
            if (iequals(expect, "100-continue")) {
                static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
                asio::write(stream, asio::buffer(cont), ec);
                if (ec) return;
            }
            // A request without a body is complete once its header has been parsed, so there is
            // nothing more to read.
            if (!parser.is_done()) http::read(stream, buf, parser, ec);
            if (ec) return;
            auto& msg = parser.get();

            Request req;
            req.server = name;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            auto q = req.target.find('?');
            // "/a/b?x=1" gives the path "/a/b" and the query "x=1". Without a question mark q is
            // npos, and substr() takes the whole target.
            req.path = req.target.substr(0, q);
            if (q != std::string::npos) req.query = req.target.substr(q + 1);
            for (const auto& f : msg) {
                req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            }
            req.body = std::move(msg.body());
            bool keep = msg.keep_alive();

            int now = ++inFlight;
            int prev = maxInFlight.load();
            // Raises the maximum without a lock. A failed exchange reloads prev: with now at 3 and
            // prev at 2, another thread storing 4 makes prev 4 and ends the loop.
            while (now > prev && !maxInFlight.compare_exchange_weak(prev, now)) {
            }
            Answer answer;
            try {
                answer = handler(req);
            } catch (const std::exception& e) {
                // A throwing handler becomes a 500 answer with the message in its body, so the
                // client gets a reply and the connection can go on.
                answer = Answer{};
                answer.reply.status = 500;
                answer.reply.body = std::string("sandbox handler failed: ") + e.what();
            }
            if (answer.websocket) {
                --inFlight;
                runWebsocket(stream, cioc, msg);
                return;
            }
            Reply& r = answer.reply;
            if (r.delay.count() > 0) {
                std::unique_lock lk(mu);
                // Waiting on the condition variable instead of sleeping lets stop() end a long
                // delay early. The wait gives up mu, so other connections can still register and
                // finish.
                cv.wait_for(lk, r.delay, [&] { return stopping.load(); });
            }
            if (answer.cut) {
                writeCut(stream, req.method == "HEAD", r);
                --inFlight;
                return;
            }
            bool ok = writeReply(stream, req.method == "HEAD", r, keep);
            --inFlight;
            // The connection is kept for another request only if the reply was written whole and
            // the client did not ask to close.
            if (!ok || !keep || r.closeMidBody) return;
        }
    }

    template <class Stream>
    void runWebsocket(Stream& stream, asio::io_context& cioc,
                      const http::request<http::string_body>& upgrade) {
        WsSession<Stream> session(stream);
        session.ws().read_message_max(std::uint64_t(200) << 20);
        boost::system::error_code ec;
        // The request loop has already consumed the upgrade request from the stream, so it is
        // handed over here instead of being read again.
        session.ws().accept(upgrade, ec);
        if (ec) return;
        auto handle = std::make_shared<WsHandle<Stream>>(&session, &cioc);
        std::shared_ptr<WsConn> conn = handle;
        // Called before the first read starts, so a hook sees the opening before any message. What
        // it sends is queued and goes out once the io_context runs.
        if (hooks.onOpen) hooks.onOpen(conn);
        session.readLoop([this, conn](std::string text) {
            if (hooks.onMessage) hooks.onMessage(conn, std::move(text));
        });
        try {
            // Returns when neither a read nor a write is pending. An exception, for instance from
            // a message hook, ends this session alone.
            cioc.run();
        } catch (const std::exception&) {
        }
        // Detached before the close hook runs, so a send from inside that hook returns false.
        handle->end();
        if (hooks.onClose) hooks.onClose(conn);
    }

    // The status line and the reply's own headers, but for the length and the connection
    // ones, which the writer sets.
    static std::string statusAndHeaders(const Reply& r) {
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                          (r.reason.empty() ? reasonOf(r.status) : r.reason) + "\r\n";
        for (const auto& [k, v] : r.headers) {
            // A length or connection header from the handler is dropped, since a second, differing
            // one would leave the client unsure where the body ends.
            if (iequals(k, "Content-Length") || iequals(k, "Connection")) continue;
            out += k + ": " + v + "\r\n";
        }
        return out;
    }
    static bool withoutBody(const Reply& r) {
        return r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    }

    template <class Stream>
    bool writeReply(Stream& stream, bool head, const Reply& r, bool keep) {
        std::string out = statusAndHeaders(r);
        bool noBody = withoutBody(r);
        uint64_t length = r.body.size() + r.padding;
        // The length covers body and filler together, 10 + 90 = 100 for example. A HEAD reply
        // states it too, though no body follows.
        if (!noBody) out += "Content-Length: " + std::to_string(length) + "\r\n";
        if (!keep || r.closeMidBody) out += "Connection: close\r\n";
        out += "\r\n";
        if (head || noBody) return send(stream, out);
        // The header has already promised the full length, so a promise of 100 bytes is followed
        // by 50 and the client sees the body break off.
        if (r.closeMidBody) length /= 2;
        std::string_view body = std::string_view(r.body).substr(0, length);
        if (r.padding == 0 && r.bytesPerSecond == 0) return send(stream, out + std::string(body));
        if (!send(stream, out)) return false;
        // A paced answer goes out in tenths of a second's worth; filler in reused chunks.
        uint64_t chunk =
            r.bytesPerSecond > 0 ? std::max<uint64_t>(1, r.bytesPerSecond / 10) : 65536;
        std::string filler(static_cast<size_t>(std::min<uint64_t>(chunk, 65536)), 'p');
        for (uint64_t sent = 0; sent < length;) {
            uint64_t n = std::min(chunk, length - sent);
            std::string_view part =
                sent < body.size() ? body.substr(sent, n) : std::string_view(filler).substr(0, n);
            if (!send(stream, part)) return false;
            // Advances by the bytes really sent, since a part stops where the body ends. With a
            // body of 10, filler of 90 and no pacing, the first part is 10 of the 100 wanted and
            // the second is 90 of filler.
            sent += part.size();
            if (r.bytesPerSecond > 0 && sent < length) {
                std::unique_lock lk(mu);
                // True here means the listener is stopping, so the rest of the answer is given up;
                // a plain timeout goes on to the next chunk.
                if (cv.wait_for(lk, std::chrono::milliseconds(100),
                                [&] { return stopping.load(); }))
                    return false;
            }
        }
        return true;
    }

    // Half of the whole answer, as a connection lost in the middle of it leaves it.
    template <class Stream>
    void writeCut(Stream& stream, bool head, const Reply& r) {
        std::string out = statusAndHeaders(r);
        bool noBody = withoutBody(r);
        if (!noBody) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        out += "\r\n";
        if (!head && !noBody) out += r.body;
        // Without a body, half the head can still hold a whole status line, which a client
        // may take for the answer: cut inside the status line then.
        size_t keepBytes = noBody || head ? out.find("\r\n") / 2 : out.size() / 2;
        send(stream, std::string_view(out).substr(0, keepBytes));
    }

    void setDown(bool on) {
        down = on;
        if (!on) return;
        std::lock_guard lk(mu);
        shutdownLive();
    }

    template <class Stream>
    bool send(Stream& stream, std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

    void stop() {
        if (stopping.exchange(true)) return;
        asio::post(ioc, [this] {
            boost::system::error_code ec;
            acceptor.close(ec);
        });
        cv.notify_all();
        if (acceptThread.joinable()) acceptThread.join();
        std::list<std::unique_ptr<Conn>> all;
        {
            std::lock_guard lk(mu);
            shutdownLive();
            all = std::move(conns);
        }
        cv.notify_all();
        for (auto& c : all) {
            if (c->thread.joinable()) c->thread.join();
        }
    }
};

Listener::Listener(std::string name, const TlsMaterial* tls, RawHandler handler, WsHooks hooks)
    : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
    impl_->handler = std::move(handler);
    impl_->hooks = std::move(hooks);
    if (tls) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
        ctx->use_certificate_chain(asio::buffer(tls->certPem + tls->caPem));
        ctx->use_private_key(asio::buffer(tls->keyPem), asio::ssl::context::pem);
        impl_->ssl = std::move(ctx);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->acceptNext();
    impl_->acceptThread = std::thread([this] { impl_->ioc.run(); });
}

Listener::~Listener() {
    stop();
}

int Listener::port() const {
    return impl_->port;
}
size_t Listener::connections() const {
    // Counts connections taken for service, before any TLS handshake; those turned away while the
    // listener is down appear in refused() instead.
    return impl_->accepted;
}
int Listener::maxConcurrent() const {
    return impl_->maxInFlight;
}
void Listener::stop() {
    impl_->stop();
}
void Listener::setDown(bool down) {
    impl_->setDown(down);
}
size_t Listener::refused() const {
    return impl_->refusedCount;
}

}  // namespace ostrevo::sandbox::detail
