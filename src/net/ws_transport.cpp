/*
 * Carries websocket connections over TLS with Boost.Beast and offers them through blocking calls.
 * One background thread runs the io_context; a blocking call posts its work there through onIo and
 * waits for the result, so it must not be made from that thread, where callbacks also run. A dial
 * goes from a TCP connection, direct or through a proxy's CONNECT, to the TLS handshake and then
 * the websocket upgrade. The resulting beastConn keeps its stream and closed flag to the io
 * thread, which is why these need no lock. Deadlines work by closing the socket, which makes the
 * pending operation fail, and a flag or the timer's expiry then turns that failure into "i/o
 * timeout".
 */
#include "net/ws_transport.h"

#include "base/log.h"
#include "base/os.h"
#include "base/task.h"
#include "net/trust_store.h"
#include "net/url.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// GCC with the sanitizers sees a false "maybe uninitialized" in Beast's parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

namespace ostrevo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Limits each stage of a dial by itself: the TCP connect, the proxy's CONNECT exchange, and TLS
// with the upgrade. At 45 seconds a dial through a proxy can thus take up to 135. Each stage reads
// the value when it starts, so a change does not touch a stage under way.
std::atomic<Duration> wsDialTimeout{std::chrono::seconds(45)};

// ---- The Beast connection ---------------------------------------------------

namespace {

// One io_context thread owns every websocket stream: each read and write runs there.
// A stop lets it end once the streams are closed, or shortly after; the next use
// after that starts it again.
asio::io_context& wsIo() {
    struct io {
        asio::io_context ctx{1};
        std::mutex mu;
        bool running = false;
        Task task;
    };
    // Allocated once and not deleted, so that sockets and timers destroyed late in the process
    // still find their io_context.
    static auto* s = new io;
    std::lock_guard lock(s->mu);
    // running is changed under the lock by both sides, so two callers cannot start two threads. A
    // context that has stopped returns from run() at once until restart() is called, hence the
    // order of the steps below.
    if (!s->running) {
        s->task = Task();  // joins the one that ended
        s->ctx.restart();
        s->running = true;
        s->task = Task("ws-io", [](std::stop_token st) {
            // Keeps run() from returning while no operation is pending. The posted handler may
            // refer to this local, because run() does not run out of work until that handler has
            // reset it.
            auto guard = asio::make_work_guard(s->ctx);
            std::stop_callback onStop(st, [&guard] {
                asio::post(s->ctx, [&guard] {
                    guard.reset();
                    // What is left then (a ping's timer, say) has a moment to end.
                    auto last = std::make_shared<asio::steady_timer>(
                        s->ctx, std::chrono::milliseconds(200));
                    last->async_wait([last](boost::system::error_code) { s->ctx.stop(); });
                });
            });
            // An exception from a handler leaves run() but does not stop the context: calling it
            // again goes on with the remaining handlers, so one failing callback does not end the
            // other connections. A normal return ends the loop.
            for (;;) {
                try {
                    s->ctx.run();
                    break;
                } catch (const std::exception& e) {
                    logf("WS: io error: {}", e.what());
                }
            }
            std::lock_guard ended(s->mu);
            s->running = false;
        });
    }
    return s->ctx;
}

// Runs start(done) on the io thread and waits until done(value) is called.
template <typename T, typename Start>
T onIo(Start start) {
    // The promise is shared because the callback may be copied into several handlers and outlive
    // this frame.
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::post(wsIo(), [start = std::move(start), p]() mutable {
        // A promise takes one value, and a second set_value would throw on the io thread. Only the
        // first call of done counts.
        auto fired = std::make_shared<std::atomic<bool>>(false);
        start([p, fired](T v) {
            if (!fired->exchange(true)) p->set_value(std::move(v));
        });
    });
    // Blocks without a limit of its own, so start must see to it that done is called on each of
    // its paths. On the io thread this would wait for work which that same thread has yet to run.
    return f.get();
}

Error ecError(const boost::system::error_code& ec) {
    return Error(ec.message());
}

// Turns a point on the wall clock into a wait for a steady timer. A deadline already past gives
// zero, so the timer fires at once.
asio::steady_timer::duration untilDeadline(Time t) {
    auto left = t - ostrevo::timeNow();
    if (left < Duration::zero()) left = Duration::zero();
    return std::chrono::duration_cast<asio::steady_timer::duration>(left);
}

// host:port; IPv6 hosts in brackets.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
    // "[::1]:443" gives host "::1" and port "443". Without the closing bracket, or without a colon
    // right after it, the address is refused.
    if (address.starts_with("[")) {
        auto close = address.find(']');
        if (close == std::string::npos) return false;
        host = address.substr(1, close - 1);
        if (close + 1 >= address.size() || address[close + 1] != ':') return false;
        port = address.substr(close + 2);
    } else {
        // "router:8443" splits at its last colon. No colon, or nothing after it as in "router:",
        // makes the result false; host may have been written even then.
        auto colon = address.rfind(':');
        if (colon == std::string::npos) return false;
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    return !port.empty();
}

std::string base64(const std::string& in) {
    // Every three bytes begun take four characters: 5 bytes need 4 * ((5 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

}  // namespace

// A TCP connection not yet wrapped in TLS. Its socket is bound to the shared io_context, so
// creating one also starts the io thread if it is not running.
struct NetConn {
    tcp::socket sock{wsIo()};
};

namespace {

// Connects sock to address within the dial limit; runs on the io thread.
void asyncConnect(const std::shared_ptr<NetConn>& nc, const std::string& address,
                  std::function<void(Error)> done) {
    // Resolving and connecting share one timer. The handlers hold nc, the resolver and the timer
    // by shared pointer, which keeps them alive until the last handler has run.
    std::string host, port;
    if (!splitHostPort(address, host, port)) {
        done(errorf("dial tcp {}: missing port in address", address));
        return;
    }
    auto resolver = std::make_shared<tcp::resolver>(wsIo());
    auto timer = std::make_shared<asio::steady_timer>(wsIo(), wsDialTimeout.load());
    auto timedOut = std::make_shared<bool>(false);
    timer->async_wait([resolver, nc, timedOut](boost::system::error_code ec) {
        // A cancelled wait arrives here with an error code, which means the connect ended first.
        if (ec) return;
        *timedOut = true;
        // Either phase may be under way: cancelling the resolver ends the lookup, closing the
        // socket ends the connect. The flag is set before both, so their handlers see it.
        resolver->cancel();
        boost::system::error_code ignored;
        nc->sock.close(ignored);
    });
    resolver->async_resolve(
        host, port,
        [nc, resolver, timer, timedOut, address, host, done](boost::system::error_code ec,
                                                             tcp::resolver::results_type results) {
            if (ec) {
                timer->cancel();
                Error err =
                    errorf("dial tcp {}: {}", address, *timedOut ? "i/o timeout" : ec.message());
                // The cause lets callers tell an unknown name from other failures. It is withheld
                // after a time-out, when the code only reflects the cancellation.
                if (!*timedOut && (ec == asio::error::host_not_found ||
                                   ec == asio::error::host_not_found_try_again))
                    err = err.withCause(Cause::NameNotFound, host);
                done(err);
                return;
            }
            // Tries the resolved endpoints one after another until one accepts; the error handed
            // on is the last attempt's.
            asio::async_connect(nc->sock, results,
                                [nc, timer, timedOut, address, done](boost::system::error_code cec,
                                                                     const tcp::endpoint&) {
                                    timer->cancel();
                                    if (cec) {
                                        Error err =
                                            errorf("dial tcp {}: {}", address,
                                                   *timedOut ? "i/o timeout" : cec.message());
                                        if (!*timedOut && cec == asio::error::connection_refused)
                                            err = err.withCause(Cause::ConnectionRefused, address);
                                        done(err);
                                        return;
                                    }
                                    boost::system::error_code ignored;
                                    // Small frames go out at once instead of waiting to be joined
                                    // with later data. A failure to set this does not fail the
                                    // dial.
                                    nc->sock.set_option(tcp::no_delay(true), ignored);
                                    done({});
                                });
        });
}

// The proxy's host:port, the scheme's port when it names none.
std::string proxyHostPort(const URLParts& u) {
    std::string host, port;
    // A host that already names its port is used as it stands; otherwise "proxy" becomes
    // "proxy:80" for an http URL and "proxy:443" for https.
    if (splitHostPort(u.host, host, port)) return u.host;
    return u.host + (u.scheme == "https" ? ":443" : ":80");
}

}  // namespace

// Blocks until the connect has succeeded, failed or timed out, and hands out a connection only on
// success.
Result<NetConnPtr> wsTCPDial(const std::string& address) {
    auto nc = std::make_shared<NetConn>();
    Error err = onIo<Error>([nc, address](std::function<void(Error)> done) {
        asyncConnect(nc, address, std::move(done));
    });
    if (err) return {nullptr, err};
    return {nc, {}};
}

// Connects to the proxy and asks it with CONNECT for a tunnel to address. After a 200 answer the
// socket carries the tunnel's bytes, so the caller goes on with it just as with one from
// wsTCPDial.
Result<NetConnPtr> wsProxyDial(const std::string& proxy, const std::string& address) {
    auto [p, perr] = parseURL(proxy);
    if (perr) return {nullptr, errorf("wss: bad proxy URL: {}", perr)};
    std::string hostPort = proxyHostPort(p);
    auto nc = std::make_shared<NetConn>();
    if (Error err = onIo<Error>([nc, hostPort](std::function<void(Error)> done) {
            asyncConnect(nc, hostPort, std::move(done));
        }))
        return {nullptr, errorf("wss: error connecting to proxy {}: {}", hostPort, err)};
    std::string req = "CONNECT " + address + " HTTP/1.1\r\nHost: " + address + "\r\n";
    // parseURL has already decoded user and password, so the plain "user:password" is what gets
    // encoded. A URL without a user sends no such header.
    if (p.user) req += "Proxy-Authorization: Basic " + base64(*p.user + ":" + p.password) + "\r\n";
    req += "\r\n";
    // Everything the asynchronous calls refer to, kept in one shared object, since asio and Beast
    // do not copy the request text, the buffer or the parser. It is created after the connect, so
    // its timer starts afresh.
    struct exchange {
        std::string req;
        beast::flat_buffer buf;
        http::response_parser<http::empty_body> parser;
        asio::steady_timer timer{wsIo(), wsDialTimeout.load()};
        bool timedOut = false;  // the timer closed the socket: that is why the call failed
        Error failed(const boost::system::error_code& ec) const {
            return timedOut ? Error("i/o timeout") : ecError(ec);
        }
    };
    auto x = std::make_shared<exchange>();
    x->req = std::move(req);
    // A CONNECT answer has no body; without skip the parser would wait for the end of stream.
    x->parser.skip(true);
    Error err = onIo<Error>([nc, x](std::function<void(Error)> done) {
        x->timer.async_wait([nc, x](boost::system::error_code ec) {
            if (ec) return;
            x->timedOut = true;
            boost::system::error_code ignored;
            nc->sock.close(ignored);
        });
        // The header read starts only from the write's handler, so the answer is awaited once the
        // whole request is out. Each of the three endings cancels the timer, which would otherwise
        // close the socket later.
        asio::async_write(
            nc->sock, asio::buffer(x->req), [nc, x, done](boost::system::error_code ec, size_t) {
                if (ec) {
                    x->timer.cancel();
                    done(x->failed(ec));
                    return;
                }
                http::async_read_header(nc->sock, x->buf, x->parser,
                                        [x, done](boost::system::error_code rec, size_t) {
                                            x->timer.cancel();
                                            done(rec ? x->failed(rec) : Error());
                                        });
            });
    });
    // Sockets are touched on the io thread, so the close is posted. The handler holds nc, and the
    // caller may return without waiting for it.
    auto closeConn = [nc] {
        asio::post(wsIo(), [nc] {
            boost::system::error_code ignored;
            nc->sock.close(ignored);
        });
    };
    if (err) {
        closeConn();
        return {nullptr, err};
    }
    // A refusal such as 407 ends here with the proxy's reason phrase as the error. The text is
    // copied out of the parser first.
    if (x->parser.get().result_int() != 200) {
        std::string reason(x->parser.get().reason());
        closeConn();
        return {nullptr, Error(reason)};
    }
    return {nc, {}};
}

namespace {

using wsStream = websocket::stream<ssl::stream<tcp::socket>>;

// A timer on the io thread. Each arming has its number, so that a wait that had
// already expired when the timer was armed again or cancelled does not run.
class ioTimer : public WSTimer, public std::enable_shared_from_this<ioTimer> {
  public:
    void Arm(Duration d, std::function<void()> fn) override {
        // The handlers hold the timer itself, so it lives until its last wait is over, even when
        // the caller has dropped it. This needs an object owned by a shared_ptr, as NewTimer makes
        // it.
        auto self = shared_from_this();
        asio::dispatch(wsIo(), [self, d, fn = std::move(fn)]() mutable {
            // Numbered on the io thread, where the expiry is judged too, so the counter needs no
            // lock. Setting the new expiry cancels a wait still pending.
            unsigned arming = ++self->armings_;
            self->timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(d));
            self->timer_.async_wait(
                [self, arming, fn = std::move(fn)](boost::system::error_code ec) {
                    // An expired wait whose handler is already queued can no longer be cancelled
                    // and arrives without an error. If arming 1 is queued while Cancel raises the
                    // counter to 2, the numbers differ and fn is not run.
                    if (ec || arming != self->armings_) return;
                    fn();
                });
        });
    }
    // From the io thread this takes effect at once. From another thread it is only queued, so fn
    // may still run around the time Cancel returns.
    void Cancel() override {
        auto self = shared_from_this();
        asio::dispatch(wsIo(), [self] {
            ++self->armings_;
            self->timer_.cancel();
        });
    }

  private:
    asio::steady_timer timer_{wsIo()};
    unsigned armings_ = 0;  // io thread only
};

// The connection: all stream access on the io thread; the blocking operations
// of WSConnection post there and wait.
class beastConn : public WSConnection, public std::enable_shared_from_this<beastConn> {
  public:
    beastConn(tcp::socket sock, ssl::context& ctx)
        : ws_(std::move(sock), ctx), readTimer_(wsIo()) {}

    wsStream& stream() { return ws_; }

    // Installs the frame callback; on the io thread.
    void installControl() {
        // A strong pointer would form a ring, the connection owning the stream, the stream its
        // callback and the callback the connection, and none of them would be freed.
        std::weak_ptr<beastConn> weak = shared_from_this();
        ws_.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
            // Beast answers pings and close frames by itself during a read, so only pongs are
            // passed on. They are noticed only while a read is in progress.
            if (kind != websocket::frame_type::pong) return;
            auto self = weak.lock();
            if (!self) return;
            std::function<void(const std::string&)> h;
            {
                std::lock_guard lock(self->pongMu_);
                // The handler is copied and then called without the lock, so it may set another
                // handler itself. It runs on the io thread and must not use this class's blocking
                // calls, SetReadDeadline among them.
                h = self->pongHandler_;
            }
            if (h) h(std::string(payload));
        });
    }

    // At once on the io thread, so that a write started there next finds it closed.
    Error Close() override {
        auto self = shared_from_this();
        // Called from another thread, this returns before the socket is closed. Operations still
        // pending then end with an error through their own handlers.
        asio::dispatch(wsIo(), [self] { self->closeNow(); });
        return {};
    }

    // Waits for the first piece of the next message and returns a reader that fetches the rest.
    // The previous message must have been read to its end, since async_read_some simply continues
    // where the stream stands. Reads must not overlap, because they share chunk_ and Beast allows
    // one at a time.
    Result<Next> NextReader() override {
        auto self = shared_from_this();
        auto r = onIo<Result<Next>>([self](std::function<void(Result<Next>)> done) {
            if (self->closed_) {
                done({{}, Error("use of closed network connection")});
                return;
            }
            self->chunk_.resize(chunkSize);
            self->ws_.async_read_some(
                asio::buffer(self->chunk_), [self, done](boost::system::error_code ec, size_t n) {
                    if (ec) {
                        done({{}, self->readError(ec)});
                        return;
                    }
                    Next next;
                    // The message type is known only once a piece has arrived, so it is asked for
                    // after the read.
                    next.type = self->ws_.got_binary() ? BinaryMessage : TextMessage;
                    auto rd = std::make_shared<reader>(self);
                    // The piece is copied because the next read overwrites chunk_.
                    rd->pending.assign(self->chunk_.data(), n);
                    rd->done = self->ws_.is_message_done();
                    next.reader = rd;
                    done({next, {}});
                });
        });
        return r;
    }

    void SetPongHandler(std::function<void(const std::string&)> h) override {
        std::lock_guard lock(pongMu_);
        pongHandler_ = std::move(h);
    }

    // Replaces the earlier deadline; a zero time only removes it. Once it passes, the connection
    // is closed for good, so a later deadline cannot revive it. The call returns when the change
    // is in force.
    void SetReadDeadline(Time t) override {
        auto self = shared_from_this();
        onIo<int>([self, t](std::function<void(int)> done) {
            self->readTimer_.cancel();
            if (t != Time{} && !self->closed_) {
                self->readTimer_.expires_after(untilDeadline(t));
                self->readTimer_.async_wait([self](boost::system::error_code ec) {
                    if (ec) return;
                    // Set before the close, because the read which the close aborts asks readError
                    // for the reason.
                    self->readTimedOut_ = true;
                    self->closeNow();
                });
            }
            done(0);
        });
    }

    // Sets the largest size of one incoming message; a read that meets a longer one fails.
    void SetReadLimit(std::uint64_t bytes) override {
        auto self = shared_from_this();
        onIo<int>([self, bytes](std::function<void(int)> done) {
            self->ws_.read_message_max(bytes);
            done(0);
        });
    }

    Error WriteControl(int type, const std::string& payload, Time deadline) override {
        // Held until the frame is written, so a second caller waits here. deadline is a point in
        // time, so that waiting counts against it.
        std::lock_guard lock(controlMu_);
        auto self = shared_from_this();
        return onIo<Error>([self, type, payload, deadline](std::function<void(Error)> done) {
            self->startControl(type, payload, deadline, std::move(done));
        });
    }

    void WriteControlAsync(int type, const std::string& payload, Duration timeout,
                           std::function<void(Error)> done) override {
        // Does not take controlMu_, which could block the io thread; keeping its frames apart is
        // left to the caller. done runs on the io thread.
        auto self = shared_from_this();
        asio::dispatch(wsIo(), [self, type, payload, timeout, done = std::move(done)]() mutable {
            // The timeout counts from when the io thread takes up the request. Zero therefore
            // means a deadline of now, not the absence of one.
            self->startControl(type, payload, ostrevo::timeNow() + timeout, std::move(done));
        });
    }

    WSTimerPtr NewTimer() override { return std::make_shared<ioTimer>(); }

    Error WriteMessage(int type, const std::string& payload) override {
        auto self = shared_from_this();
        // asio::buffer only points at the text, so the write's handler holds this copy until the
        // write is over.
        auto data = std::make_shared<std::string>(payload);
        // There is no deadline and no lock here. Callers must send one message at a time, as Beast
        // requires, and a write stuck on a silent peer ends when something closes the connection.
        return onIo<Error>([self, type, data](std::function<void(Error)> done) {
            if (self->closed_) {
                done(Error("use of closed network connection"));
                return;
            }
            // The setting holds for the messages that follow, so it is renewed for each one. Any
            // type other than BinaryMessage goes out as text.
            self->ws_.binary(type == BinaryMessage);
            self->ws_.async_write(asio::buffer(*data),
                                  [data, done](boost::system::error_code ec, size_t) {
                                      done(ec ? ecError(ec) : Error());
                                  });
        });
    }

  private:
    static constexpr size_t chunkSize = 65536;

    // Hands out one message in pieces of the caller's size. With 10 bytes pending and n = 4, Read
    // returns 4, 4 and 2 bytes, and then ioEOF if that piece was the last. It holds the
    // connection, which may otherwise be released first.
    struct reader : Reader {
        explicit reader(std::shared_ptr<beastConn> c) : conn(std::move(c)) {}
        std::shared_ptr<beastConn> conn;
        std::string pending;
        size_t pos = 0;
        bool done = false;

        Result<size_t> Read(char* buf, size_t n) override {
            if (pos >= pending.size()) {
                if (done) return {0, ioEOF};
                auto more = conn->readMore();
                if (more.err) return {0, more.err};
                pending = std::move(more.value.first);
                pos = 0;
                done = more.value.second;
                // An empty piece is possible. At the end of the message it means ioEOF; before
                // that, the caller gets 0 bytes without an error and has to call again.
                if (pending.empty()) return done ? Result<size_t>{0, ioEOF} : Result<size_t>{0, {}};
            }
            size_t k = std::min(n, pending.size() - pos);
            std::memcpy(buf, pending.data() + pos, k);
            pos += k;
            return {k, {}};
        }
    };

    // The next part of the current message and whether it is complete.
    Result<std::pair<std::string, bool>> readMore() {
        auto self = shared_from_this();
        using R = Result<std::pair<std::string, bool>>;
        return onIo<R>([self](std::function<void(R)> done) {
            // The connection may have been closed between two pieces. A close by the read deadline
            // is still reported as the time-out it was.
            if (self->closed_) {
                done({{},
                      self->readTimedOut_ ? Error("i/o timeout")
                                          : Error("use of closed network connection")});
                return;
            }
            self->chunk_.resize(chunkSize);
            self->ws_.async_read_some(
                asio::buffer(self->chunk_), [self, done](boost::system::error_code ec, size_t n) {
                    if (ec) {
                        done({{}, self->readError(ec)});
                        return;
                    }
                    // Completeness is asked for in the read's own handler, before another read can
                    // change it. A message of 150000 bytes takes at least three pieces of up to
                    // 65536.
                    done({{std::string(self->chunk_.data(), n), self->ws_.is_message_done()}, {}});
                });
        });
    }

    // Writes a control frame; on the io thread.
    void startControl(int type, const std::string& payload, Time deadline,
                      std::function<void(Error)> done) {
        if (closed_) {
            done(Error("use of closed network connection"));
            return;
        }
        // Armed before the write, so that it also covers time spent queued behind a data message.
        auto timer = deadlineTimer(deadline);
        auto self = shared_from_this();
        auto finish = [self, timer, done](boost::system::error_code ec) {
            // The deadline ends the write by closing the socket, which Beast reports as an
            // ordinary error. Comparing the expiry with the present time tells the two apart.
            bool late = timer && timer->expiry() <= asio::steady_timer::clock_type::now();
            // Cancelled after a success too, or the timer would later close a healthy connection.
            if (timer) timer->cancel();
            if (!ec) {
                done({});
            } else {
                done(late ? Error("i/o timeout") : ecError(ec));
            }
        };
        if (type == PingMessage) {
            // The protocol allows a control frame 125 bytes of payload, and ping_data holds no
            // more, so the rest is cut off.
            ws_.async_ping(websocket::ping_data(payload.substr(0, 125).c_str()), finish);
        } else if (type == PongMessage) {
            ws_.async_pong(websocket::ping_data(payload.substr(0, 125).c_str()), finish);
        } else if (type == CloseMessage) {
            websocket::close_reason reason;
            // The payload starts with the code, high byte first: 0x03 0xE8 gives 3 * 256 + 232 =
            // 1000. Those two bytes leave 123 of the 125 for the reason. A shorter payload sends a
            // close frame without a code.
            if (payload.size() >= 2) {
                reason.code =
                    static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                               static_cast<unsigned char>(payload[1]));
                reason.reason = payload.substr(2, 123);
            }
            // Beast completes this after the peer's own close frame has come, so the deadline
            // covers that wait as well.
            ws_.async_close(reason, finish);
        } else {
            if (timer) timer->cancel();
            done(errorf("websocket: bad control message type {}", type));
        }
    }

    Error readError(const boost::system::error_code& ec) {
        // Comes first, because after a close by the deadline ec only tells of the aborted
        // operation.
        if (readTimedOut_) return Error("i/o timeout");
        if (ec == websocket::error::closed) {
            auto r = ws_.reason();
            return errorf("websocket: close {} {}", static_cast<int>(r.code), r.reason.c_str());
        }
        return ecError(ec);
    }

    // A timer that breaks the connection at deadline; none for a zero deadline.
    std::shared_ptr<asio::steady_timer> deadlineTimer(Time deadline) {
        if (deadline == Time{}) return nullptr;
        auto timer = std::make_shared<asio::steady_timer>(wsIo(), untilDeadline(deadline));
        // A weak pointer, so a pending deadline does not keep a dropped connection alive. The
        // caller has to hold the returned timer, since destroying it cancels the wait.
        std::weak_ptr<beastConn> weak = shared_from_this();
        timer->async_wait([weak](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->closeNow();
        });
        return timer;
    }

    // The one place where the socket is closed; runs on the io thread. It ends TCP directly,
    // without a websocket close frame, and further calls do nothing. closed_ is set first, so
    // operations started afterwards are turned away.
    void closeNow() {
        if (closed_) return;
        closed_ = true;
        readTimer_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close(ignored);
    }

    wsStream ws_;
    asio::steady_timer readTimer_;
    // The receive buffer of the read in progress, shared by NextReader and readMore. It must stay
    // in place until the read's handler has run.
    std::string chunk_;
    bool closed_ = false;
    // Stays set once the read deadline has closed the connection, so later failed reads give the
    // same reason.
    bool readTimedOut_ = false;
    std::mutex controlMu_;  // one control frame at a time
    // Guards pongHandler_, which any thread may set while the io thread copies it.
    std::mutex pongMu_;
    std::function<void(const std::string&)> pongHandler_;
};

// Whether the handshake failed on an answer the router gave. Beast presets the
// response to 500 before it sends the upgrade and fills it only once an answer
// has been read, which it then judges with its own websocket codes; every other
// failure (time-out, reset, garbage) means no answer came.
bool upgradeAnswered(const boost::system::error_code& ec) {
    // Any code of Beast's websocket category counts; upgrade_declined serves only to name that
    // category. A connection reset belongs to the system's category and gives false.
    return ec.category() ==
           websocket::make_error_code(websocket::error::upgrade_declined).category();
}

// Whether the TLS handshake failed on the peer's certificate.
bool untrustedPeer(const boost::system::error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
               SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// A wss URL's parts: what to dial, the name to verify and the request target.
struct wssTarget {
    std::string hostPort;  // "host:port", the port 443 when the URL names none
    std::string host;
    std::string target;
};

Result<wssTarget> parseWSSURL(const std::string& url) {
    if (!url.starts_with("wss://")) return {{}, errorf("malformed ws or wss URL")};
    std::string rest = url.substr(6);
    auto slash = rest.find('/');
    wssTarget t;
    t.hostPort = rest.substr(0, slash);
    t.target = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string port;
    if (!splitHostPort(t.hostPort, t.host, port)) {
        t.host = t.hostPort;
        t.hostPort += ":443";
    }
    return {std::move(t), {}};
}

// The system store, or the one SSL_CERT_FILE / SSL_CERT_DIR names: the process's
// shared copy, so a reconnection does not read the bundle again.
std::shared_ptr<ssl::context> verifyingContext() {
    // A new context has no roots of its own. If no shared store can be had, verification stays on
    // and the handshake fails for lack of a trusted issuer.
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (X509_STORE* store = sharedTrustStore())
        SSL_CTX_set_cert_store(ctx->native_handle(), store);  // takes the reference
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

// The name (or address) the router's certificate must carry, and the name it is asked for.
void expectPeerName(beastConn& conn, const std::string& host) {
    SSL* native = conn.stream().next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    boost::system::error_code ipec;
    asio::ip::make_address(host, ipec);
    // An error means host is not an IP address but a name. Only a name is sent along in the TLS
    // greeting, which has no place for addresses, and wildcards such as "r*.example" are not
    // accepted for it.
    if (ipec) {
        SSL_set_tlsext_host_name(native, host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    }
}

// The router's answer to a declined upgrade.
ResponsePtr upgradeAnswer(const websocket::response_type& res) {
    auto resp = std::make_shared<Response>();
    resp->StatusCode = static_cast<int>(res.result_int());
    std::string reason(res.reason());
    // The phrase may be empty in an answer; the standard one for the code steps in, so a bare 403
    // reads "403 Forbidden".
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    resp->Status = fmt::format("{} {}", resp->StatusCode, reason);
    for (const auto& f : res)
        resp->Header.Add(std::string(f.name_string()), std::string(f.value()));
    resp->Body = res.body();
    return resp;
}

class beastDialer : public WSDialer {
  public:
    explicit beastDialer(WSDialFunc dial) : dial_(std::move(dial)) {}

    // Runs the stages in order and stops at the first failure. The response is given only together
    // with an error, when the router answered the upgrade but declined it. Blocks, so it must not
    // be called on the io thread.
    WSDialResult Dial(const std::string& url, const Headers& headers) override {
        auto [to, uerr] = parseWSSURL(url);
        if (uerr) return {nullptr, nullptr, uerr};
        auto [nc, derr] = dial_(to.hostPort);
        if (derr) return {nullptr, nullptr, derr};
        auto ctx = verifyingContext();
        // Takes the socket out of nc, so from here on closing the connection is up to conn.
        auto conn = std::make_shared<beastConn>(std::move(nc->sock), *ctx);
        outcome out =
            onIo<outcome>([conn, ctx, target = to, headers](std::function<void(outcome)> done) {
                expectPeerName(*conn, target.host);
                // The timer starts here, on the io thread, so time spent in dial_ does not count
                // against TLS and the upgrade.
                handshake(conn, ctx, target, headers, dialTimer(conn), std::move(done));
            });
        if (out.err) {
            (void)conn->Close();
            return {nullptr, out.resp, out.err};
        }
        return {conn, nullptr, {}};
    }

  private:
    // What the handshake hands back through onIo: no error means the connection is ready, and resp
    // is set only when an answer was read.
    struct outcome {
        Error err;
        ResponsePtr resp;
    };

    // Closes the connection once the dial's time is up; its flag tells a failure
    // caused by that from others.
    struct timer {
        std::shared_ptr<asio::steady_timer> t;
        std::shared_ptr<bool> timedOut;
    };
    static timer dialTimer(const std::shared_ptr<beastConn>& conn) {
        timer tm{std::make_shared<asio::steady_timer>(wsIo(), wsDialTimeout.load()),
                 std::make_shared<bool>(false)};
        // The wait does not keep the connection alive. Close is dispatched, so on the io thread it
        // takes effect immediately.
        std::weak_ptr<beastConn> weak = conn;
        tm.t->async_wait([weak, timedOut = tm.timedOut](boost::system::error_code ec) {
            if (ec) return;
            *timedOut = true;
            if (auto c = weak.lock()) (void)c->Close();
        });
        return tm;
    }

    // TLS first, then the upgrade; on the io thread.
    static void handshake(const std::shared_ptr<beastConn>& conn,
                          const std::shared_ptr<ssl::context>& ctx, const wssTarget& to,
                          const Headers& headers, timer tm, std::function<void(outcome)> done) {
        // The handler holds conn and ctx, so both outlive the handshake. After a success the timer
        // is left running, which puts TLS and the upgrade under one limit.
        conn->stream().next_layer().async_handshake(
            ssl::stream_base::client,
            [conn, ctx, to, headers, tm, done](boost::system::error_code ec) {
                if (ec) {
                    tm.t->cancel();
                    Error err = errorf("tls: {}", *tm.timedOut ? "i/o timeout" : ec.message());
                    // The cause marks a certificate that failed verification, as opposed to a
                    // broken connection. It is not looked for after a time-out.
                    if (!*tm.timedOut && untrustedPeer(ec))
                        err = err.withCause(Cause::TLSTrust, to.hostPort);
                    done({err, nullptr});
                    return;
                }
                upgrade(conn, ctx, to, headers, tm, done);
            });
    }

    static void upgrade(const std::shared_ptr<beastConn>& conn,
                        const std::shared_ptr<ssl::context>& ctx, const wssTarget& to,
                        const Headers& headers, timer tm, std::function<void(outcome)> done) {
        auto& ws = conn->stream();
        ws.write_buffer_bytes(wsDialerBufferSize);
        // Each message leaves as a single frame instead of being split to the size of the write
        // buffer.
        ws.auto_fragment(false);
        ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            // set replaces a field of the same name, so a header given here wins over one Beast
            // has put in before, and of two with the same name the later stays.
            for (const auto& [k, v] : headers.All()) req.set(k, v);
        }));
        // Beast writes the answer into this object while the handshake runs, so the handler shares
        // its ownership.
        auto res = std::make_shared<websocket::response_type>();
        ws.async_handshake(*res, to.hostPort, to.target,
                           [conn, ctx, res, tm, done](boost::system::error_code hec) {
                               // First of all, or the dial's timer would later close a connection
                               // already in use.
                               tm.t->cancel();
                               if (!hec) {
                                   // Installed before done releases the dialing thread, so no read
                                   // can start without the pong callback.
                                   conn->installControl();
                                   done({{}, nullptr});
                                   return;
                               }
                               ResponsePtr resp =
                                   upgradeAnswered(hec) ? upgradeAnswer(*res) : nullptr;
                               (void)conn->Close();
                               done({Error(*tm.timedOut ? "i/o timeout" : hec.message()), resp});
                           });
    }

    WSDialFunc dial_;
};

}  // namespace

// A variable rather than a function, so another dialer can be put in its place. It has no lock, so
// a replacement must happen before other threads call it. The dial function decides how the TCP
// connection is made, for example with wsTCPDial or wsProxyDial.
std::function<WSDialerPtr(WSDialFunc)> createWSDialer = [](WSDialFunc dial) -> WSDialerPtr {
    return std::make_shared<beastDialer>(std::move(dial));
};

}  // namespace ostrevo::net
