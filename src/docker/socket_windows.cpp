// The engine listens on a named pipe on Windows. libcurl has no transport for
// pipes, so the exchange is written here with Beast's HTTP/1.1 parser and
// serializer over the pipe handle, in overlapped mode so that a time limit or a
// stop can end a read that waits (the event stream is one long reply).
#include "docker/socket.h"

#include "net/url.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

namespace ostrevo::docker {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string systemText(DWORD code) {
    return boost::system::error_code(int(code), boost::system::system_category()).message();
}

// "GET" -> "Get", as the other transport words its errors.
std::string capitalMethod(std::string m) {
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = char(i == 0 ? std::toupper(static_cast<unsigned char>(m[i]))
                           : std::tolower(static_cast<unsigned char>(m[i])));
    return m;
}

// Opens the pipe; while every instance is busy, waits for one up to limit.
Result<HANDLE> openPipe(const std::string& pipe, milliseconds limit) {
    std::wstring name = widen(pipe);
    auto until = Clock::now() + (limit > 0ms ? limit : milliseconds(10s));
    for (;;) {
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) return {h, {}};
        DWORD code = GetLastError();
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        if (code != ERROR_PIPE_BUSY || left <= 0ms)
            return {INVALID_HANDLE_VALUE, errorf("open {}: {}", pipe, systemText(code))};
        WaitNamedPipeW(name.c_str(), DWORD(std::min(left, milliseconds(1s)).count()));
    }
}

// One request and its reply on an open pipe, driven on the caller's thread.
class Exchange {
  public:
    Exchange(HANDLE h, const net::TransferOptions& opts)
        : pipe_(io_), tick_(io_), opts_(opts), start_(Clock::now()) {
        parser_.body_limit(boost::none);  // the body limit is the options' own
        boost::system::error_code ec;
        pipe_.assign(h, ec);
        if (ec) {
            CloseHandle(h);
            why_ = ec.message();
        }
    }

    // The reply, or the reason it failed (without method and URL).
    Result<net::ResponsePtr> run(http::request<http::string_body>& req) {
        if (!why_.empty()) return {nullptr, Error(why_)};
        http::async_write(pipe_, req, [this](beast::error_code ec, size_t) {
            if (ec) return fail(ec.message());
            http::async_read_header(pipe_, buf_, parser_,
                                    [this](beast::error_code rec, size_t) { onHead(rec); });
        });
        watch();
        // A stop from another thread ends the exchange on this one.
        std::stop_callback onStop(opts_.stop, [this] {
            asio::post(io_, [this] { fail("transfer ended by its receiver"); });
        });
        io_.run();
        if (!why_.empty()) return {nullptr, Error(why_)};
        return {resp_, {}};
    }

  private:
    void fail(const std::string& why) {
        if (done_) return;
        why_ = why;
        finish();
    }
    void finish() {
        done_ = true;
        tick_.cancel();
        boost::system::error_code ignored;
        pipe_.close(ignored);
    }

    // The time limits, each counted from the start: the timer waits for the first.
    void watch() {
        milliseconds limit = 0ms;
        const char* why = nullptr;
        if (opts_.timeout > 0ms) limit = opts_.timeout, why = "timed out";
        if (opts_.deadline > 0ms && (limit == 0ms || opts_.deadline < limit))
            limit = opts_.deadline, why = "deadline exceeded";
        if (!why) return;
        tick_.expires_at(start_ + limit);
        tick_.async_wait([this, why](beast::error_code ec) {
            if (!ec && !done_) fail(why);
        });
    }

    void onHead(beast::error_code ec) {
        if (done_) return;
        if (ec) return fail(ec.message());
        const auto& head = parser_.get();
        resp_ = std::make_shared<net::Response>();
        resp_->StatusCode = int(head.result_int());
        std::string reason(head.reason());
        resp_->Status = reason.empty() ? net::statusLine(resp_->StatusCode)
                                       : std::to_string(resp_->StatusCode) + " " + reason;
        for (const auto& f : head)
            resp_->Header.Add(std::string(f.name_string()), std::string(f.value()));
        if (opts_.onHead && !opts_.onHead(*resp_)) return fail("transfer ended by its receiver");
        readBody({});
    }

    // Hands on what the parser holds of the body, then reads on until the reply ends.
    void readBody(beast::error_code ec) {
        if (done_) return;
        std::string& got = parser_.get().body();
        if (opts_.bodySink) {
            if (!got.empty() && !opts_.bodySink(got)) return fail("transfer ended by its receiver");
        } else {
            resp_->Body.append(got);
            if (opts_.maxBody && resp_->Body.size() >= opts_.maxBody) {
                resp_->Body.resize(opts_.maxBody);  // the rest stays unread
                return finish();
            }
        }
        got.clear();
        if (parser_.is_done()) return finish();
        if (ec) return fail(ec.message());
        http::async_read_some(pipe_, buf_, parser_,
                              [this](beast::error_code rec, size_t) { readBody(rec); });
    }

    asio::io_context io_;
    asio::windows::stream_handle pipe_;
    asio::steady_timer tick_;
    const net::TransferOptions& opts_;
    const Clock::time_point start_;
    beast::flat_buffer buf_;
    http::response_parser<http::string_body> parser_;
    net::ResponsePtr resp_;
    std::string why_;
    bool done_ = false;
};

}  // namespace

const std::string& defaultEngineHost() {
    static const std::string host = "npipe:////./pipe/docker_engine";
    return host;
}

Error localTransportSupported(std::string_view scheme) {
    if (scheme == "npipe") return {};
    return errorf("protocol not supported for the engine on Windows: {}", scheme);
}

std::string socketProbe(const std::string&) {
    return "unix sockets are not supported on Windows";
}

net::HTTPResult pipePerform(const std::string& pipe, const net::HTTPRequest& req,
                            const net::TransferOptions& opts) {
    auto failed = [&](const std::string& detail) -> net::HTTPResult {
        return {nullptr, errorf("{} \"{}\": {}", capitalMethod(req.Method), req.URL, detail)};
    };
    auto u = net::parseURL(req.URL);
    if (u.err) return failed(u.err.message());
    http::request<http::string_body> out;
    out.method_string(req.Method);
    std::string target = u.value.path.empty() ? "/" : u.value.path;
    if (!u.value.query.empty()) target += "?" + u.value.query;
    out.target(target);
    out.version(11);
    out.set(http::field::host, u.value.host);
    for (const auto& [name, value] : req.Header.All()) out.insert(name, value);
    if (!req.Body.empty()) {
        out.body() = req.Body;
        out.prepare_payload();
    }
    auto h = openPipe(pipe, opts.connectTimeout);
    if (h.err) return failed(h.err.message());
    Exchange x(h.value, opts);
    auto r = x.run(out);
    if (r.err) return failed(r.err.message());
    return {r.value, {}};
}

}  // namespace ostrevo::docker
