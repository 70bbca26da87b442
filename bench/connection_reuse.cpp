// Connections the HTTP client opens per 100 requests, the way the agent sends
// them: an audit entry's worker posting appends one after another, short tasks
// that each send one request and end, and a local connection's relay keeping its
// own connections. Builds for Windows too (bench/win-connection-reuse runs it
// under Wine); the floor is one connection per pattern.
//   bench_connection_reuse [URL]   (default: a plain HTTP server in the process;
//   an https URL of the sandbox's API host, with SSL_CERT_FILE its CA, counts TLS
//   handshakes)
#include "net/handles.h"
#include "net/local_server.h"
#include "net/transfer.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace ostrevo;
using namespace ostrevo::net;

namespace {

constexpr int kRequests = 100;

struct Pattern {
    const char* name;
    std::function<int(const std::string& url)> run;  // failed requests
};

int post(const std::string& url, bool threadConnections) {
    HTTPRequest req;
    req.Method = "POST";
    req.URL = url;
    req.Body = "audit_entry[detail]=line";
    TransferOptions o;
    o.shared = true;
    o.threadConnections = threadConnections;
    o.timeout = std::chrono::seconds(30);
    auto [resp, err] = perform(req, o);
    // Any answer will do: what counts is the connection it came over.
    return err ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto [server, err] = startLocalServer(
        "127.0.0.1", 0, [](LocalRequest&, ResponseWriter& w) { writeText(w, 200, "ok"); }, nullptr,
        LocalServerLimits{});
    if (err) {
        fmt::print(stderr, "cannot start the server: {}\n", err.message());
        return 1;
    }
    std::string url =
        argc > 1 ? argv[1]
                 : fmt::format("http://127.0.0.1:{}/api/audit_entries/1/append", server->Port());
    Pattern patterns[] = {
        {"one thread, one after another (an audit entry's worker)",
         [](const std::string& u) {
             int failed = 0;
             std::thread([&] {
                 for (int i = 0; i < kRequests; ++i) failed += post(u, false);
             }).join();
             return failed;
         }},
        {"a thread per request, each ending after it (short tasks)",
         [](const std::string& u) {
             int failed = 0;
             for (int i = 0; i < kRequests; ++i)
                 std::thread([&] { failed += post(u, false); }).join();
             return failed;
         }},
        {"one thread keeping its own connections (a local connection's relay)",
         [](const std::string& u) {
             int failed = 0;
             std::thread([&] {
                 for (int i = 0; i < kRequests; ++i) failed += post(u, true);
                 releaseThreadTransfer();
             }).join();
             return failed;
         }},
    };
    int status = 0;
    fmt::print("connections opened per {} requests (floor: 1 each), wall time per request\n",
               kRequests);
    for (auto& p : patterns) {
        uint64_t before = connectionsOpened();
        auto start = std::chrono::steady_clock::now();
        int failed = p.run(url);
        std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        fmt::print("  {:3}  {:7.0f} us  {}{}\n", connectionsOpened() - before,
                   took.count() / kRequests, p.name,
                   failed ? fmt::format(" ({} failed)", failed) : "");
        if (failed) status = 1;
    }
    server->Stop();
    return status;
}
