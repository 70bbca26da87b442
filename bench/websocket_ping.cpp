// Websocket round trips: the sandbox router sends 10,000 ping requests over one
// connection to the real agent and times each from sending to the reply's
// arrival. The floor is the same router with a peer that echoes every message
// back at once (the channel's own connection code, no dispatch, no reply).
// Prints p50, p99 and requests per second of both, their ratio, and the agent's
// resident memory and threads before and after (growth should stay within 1 MiB).
//
//   bench_websocket_ping [count]
#include "qxclient/client_impl.h"
#include "qxclient/websocket.h"
#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace ostrevo;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Stats {
    double p50us = 0, p99us = 0, perSecond = 0;
};

Stats summarise(std::vector<double> us, double seconds) {
    std::sort(us.begin(), us.end());
    Stats s;
    if (us.empty()) return s;
    s.p50us = us[us.size() / 2];
    s.p99us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    s.perSecond = static_cast<double>(us.size()) / seconds;
    return s;
}

// Sends count requests one after another; each waits until `per` more messages
// have come back (acknowledgement and reply, or the echo).
Stats roundTrips(sandbox::Sandbox& sb, int count, size_t per, const std::string& path) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    size_t have = sb.wsReceived().size();
    auto start = SteadyClock::now();
    for (int i = 0; i < count; ++i) {
        auto t0 = SteadyClock::now();
        sb.wsRequest("Request", path, nlohmann::json::object());
        have += per;
        if (!sb.waitForWsMessages(have, 10s)) {
            std::fprintf(stderr, "no answer to request %d\n", i);
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    }
    double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return summarise(std::move(us), secs);
}

std::map<std::string, long> procStatus(pid_t pid) {
    std::map<std::string, long> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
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

// The echoing peer: one connection of the channel's own code, writing back what it reads.
void echo(const net::WSConnectionPtr& conn, std::atomic<bool>& stop) {
    while (!stop) {
        auto [next, err] = conn->NextReader();
        if (err) return;
        auto [text, rerr] = ReadLimited(*next.reader, qxclient::wsReadLimit);
        if (rerr) return;
        if (conn->WriteMessage(net::TextMessage, text)) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    ::signal(SIGPIPE, SIG_IGN);
    sandbox::Sandbox sb;
    ::setenv("SSL_CERT_FILE", sb.caFile().c_str(), 1);

    // Floor: the router and an echoing peer.
    Stats floor;
    {
        auto c = std::dynamic_pointer_cast<qxclient::client>(
            qxclient::NewClient(sb.apiHost(), "1", "1.0.0"));
        c->setCredentials("bench", "bench-secret");
        if (c->ReAuthenticate()) {
            std::fprintf(stderr, "cannot authenticate with the sandbox\n");
            return 1;
        }
        auto r = qxclient::openWSConnection(*c);
        if (r.err) {
            std::fprintf(stderr, "cannot open the echo connection: %s\n", r.err.message().c_str());
            return 1;
        }
        sb.waitForWsConnections(1);
        std::atomic<bool> stop{false};
        std::thread peer([&] { echo(r.conn, stop); });
        roundTrips(sb, 200, 1, "/echo");  // warm-up
        floor = roundTrips(sb, count, 1, "/echo");
        stop = true;
        (void)r.conn->Close();
        peer.join();
    }

    // The agent.
    char dirTemplate[] = "/tmp/orv-bench-ws-XXXXXX";
    std::string dir = ::mkdtemp(dirTemplate);
    std::string standins = std::string(ORV_BENCH_SOURCE_DIR) + "/tools/standins";
    std::vector<std::string> envs = {
        "PATH=" + standins + ":/usr/bin:/bin",
        "HOME=" + dir,
        "TEMP=" + dir + "/temp",
        "ProgramData=" + dir + "/programdata",
        "SSL_CERT_FILE=" + sb.caFile(),
        "ORV_METADATA_URL=" + sb.metadataUrl(),
    };
    std::vector<std::string> args = {std::string(ORV_BENCH_BINARY_DIR) + "/ostrevo",
                                     "--boot=" + dir + "/state",
                                     "--client_id=bench",
                                     "--client_secret=bench-secret",
                                     "--api_hostname=" + sb.apiHost(),
                                     "--account=1",
                                     "--logfile=" + dir + "/agent.log"};
    std::vector<char*> argvv, envp;
    for (auto& a : args) argvv.push_back(a.data());
    for (auto& e : envs) envp.push_back(e.data());
    argvv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argvv[0], &fa, nullptr, argvv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argvv[0]);
        return 1;
    }
    posix_spawn_file_actions_destroy(&fa);
    if (!sb.waitForWsConnections(2, 60s)) {
        std::fprintf(stderr, "the agent did not connect\n");
        ::kill(pid, SIGKILL);
        return 1;
    }
    // Past start-up (boot runlist, first statistics are a minute away), then warmed up.
    std::this_thread::sleep_for(2s);
    roundTrips(sb, 500, 2, "/agent_manager/ping");
    std::this_thread::sleep_for(1s);
    auto before = procStatus(pid);
    Stats agent = roundTrips(sb, count, 2, "/agent_manager/ping");
    // Handler tasks end just after their reply.
    std::this_thread::sleep_for(1s);
    auto after = procStatus(pid);

    std::printf("websocket round trips, %d requests each, one connection\n", count);
    std::printf("  echo floor : p50 %8.1f us  p99 %8.1f us  %8.0f req/s\n", floor.p50us,
                floor.p99us, floor.perSecond);
    std::printf("  agent ping : p50 %8.1f us  p99 %8.1f us  %8.0f req/s\n", agent.p50us,
                agent.p99us, agent.perSecond);
    std::printf("  ratio      : p50 %.2fx  p99 %.2fx  throughput %.2fx of the floor\n",
                agent.p50us / floor.p50us, agent.p99us / floor.p99us,
                agent.perSecond / floor.perSecond);
    long growth = after["VmRSS"] - before["VmRSS"];
    std::printf("  agent RSS  : %ld KiB before, %ld KiB after, growth %ld KiB (limit 1024)\n",
                before["VmRSS"], after["VmRSS"], growth);
    std::printf("  threads    : %ld before, %ld after\n", before["Threads"], after["Threads"]);

    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return growth <= 1024 && after["Threads"] <= before["Threads"] ? 0 : 1;
}
