// The local HTTP server: one reactor thread accepts connections and reads request
// heads asynchronously under a head deadline; a complete head gets a worker thread
// (from a pool of them that sleep between requests and end when idle for a few
// seconds) that reads its body synchronously under the request's read limit, runs
// the handler and hands a kept-alive connection back for its next head. So a slow,
// idle or half-open caller holds a descriptor but no thread and no slot. Beast
// parses; the answers are written here, streamed as handlers produce them.
#include "net/local_server.h"

#include "base/log.h"
#include "base/os.h"
#include "base/task.h"
#include "base/verbs.h"
#include "net/handles.h"
#include "net/url.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace ostrevo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

namespace {

// Waits until the socket is ready for the given events or the deadline passes,
// in one wait: stopping the server shuts the socket down, which ends it.
bool waitReady(tcp::socket& s, bool forWrite, steady::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0) return false;
        int ms =
            static_cast<int>(std::min<long long>(left.count(), std::numeric_limits<int>::max()));
        int rc = osWaitSocket(static_cast<std::uintptr_t>(s.native_handle()), forWrite, ms);
        if (rc != 0) return true;  // ready, or a failure that the next call reports
    }
}

// A synchronous read stream whose reads fail with a timeout once the deadline
// has passed: Beast's parser reads a request body through it.
class DeadlineStream {
  public:
    DeadlineStream(tcp::socket& s, steady::time_point deadline) : s_(s), deadline_(deadline) {}

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        for (;;) {
            size_t n = s_.read_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!waitReady(s_, false, deadline_)) {
                ec = beast::error::timeout;
                return 0;
            }
        }
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

  private:
    tcp::socket& s_;
    steady::time_point deadline_;
};

// Writes all of data before the deadline; false when the caller went away or is too slow.
bool writeAll(tcp::socket& s, std::string_view data, steady::time_point deadline) {
    while (!data.empty()) {
        boost::system::error_code ec;
        size_t n = s.write_some(asio::buffer(data.data(), data.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (!waitReady(s, true, deadline)) return false;
            continue;
        }
        if (ec) return false;
        data.remove_prefix(n);
    }
    return true;
}

bool isHopHeader(std::string_view name) {
    static const char* const names[] = {"Connection", "Keep-Alive", "Transfer-Encoding",
                                        "Te",         "Trailer",    "Upgrade"};
    for (const char* n : names)
        if (boost::beast::iequals(name, n)) return true;
    return false;
}

// A request body that keeps its first `keep` bytes and drops the rest as it
// arrives, so that a body larger than its handler takes is never held.
struct CappedBody {
    struct value_type {
        std::string text;
        size_t keep = std::numeric_limits<size_t>::max();
    };
    static std::uint64_t size(const value_type& v) { return v.text.size(); }

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            if (length)
                body_.text.reserve(
                    static_cast<size_t>(std::min<std::uint64_t>(*length, body_.keep)));
            ec = {};
        }
        template <class ConstBufferSequence>
        size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            for (auto b : beast::buffers_range_ref(buffers)) {
                size_t take = std::min(b.size(), body_.keep - body_.text.size());
                body_.text.append(static_cast<const char*>(b.data()), take);
            }
            return beast::buffer_bytes(buffers);
        }
        void finish(beast::error_code& ec) { ec = {}; }

      private:
        value_type& body_;
    };
};

class ServerImpl;

// One answer on one connection.
class ConnWriter : public ResponseWriter {
  public:
    // trailers: the caller speaks HTTP/1.1, where chunked bodies (and so trailers) exist.
    ConnWriter(tcp::socket& s, const LocalServerLimits& limits, bool headRequest, bool keepAlive,
               bool trailers = false)
        : s_(s),
          limits_(limits),
          headRequest_(headRequest),
          keepAlive_(keepAlive),
          trailersAllowed_(trailers) {}

    Headers& Header() override { return header_; }
    void WriteHeader(int status) override {
        std::lock_guard lock(mu_);
        if (!headSent_ && status_ == 0) status_ = status;
    }
    Error Write(std::string_view data) override {
        std::lock_guard lock(mu_);
        if (broken_) return Error("the caller is gone");
        if (status_ == 0) status_ = 200;
        written_ += data.size();
        if (headRequest_ || !bodyAllowed()) return {};
        pending_.append(data);
        if (pending_.size() >= 65536) return sendLocked(false);
        return {};
    }
    Error Flush() override {
        std::lock_guard lock(mu_);
        if (broken_) return Error("the caller is gone");
        if (status_ == 0) status_ = 200;
        return sendLocked(false);
    }
    bool HeadSent() override {
        std::lock_guard lock(mu_);
        return headSent_;
    }
    void Abort() override {
        std::lock_guard lock(mu_);
        aborted_ = true;
    }
    void DeclareTrailer(std::string_view name) override {
        std::lock_guard lock(mu_);
        if (!trailersAllowed_ || headSent_ || !validFieldName(name) || declaredTrailer(name))
            return;
        trailerNames_.emplace_back(name);
    }
    void SetTrailer(std::string_view name, std::string_view value) override {
        std::lock_guard lock(mu_);
        if (declaredTrailer(name)) trailer_.Set(std::string(name), std::string(value));
    }

    // Ends the answer; true when the connection can carry another request.
    bool finish() {
        std::lock_guard lock(mu_);
        if (status_ == 0) status_ = 200;
        if (broken_ || aborted_) return false;
        if (sendLocked(true)) return false;
        if (chunked_ && !writeAll(s_, lastChunk(), deadline())) return false;
        // A body shorter than announced leaves the caller waiting for the rest.
        if (declared_ && !headRequest_ && bodyAllowed() && bodySent_ != *declared_) return false;
        return keepAlive_;
    }

  private:
    bool bodyAllowed() const { return status_ >= 200 && status_ != 204 && status_ != 304; }
    static bool validFieldName(std::string_view name) {
        return !name.empty() && name.find_first_of("\r\n: ") == std::string_view::npos;
    }
    static bool safeField(std::string_view name, std::string_view value) {
        return name.find_first_of("\r\n:") == std::string_view::npos &&
               value.find_first_of("\r\n") == std::string_view::npos;
    }
    bool declaredTrailer(std::string_view name) const {
        return std::any_of(trailerNames_.begin(), trailerNames_.end(),
                           [&](const std::string& n) { return boost::beast::iequals(n, name); });
    }
    // The end of a chunked body, with the trailer fields that were set.
    std::string lastChunk() const {
        std::string out = "0\r\n";
        for (auto& [k, v] : trailer_.All())
            if (safeField(k, v)) out += fmt::format("{}: {}\r\n", k, v);
        return out + "\r\n";
    }
    steady::time_point deadline() const { return steady::now() + limits_.writeTimeout; }

    // Sends the head (once) and what is pending; at the end a body length is known.
    Error sendLocked(bool final) {
        std::string out;
        if (!headSent_) {
            std::string reason = statusText(status_);
            out = fmt::format("HTTP/1.1 {} {}\r\n", status_, reason);
            std::optional<uint64_t> length;
            std::string cl = header_.Get("Content-Length");
            if (!cl.empty()) {
                uint64_t v = 0;
                auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
                if (ec == std::errc() && p == cl.data() + cl.size()) length = v;
            }
            for (auto& [k, v] : header_.All()) {
                if (isHopHeader(k) || boost::beast::iequals(k, "Content-Length")) continue;
                if (!safeField(k, v)) continue;
                out += fmt::format("{}: {}\r\n", k, v);
            }
            // Trailers need a chunked body; a body-less answer drops them.
            const bool trailers = !trailerNames_.empty() && bodyAllowed() && !headRequest_;
            if (!bodyAllowed()) {
                // No body and no length for these.
            } else if (trailers) {
                std::string names;
                for (auto& n : trailerNames_) names += (names.empty() ? "" : ", ") + n;
                out += fmt::format("Trailer: {}\r\nTransfer-Encoding: chunked\r\n", names);
                chunked_ = true;
            } else if (length) {
                out += fmt::format("Content-Length: {}\r\n", *length);
                declared_ = length;
            } else if (final) {
                out += fmt::format("Content-Length: {}\r\n",
                                   headRequest_ ? written_ : pending_.size());
            } else if (!headRequest_) {
                out += "Transfer-Encoding: chunked\r\n";
                chunked_ = true;
            }
            if (!keepAlive_) out += "Connection: close\r\n";
            out += "\r\n";
            headSent_ = true;
        }
        if (!pending_.empty()) {
            if (declared_ && bodySent_ + pending_.size() > *declared_) {
                // Never more than the length announced.
                pending_.resize(static_cast<size_t>(*declared_ - bodySent_));
            }
            if (chunked_) {
                out += fmt::format("{:x}\r\n", pending_.size());
                out += pending_;
                out += "\r\n";
            } else {
                out += pending_;
            }
            bodySent_ += pending_.size();
            pending_.clear();
        }
        if (!out.empty() && !writeAll(s_, out, deadline())) {
            broken_ = true;
            return Error("the caller is gone");
        }
        return {};
    }

    tcp::socket& s_;
    const LocalServerLimits& limits_;
    const bool headRequest_;
    const bool keepAlive_;
    const bool trailersAllowed_;
    std::mutex mu_;
    Headers header_;
    int status_ = 0;
    bool headSent_ = false;
    bool chunked_ = false;
    bool broken_ = false;
    bool aborted_ = false;
    std::optional<uint64_t> declared_;
    uint64_t bodySent_ = 0;
    uint64_t written_ = 0;
    std::string pending_;
    std::vector<std::string> trailerNames_;  // declared, in order
    Headers trailer_;
};

// A short answer on a connection that then closes; no handler is involved.
void refuse(tcp::socket& s, int status, std::string_view body, const LocalServerLimits& limits) {
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, statusText(status), body.size(), body);
    writeAll(s, out,
             steady::now() + std::min(limits.writeTimeout, std::chrono::milliseconds(5000)));
}

// A query may hold any escaped byte but NUL; raw control characters and broken
// escapes are refused.
bool validQueryEscapes(std::string_view q) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (size_t i = 0; i < q.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(q[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c != '%') continue;
        if (i + 2 >= q.size() || !hex(q[i + 1]) || !hex(q[i + 2])) return false;
        if (q[i + 1] == '0' && q[i + 2] == '0') return false;
        i += 2;
    }
    return true;
}

// A connection: the reactor thread owns it while its request head is read, a
// worker thread while that request is in service.
struct Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    std::optional<http::request_parser<CappedBody>> parser;
    std::string remote;
    std::list<std::shared_ptr<Conn>>::iterator waiting;  // its place among the heads read
    bool isWaiting = false;
    std::string refusal;  // the answer being written when the head was refused
    // Its platform connections between requests, each served by a new thread.
    KeptTransfer transfer;
};
using ConnPtr = std::shared_ptr<Conn>;

// Heads are read on one reactor thread, so that a caller that connects and sends
// nothing, or a slow head, costs a descriptor and a small buffer but no thread
// and no slot; only a complete head gets a worker thread.
class ServerCore;
// The server whose worker the calling thread is, if any.
thread_local const ServerCore* workerOf = nullptr;

class ServerCore : public std::enable_shared_from_this<ServerCore> {
  public:
    ServerCore(std::shared_ptr<asio::io_context> io, tcp::acceptor acceptor, HTTPHandler handler,
               HeadCheck check, LocalServerLimits limits)
        : io_(std::move(io)),
          work_(io_->get_executor()),
          acceptor_(std::move(acceptor)),
          acceptRetry_(*io_),
          handler_(std::move(handler)),
          check_(std::move(check)),
          limits_(limits) {
        auto ep = acceptor_.local_endpoint();
        address_ = ep.address().to_string();
        port_ = ep.port();
    }

    ~ServerCore() {
        // The last reference may go on one of the server's own workers, which cannot
        // join itself: the pool then ends on a thread of its own.
        if (workerOf != this) return;
        auto* pool = pool_.release();
        try {
            agentTasks().start("orv-local", [pool] {
                pool->stop();
                delete pool;
            });
        } catch (const std::system_error&) {
            // No thread to be had: the pool is left to the process's exit.
        }
    }

    void start() {
        asio::post(*io_, [this] { accept(); });
        reactor_ = Task("orv-local", [this](std::stop_token st) {
            // The process's shutdown ends the server as Stop does, less the joins.
            std::stop_callback onStop(st, [this] { requestStop(); });
            io_->run();
        });
    }

    std::string address() const { return address_; }
    int port() const { return port_; }
    size_t inService() const { return open_.load(); }

    void stop() {
        std::lock_guard stopLock(stopMu_);
        requestStop();
        reactor_.stop();
        // The workers end with the server (a worker stopping it does not wait for itself).
        (void)pool_->stopFor(std::chrono::seconds(5));
        std::unique_lock lock(connsMu_);
        connsCv_.wait_for(lock, std::chrono::seconds(5), [&] { return conns_.empty(); });
    }

  private:
    // Closes what is open and lets the reactor and the workers end; waits for nothing.
    void requestStop() {
        if (stopping_.exchange(true)) return;
        asio::post(*io_, [this] { closeAll(); });
        work_.reset();
        {
            std::lock_guard lock(poolMu_);
            poolCv_.notify_all();
        }
        std::lock_guard lock(connsMu_);
        for (auto fd : conns_) ::shutdown(fd, 2);
    }

    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (stopping_) return;
            if (ec) {
                acceptFailed(ec);
                return;
            }
            s.non_blocking(true, ec);
            // Answers go out in pieces as they are made; none should wait for an ACK.
            s.set_option(tcp::no_delay(true), ec);
            auto c = std::make_shared<Conn>(std::move(s));
            auto ep = c->stream.socket().remote_endpoint(ec);
            if (!ec) c->remote = fmt::format("{}:{}", ep.address().to_string(), ep.port());
            readHead(c);
            accept();
        });
    }

    void acceptFailed(const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
            ec == asio::error::try_again || ec == asio::error::would_block) {
            accept();
            return;
        }
        // Out of descriptors, most likely held by unfinished heads: the oldest of
        // them makes room. With none to drop, the caller waits in the backlog.
        if (!waiting_.empty()) {
            drop(waiting_.front());
            accept();
            return;
        }
        logf("Error accepting local connection: {}", ec.message());
        acceptRetry_.expires_after(std::chrono::milliseconds(50));
        acceptRetry_.async_wait([this](boost::system::error_code e) {
            if (!e && !stopping_) accept();
        });
    }

    // Reads the connection's next request head, within the head deadline. Over
    // the cap the oldest waiting head goes: a script sends its head at once, so
    // it is the slow and idle ones that are dropped, and a flood of new
    // connections cannot lock out the next caller.
    void readHead(const ConnPtr& c) {
        if (stopping_) {
            close(*c);
            return;
        }
        size_t cap = std::max<size_t>(limits_.maxPendingHeads, 1);
        while (waiting_.size() >= cap) drop(waiting_.front());
        c->parser.emplace();
        c->parser->header_limit(static_cast<std::uint32_t>(
            std::min<size_t>(limits_.maxHeader, std::numeric_limits<std::uint32_t>::max())));
        // Lengths are judged once the path is known.
        c->parser->body_limit(boost::none);
        c->waiting = waiting_.insert(waiting_.end(), c);
        c->isWaiting = true;
        c->stream.expires_after(std::min(limits_.headTimeout, limits_.readTimeout));
        http::async_read_header(c->stream, c->buf, *c->parser,
                                [this, c](boost::system::error_code ec, size_t) { onHead(c, ec); });
    }

    void unlink(Conn& c) {
        if (!c.isWaiting) return;
        waiting_.erase(c.waiting);
        c.isWaiting = false;
    }

    // By value: callers pass the list's own element, which unlink erases.
    void drop(ConnPtr c) {
        unlink(*c);
        // Its read ends with an error and releases the connection.
        boost::system::error_code ec;
        c->stream.socket().close(ec);
    }

    static void close(Conn& c) {
        boost::system::error_code ec;
        c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        c.stream.socket().close(ec);
    }

    void closeAll() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        acceptRetry_.cancel();
        while (!waiting_.empty()) drop(waiting_.front());
        for (auto& c : refusing_) close(*c);
    }

    void onHead(const ConnPtr& c, boost::system::error_code ec) {
        unlink(*c);
        if (stopping_) {
            close(*c);
            return;
        }
        if (ec) {
            if (ec == http::error::header_limit) {
                refuseLater(c, 431, "request header too large\n");
            } else if (ec == http::error::body_limit) {
                refuseLater(c, 413, "request body too large\n");
            } else if (ec == http::error::end_of_stream || ec == asio::error::eof ||
                       ec == beast::error::timeout || ec == asio::error::connection_reset ||
                       ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
                close(*c);
            } else {
                refuseLater(c, 400, fmt::format("malformed request: {}\n", ec.message()));
            }
            return;
        }
        if (open_.load() >= limits_.maxConnections) {
            refuseLater(c, 503, "too many connections\n");
            return;
        }
        c->stream.expires_never();
        auto fd = c->stream.socket().native_handle();
        {
            std::lock_guard lock(connsMu_);
            conns_.insert(fd);
            ++open_;
        }
        if (!dispatch(c)) {
            // No thread to spare: the caller may try again.
            release(fd);
            close(*c);
        }
    }

    // Hands a connection with a complete head to an idle worker, or to a new one
    // when all are busy; false when no thread could be started.
    bool dispatch(const ConnPtr& c) {
        std::unique_lock lock(poolMu_);
        ready_.push_back(c);
        if (idleWorkers_ >= ready_.size()) {
            poolCv_.notify_one();
            return true;
        }
        lock.unlock();
        try {
            pool_->start("orv-local",
                         [self = shared_from_this()](std::stop_token st) { self->work(st); });
            return true;
        } catch (const std::exception&) {
            lock.lock();
            auto it = std::find(ready_.begin(), ready_.end(), c);
            if (it == ready_.end()) return true;  // a worker took it meanwhile
            ready_.erase(it);
            return false;
        }
    }

    // A worker serves one request at a time, and sleeps between them; one idle
    // for a few seconds ends, so an idle server keeps no worker.
    void work(const std::stop_token& st) {
        workerOf = this;
        std::unique_lock lock(poolMu_);
        for (;;) {
            if (ready_.empty()) {
                ++idleWorkers_;
                bool got = poolCv_.wait_for(lock, st, limits_.workerIdle,
                                            [&] { return !ready_.empty() || stopping_; });
                --idleWorkers_;
                if (!got || ready_.empty()) break;
            }
            ConnPtr c = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            serve(c);
            c.reset();
            lock.lock();
        }
    }

    // A short answer written from the reactor, after which the connection closes.
    void refuseLater(const ConnPtr& c, int status, std::string_view body) {
        c->refusal = fmt::format(
            "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            status, statusText(status), body.size(), body);
        refusing_.insert(c);
        c->stream.expires_after(std::min(limits_.writeTimeout, std::chrono::milliseconds(5000)));
        asio::async_write(c->stream, asio::buffer(c->refusal),
                          [this, c](boost::system::error_code, size_t) {
                              refusing_.erase(c);
                              close(*c);
                          });
    }

    void release(tcp::socket::native_handle_type fd) {
        {
            std::lock_guard lock(connsMu_);
            conns_.erase(fd);
            --open_;
        }
        connsCv_.notify_all();
    }

    // One request in service on a worker, then the connection goes back to the
    // reactor for its next head, or closes.
    void serve(const ConnPtr& c) {
        auto fd = c->stream.socket().native_handle();
        c->transfer.giveToThread();
        bool again = false;
        // A caller that keeps its connection mostly sends its next request at once:
        // the worker sleeps a moment for it before the connection goes back to the
        // reactor, which spares the hand-over each way.
        do {
            try {
                again = serveOne(*c);
            } catch (const std::exception& e) {
                // A handler must never take the agent down.
                logf("Local request failed: {}", e.what());
                again = false;
            }
            again = again && !stopping_;
        } while (again && nextHeadHere(*c, again));
        if (again) c->transfer.takeFromThread();
        // Before the caller sees the close, so nothing of the connection outlives it.
        releaseThreadTransfer();
        if (!again) close(*c);
        release(fd);
        if (again) asio::post(*io_, [this, c] { readHead(c); });
    }

    // Whether the connection's next head came within the linger and was read here;
    // open turns false when reading it ended the connection.
    bool nextHeadHere(Conn& c, bool& open) {
        tcp::socket& s = c.stream.socket();
        if (c.buf.size() == 0 && !waitReady(s, false, steady::now() + limits_.keepAliveLinger))
            return false;
        c.parser.emplace();
        c.parser->header_limit(static_cast<std::uint32_t>(
            std::min<size_t>(limits_.maxHeader, std::numeric_limits<std::uint32_t>::max())));
        c.parser->body_limit(boost::none);
        DeadlineStream stream(s,
                              steady::now() + std::min(limits_.headTimeout, limits_.readTimeout));
        boost::system::error_code ec;
        http::read_header(stream, c.buf, *c.parser, ec);
        if (!ec) return true;
        if (ec == http::error::header_limit) {
            refuse(s, 431, "request header too large\n", limits_);
        } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                   ec != beast::error::timeout && ec != asio::error::connection_reset) {
            refuse(s, 400, fmt::format("malformed request: {}\n", ec.message()), limits_);
        }
        open = false;
        return false;
    }

    // Answers the request whose head is read; true when the connection stays open.
    bool serveOne(Conn& c) {
        tcp::socket& s = c.stream.socket();
        LocalRequest req;
        if (!requestOfHead(c, req)) return false;
        const BodyLimit body = limits_.bodyLimit ? limits_.bodyLimit(req.Path) : BodyLimit{};
        if (auto len = c.parser->content_length(); !body.cut && len && *len > body.max) {
            refuse(s, 413, "request body too large\n", limits_);
            return false;
        }
        const bool keepAlive = c.parser->get().keep_alive();
        if (!passesHeadCheck(s, req)) return false;
        if (!readBody(c, body, req)) return false;
        return answer(s, req, keepAlive, c.parser->get().version() >= 11);
    }

    // The request as its head describes it; false (refused) for a target that is
    // no path, a bad path or a bad query.
    bool requestOfHead(Conn& c, LocalRequest& req) {
        tcp::socket& s = c.stream.socket();
        auto& head = c.parser->get();
        std::string target(head.target());
        if (target.empty() || target[0] != '/') {
            refuse(s, 400, "request target must be a path\n", limits_);
            return false;
        }
        size_t q = target.find('?');
        std::string rawPath = target.substr(0, q);
        std::string rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
        auto [path, perr] = unescapePath(rawPath);
        if (!perr) perr = checkLocalPath(path);
        if (!perr && !validQueryEscapes(rawQuery)) perr = Error("invalid query");
        if (perr) {
            refuse(s, 400, fmt::format("bad request path: {}\n", perr), limits_);
            return false;
        }
        req.Method = std::string(head.method_string());
        req.Target = std::move(target);
        req.Path = std::move(path);
        req.RawQuery = std::move(rawQuery);
        req.RemoteAddr = c.remote;
        for (auto& f : head) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
        return true;
    }

    // Refused on its head: the body is never read, so it costs nothing.
    bool passesHeadCheck(tcp::socket& s, const LocalRequest& req) {
        if (!check_) return true;
        ConnWriter early(s, limits_, req.Method == "HEAD", false);
        if (check_(req, early)) return true;
        early.finish();
        return false;
    }

    // Reads the body within the request's read limit (after a 100 Continue when
    // asked for); false when the connection ends with it.
    bool readBody(Conn& c, const BodyLimit& body, LocalRequest& req) {
        tcp::socket& s = c.stream.socket();
        auto& parser = *c.parser;
        if (body.cut) {
            // Read to its end, within the read limit, but only its first part is kept.
            parser.get().body().keep = body.max;
        } else {
            parser.body_limit(body.max);
        }
        if (!parser.is_done() &&
            boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            if (!writeAll(s, "HTTP/1.1 100 Continue\r\n\r\n", steady::now() + limits_.writeTimeout))
                return false;
        }
        DeadlineStream stream(s, steady::now() + limits_.readTimeout);
        boost::system::error_code ec;
        // Beast's read, unqualified so that it is not mistaken for the system call.
        using http::read;
        read(stream, c.buf, parser, ec);
        if (ec) {
            if (ec == http::error::body_limit) {
                refuse(s, 413, "request body too large\n", limits_);
            } else if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
                       ec != asio::error::eof && ec != asio::error::connection_reset) {
                refuse(s, 400, fmt::format("malformed request: {}\n", ec.message()), limits_);
            }
            return false;
        }
        req.Body = std::move(parser.get().body().text);
        return true;
    }

    // Runs the handler; true when the answer is complete and the connection stays open.
    bool answer(tcp::socket& s, LocalRequest& req, bool keepAlive, bool http11) {
        ConnWriter w(s, limits_, req.Method == "HEAD", keepAlive, http11);
        try {
            handler_(req, w);
        } catch (const std::exception& e) {
            // A handler must never take the agent down.
            logf("Local request {} {} failed: {}", req.Method, req.Path, e.what());
            if (w.HeadSent()) return false;
            w.WriteHeader(500);
        }
        return w.finish();
    }

    std::shared_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    tcp::acceptor acceptor_;
    asio::steady_timer acceptRetry_;
    HTTPHandler handler_;
    HeadCheck check_;
    LocalServerLimits limits_;
    std::string address_;
    int port_ = 0;
    std::mutex stopMu_;
    std::atomic<bool> stopping_{false};
    // Reactor thread only.
    std::list<ConnPtr> waiting_;
    std::set<ConnPtr> refusing_;
    // Workers and the connections handed to them.
    std::mutex poolMu_;
    std::condition_variable_any poolCv_;
    std::deque<ConnPtr> ready_;
    size_t idleWorkers_ = 0;
    std::unique_ptr<TaskGroup> pool_ = std::make_unique<TaskGroup>("orv-local");
    // Connections in service.
    std::atomic<size_t> open_{0};
    std::mutex connsMu_;
    std::condition_variable connsCv_;
    std::set<tcp::socket::native_handle_type> conns_;
    // Last, so that it ends before what its stop uses goes.
    Task reactor_;
};

// The handle callers hold; the core lives on while a request it serves runs.
class ServerImpl : public LocalServer {
  public:
    explicit ServerImpl(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
    ~ServerImpl() override { core_->stop(); }
    std::string Address() const override { return core_->address(); }
    int Port() const override { return core_->port(); }
    size_t Connections() const override { return core_->inService(); }
    void Stop() override { core_->stop(); }

  private:
    std::shared_ptr<ServerCore> core_;
};

// An IPv4 listener on address:port; "localhost" stands for the loopback address.
Result<tcp::acceptor> openListener(asio::io_context& io, const std::string& address, int port) {
    boost::system::error_code ec;
    std::string host = address == "localhost" ? "127.0.0.1" : address;
    auto addr = asio::ip::make_address_v4(host, ec);
    if (ec) return {tcp::acceptor(io), errorf("listen tcp4 {}:{}: invalid address", address, port)};
    if (port < 0 || port > 65535)
        return {tcp::acceptor(io), errorf("listen tcp4 {}:{}: invalid port", address, port)};
    tcp::acceptor a(io);
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    a.open(ep.protocol(), ec);
    if (!ec) {
        if (int e = osPrepareListener(a.native_handle()))
            ec.assign(e, boost::system::system_category());
    }
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return {tcp::acceptor(io), errorf("listen tcp4 {}:{}: {}", address, port, ec.message())};
    return {std::move(a), {}};
}

}  // namespace

Error checkLocalPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return Error("path must begin with /");
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return Error("control character in path");
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string_view seg = path.substr(
            pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (seg == "..") return Error("\"..\" in path");
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return {};
}

Result<std::shared_ptr<LocalServer>> startLocalServer(const std::string& address, int port,
                                                      HTTPHandler handler, HeadCheck check,
                                                      LocalServerLimits limits) {
    auto io = std::make_shared<asio::io_context>(1);
    auto [a, err] = openListener(*io, address, port);
    if (err) {
        auto [b, err2] = openListener(*io, address, 0);
        if (err2) return {nullptr, err2};
        a = std::move(b);
    }
    auto core = std::make_shared<ServerCore>(io, std::move(a), std::move(handler), std::move(check),
                                             std::move(limits));
    core->start();
    return {std::make_shared<ServerImpl>(std::move(core)), {}};
}

}  // namespace ostrevo::net
