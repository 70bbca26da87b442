// Reconnections: the channel's own loop against the sandbox router, which answers
// one ping on every connection and then drops it, 1,000 times. The client runs on
// a clock 1000 times faster than real time, so the loop's 2 s pauses and the
// delayed close take milliseconds; the pinger, on the connection's own timers,
// pings every 20 ms. Prints the process's threads and resident memory before and
// after, once the delayed closes and pingers are done.
//
//   bench_websocket_reconnect [count]
#include "base/log.h"
#include "qxclient/client_impl.h"
#include "qxclient/websocket.h"
#include "sandbox/sandbox.h"

#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace ostrevo;
using namespace std::chrono_literals;

std::map<std::string, long> selfStatus() {
    std::map<std::string, long> out;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream v(line.substr(colon + 1));
        long n = 0;
        if (v >> n) out[line.substr(0, colon)] = n;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    ::signal(SIGPIPE, SIG_IGN);
    sandbox::Sandbox sb;
    ::setenv("SSL_CERT_FILE", sb.caFile().c_str(), 1);
    struct discard : Writer {
        Result<size_t> Write(std::string_view d) override { return {d.size(), {}}; }
    };
    if (!std::getenv("ORV_BENCH_LOG")) setLogDestination(std::make_shared<discard>());

    // Time runs 1000 times faster for the client.
    const auto realStart = Clock::now();
    auto fastNow = [realStart] { return realStart + (Clock::now() - realStart) * 1000; };
    auto fastSleep = [](Duration d) { std::this_thread::sleep_for(d / 1000); };
    auto real = std::dynamic_pointer_cast<qxclient::client>(
        qxclient::NewClient(sb.apiHost(), "1", "1.0.0"));
    real->setCredentials("bench", "bench-secret");
    if (real->ReAuthenticate()) {
        std::fprintf(stderr, "cannot authenticate with the sandbox\n");
        return 1;
    }
    // The loop dials with the authenticated client's headers and host.
    qxclient::openWSConnection = [real,
                                  base = qxclient::openWSConnection](qxclient::client& loopClient) {
        auto r = base(*real);
        if (!r.err) loopClient.setWS(r.conn);
        return r;
    };
    // AuthOK of the loop's client: it never authenticated, so answer for it.
    struct authed : qxclient::client {
        using client::client;
        bool AuthOK() override { return true; }
    };
    auto loop = std::make_shared<authed>("", "1", "1.0.0", fastNow, fastSleep);
    // A closed connection's pinger ends at its next ping.
    qxclient::wsPingInterval = 20ms;

    size_t used = 0;  // connections dropped so far
    auto cycle = [&](int n) {
        for (int i = 0; i < n; ++i) {
            size_t want = ++used;
            if (!sb.waitForWsConnections(want, 30s)) {
                std::fprintf(stderr, "no connection %zu\n", want);
                std::exit(1);
            }
            std::string uuid = sb.wsRequest("Request", "/bench/none", nlohmann::json::object());
            if (!sb.waitForWsAck(uuid, 30s)) {
                std::fprintf(stderr, "no ack on connection %zu\n", want);
                std::exit(1);
            }
            sb.wsDrop();
        }
    };
    loop->StartWebsocket();
    cycle(50);  // warm-up
    std::this_thread::sleep_for(1s);
    sb.clearRecords();
    malloc_trim(0);
    auto before = selfStatus();
    auto heapBefore = mallinfo2().uordblks;
    auto start = std::chrono::steady_clock::now();
    cycle(count);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Delayed closes (5 ms) and pingers (up to 20 ms) end on their own.
    std::this_thread::sleep_for(1s);
    sb.clearRecords();
    malloc_trim(0);
    auto after = selfStatus();
    auto heapAfter = mallinfo2().uordblks;
    std::printf("websocket reconnections: %d in %.1f s (%.0f per second)\n", count, secs,
                count / secs);
    std::printf("  channel tasks still running: %d\n", qxclient::wsLiveTasks());
    std::printf("  threads : %ld before, %ld after\n", before["Threads"], after["Threads"]);
    std::printf("  RSS     : %ld KiB before, %ld KiB after\n", before["VmRSS"], after["VmRSS"]);
    std::printf("  heap in use: %zu KiB before, %zu KiB after (sandbox records cleared)\n",
                heapBefore / 1024, heapAfter / 1024);
    loop->Stop();
    std::fflush(stdout);
    std::_Exit(after["Threads"] <= before["Threads"] ? 0 : 1);
}
