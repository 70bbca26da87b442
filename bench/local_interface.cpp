// The local interface as a proxy: GET of a small "/api/" resource through the
// agent binary, through nginx doing the same job (the peer a user would put in
// its place: one worker, plain HTTP in, HTTPS with kept-alive connections out,
// the sandbox's CA trusted) and sent straight to the sandbox, with 1, 8 and 64
// keep-alive clients (each a libcurl handle of its own, so every side pays the
// same client cost). The three alternate in short rounds so a change in the
// machine's load moves all of them. Prints requests per second, p99 latency and
// CPU time per request (the agent's process, nginx's master and worker), then
// CPU per request at paced light loads of 10 and 100 requests a second.
// Targets: at least 0.8x nginx's requests per second at 1 and 8 clients, at most
// 1.5x its CPU per request at every load. Without nginx (ORV_BENCH_NGINX names
// another path) the agent is set against direct requests only. Then a 200 MB
// download through "/api/" while the agent's resident memory is sampled
// (target: within 8 MiB of its idle figure: the body is streamed, not held),
// 1,100 idle and half-open connections (threads and memory they cost, the next
// caller's latency), and eight unauthenticated 48 MiB collectd posts at once
// (target: within 16 MiB of idle: each body is cut to its first MiB as it
// arrives).
//
// A table sends the direct requests through a relay that only copies bytes (TLS
// passes through it), sleeping in recv: what a hop costs on this machine before
// it does any work. A last table runs the same
// client code against the proxy inside this process (its log discarded), for
// where the time goes; it competes with the clients and the sandbox for this
// process's CPU.
//
// ORV_BENCH_SECONDS sets the time per side and client count (default 2),
// ORV_BENCH_PACED_SECONDS the time of each light load (default 60),
// ORV_BENCH_CLIENTS the client counts ("8" or "1 8 64", the default), and
// ORV_BENCH_BINARY_ONLY (set) leaves out the relay and in-process tables, for
// profiling the agent (ORV_BENCH_WRAP runs it under another program).
#include "agent_process.h"
#include "base/log.h"
#include "base/streams.h"
#include "byte_relay.h"
#include "net/transfer.h"
#include "peer_proxy.h"
#include "proc_sample.h"
#include "qxclient/client_impl.h"
#include "sandbox/sandbox.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::chrono::milliseconds runTime{2000};
std::vector<int> clientCounts{1, 8, 64};
constexpr int rounds = 4;
constexpr size_t bigSize = 200u * 1000u * 1000u;

using benchagent::procCpuSeconds;
using benchagent::procRssKiB;
using benchagent::ProcSample;
using benchagent::readFile;
using benchagent::sampleProc;

size_t discard(char*, size_t size, size_t n, void* counter) {
    *static_cast<size_t*>(counter) += size * n;
    return size * n;
}

struct Load {
    double rps = 0;
    double p99ms = 0;
    size_t failures = 0;
};

// Latencies of one run, and how long it took.
struct Sample {
    std::vector<double> ms;
    double seconds = 0;
    size_t failures = 0;

    void add(const Sample& o) {
        ms.insert(ms.end(), o.ms.begin(), o.ms.end());
        seconds += o.seconds;
        failures += o.failures;
    }
    Load load() {
        Load out;
        out.failures = failures;
        out.rps = seconds > 0 ? static_cast<double>(ms.size()) / seconds : 0;
        if (!ms.empty()) {
            std::sort(ms.begin(), ms.end());
            out.p99ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        }
        return out;
    }
};

// clients threads, each with one reused connection, for the given time; with an
// interval, each sends one request per interval on a fixed schedule.
Sample run(const std::string& url, const std::vector<std::string>& headers, int clients,
           const std::string& caFile, std::chrono::milliseconds time,
           std::chrono::microseconds interval = {}) {
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::atomic<size_t> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            CURL* h = curl_easy_init();
            curl_slist* hs = nullptr;
            for (auto& x : headers) hs = curl_slist_append(hs, x.c_str());
            size_t bytes = 0;
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(h, CURLOPT_PROXY, "");
            curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
            curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
            while (!go) std::this_thread::yield();
            auto end = steady::now() + time;
            auto& mine = lat[static_cast<size_t>(i)];
            // Paced clients start spread over one interval.
            auto next = steady::now() + interval * i / clients;
            while (steady::now() < end) {
                if (interval.count() > 0) {
                    std::this_thread::sleep_until(next);
                    next += interval;
                }
                auto t0 = steady::now();
                long code = 0;
                if (curl_easy_perform(h) != CURLE_OK ||
                    (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), code != 200)) {
                    ++failures;
                    continue;
                }
                mine.push_back(
                    std::chrono::duration<double, std::milli>(steady::now() - t0).count());
            }
            curl_slist_free_all(hs);
            curl_easy_cleanup(h);
        });
    }
    auto t0 = steady::now();
    go = true;
    for (auto& t : threads) t.join();
    Sample out;
    out.seconds = std::chrono::duration<double>(steady::now() - t0).count();
    out.failures = failures;
    for (auto& v : lat) out.ms.insert(out.ms.end(), v.begin(), v.end());
    return out;
}

Load measure(const std::string& url, const std::vector<std::string>& headers, int clients,
             const std::string& caFile) {
    return run(url, headers, clients, caFile, runTime).load();
}

class Discard : public ostrevo::Writer {
  public:
    ostrevo::Result<size_t> Write(std::string_view data) override { return {data.size(), {}}; }
};

// The agent's own transport: one perform() per request, as the proxy makes them.
Load measureTransport(const std::string& url, const std::vector<std::string>& headers,
                      int clients) {
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::atomic<size_t> failures{0};
    std::vector<std::thread> threads;
    auto t0 = steady::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            ostrevo::net::HTTPRequest req;
            req.URL = url;
            for (auto& h : headers) {
                auto colon = h.find(':');
                req.Header.Add(h.substr(0, colon), h.substr(colon + 2));
            }
            ostrevo::net::TransferOptions o;
            o.timeout = 30s;
            size_t bytes = 0;
            o.bodySink = [&](std::string_view c) {
                bytes += c.size();
                return true;
            };
            auto end = steady::now() + runTime;
            while (steady::now() < end) {
                auto s0 = steady::now();
                auto res = ostrevo::net::perform(req, o);
                if (res.err || res.resp->StatusCode != 200) {
                    ++failures;
                    continue;
                }
                lat[static_cast<size_t>(i)].push_back(
                    std::chrono::duration<double, std::milli>(steady::now() - s0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(steady::now() - t0).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    Load out;
    out.failures = failures;
    out.rps = static_cast<double>(all.size()) / secs;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        out.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return out;
}

// Direct and proxied in alternating rounds; cpuOf, when set, is the process whose
// CPU time is counted over the proxied rounds.
bool runTable(const char* title, const std::string& proxiedUrl,
              const std::vector<std::string>& proxiedHeaders, const std::string& directUrl,
              const std::vector<std::string>& direct, const std::string& caFile, bool targeted,
              pid_t cpuOf) {
    std::printf("\n%s: GET /api/small, %.1f s per side in %d rounds, keep-alive clients\n", title,
                static_cast<double>(runTime.count()) / 1000.0, rounds);
    std::printf("%8s %12s %12s %8s %14s %14s %8s %s\n", "clients", "direct rps", "proxied rps",
                "ratio", "direct p99 ms", "proxied p99 ms", "ratio",
                cpuOf > 0 ? "  CPU us/request: direct (clients and sandbox), agent" : "");
    bool ok = true;
    const benchagent::MachineCpu cpu0 = benchagent::machineCpu();
    for (int clients : clientCounts) {
        Sample ds, as;
        double cpu = 0, directCpu = 0;
        for (int r = 0; r < rounds; ++r) {
            double b0 = procCpuSeconds(::getpid());
            ds.add(run(directUrl, direct, clients, caFile, runTime / rounds));
            directCpu += procCpuSeconds(::getpid()) - b0;
            double c0 = cpuOf > 0 ? procCpuSeconds(cpuOf) : 0;
            as.add(run(proxiedUrl, proxiedHeaders, clients, caFile, runTime / rounds));
            if (cpuOf > 0) cpu += procCpuSeconds(cpuOf) - c0;
        }
        size_t proxied = as.ms.size();
        Load d = ds.load();
        Load a = as.load();
        double ratio = d.rps > 0 ? a.rps / d.rps : 0;
        std::printf("%8d %12.0f %12.0f %8.2f %14.2f %14.2f %8.2f", clients, d.rps, a.rps, ratio,
                    d.p99ms, a.p99ms, d.p99ms > 0 ? a.p99ms / d.p99ms : 0);
        if (cpuOf > 0 && proxied > 0 && !ds.ms.empty())
            std::printf("  %8.1f %8.1f", directCpu * 1e6 / static_cast<double>(ds.ms.size()),
                        cpu * 1e6 / static_cast<double>(proxied));
        std::printf("%s\n", d.failures + a.failures ? "  (failures!)" : "");
        if (targeted && clients == 8 && ratio < 0.8) ok = false;
        if (d.failures + a.failures) ok = false;
    }
    std::printf("(the host took %.0f %% of this machine's CPU during the table)\n",
                benchagent::stolenPercent(cpu0, benchagent::machineCpu()));
    return ok;
}

double cpuSeconds(const std::vector<pid_t>& pids) {
    double sum = 0;
    for (pid_t p : pids) sum += procCpuSeconds(p);
    return sum;
}

// A proxy under test: where its callers send, and the processes whose CPU is its.
struct Proxy {
    std::string url;
    std::vector<std::string> headers;
    std::vector<pid_t> pids;
};

constexpr double peerThroughputTarget = 0.8;  // the agent's rps against the peer's, 1 and 8
constexpr double peerCpuTarget = 1.5;         // the agent's CPU per request against the peer's

// Direct, through the agent and through the peer proxy in alternating rounds, with
// each side's CPU per request; then paced light loads through both at once.
bool runPeerTable(const Proxy& agent, const Proxy& peer, const std::string& directUrl,
                  const std::vector<std::string>& direct, const std::string& caFile,
                  std::chrono::milliseconds pacedTime) {
    std::printf(
        "\nthe agent binary and nginx (one worker) as the same proxy: GET /api/small, %.1f s "
        "per side in %d rounds, keep-alive clients\n",
        static_cast<double>(runTime.count()) / 1000.0, rounds);
    std::printf("%8s %10s %10s %10s %7s %9s %9s %27s %7s  %s\n", "clients", "direct", "agent",
                "nginx", "ratio", "agent p99", "nginx p99", "CPU us/req direct/agt/ngx", "ratio",
                "targets");
    bool ok = true;
    const benchagent::MachineCpu cpu0 = benchagent::machineCpu();
    for (int clients : clientCounts) {
        Sample ds, as, ns;
        double directCpu = 0, agentCpu = 0, peerCpu = 0;
        for (int r = 0; r < rounds; ++r) {
            double b0 = procCpuSeconds(::getpid());
            ds.add(run(directUrl, direct, clients, caFile, runTime / rounds));
            directCpu += procCpuSeconds(::getpid()) - b0;
            double a0 = cpuSeconds(agent.pids);
            as.add(run(agent.url, agent.headers, clients, caFile, runTime / rounds));
            agentCpu += cpuSeconds(agent.pids) - a0;
            double n0 = cpuSeconds(peer.pids);
            ns.add(run(peer.url, peer.headers, clients, caFile, runTime / rounds));
            peerCpu += cpuSeconds(peer.pids) - n0;
        }
        auto perRequest = [](double cpu, const Sample& s) {
            return s.ms.empty() ? 0 : cpu * 1e6 / static_cast<double>(s.ms.size());
        };
        double dc = perRequest(directCpu, ds), ac = perRequest(agentCpu, as),
               nc = perRequest(peerCpu, ns);
        size_t failures = ds.failures + as.failures + ns.failures;
        Load d = ds.load(), a = as.load(), n = ns.load();
        double ratio = n.rps > 0 ? a.rps / n.rps : 0;
        double cpuRatio = nc > 0 ? ac / nc : 0;
        bool rpsTargeted = clients == 1 || clients == 8;
        bool rpsMet = !rpsTargeted || ratio >= peerThroughputTarget;
        bool cpuMet = nc > 0 && cpuRatio <= peerCpuTarget;
        std::printf("%8d %10.0f %10.0f %10.0f %7.2f %9.2f %9.2f %9.1f %8.1f %8.1f %7.2f  %s%s%s\n",
                    clients, d.rps, a.rps, n.rps, ratio, a.p99ms, n.p99ms, dc, ac, nc, cpuRatio,
                    rpsTargeted ? (rpsMet ? "rps met, " : "rps MISSED, ") : "",
                    cpuMet ? "CPU met" : "CPU MISSED", failures ? "  (failures!)" : "");
        if (!rpsMet || !cpuMet || failures) ok = false;
    }
    std::printf("(the host took %.0f %% of this machine's CPU during the table)\n",
                benchagent::stolenPercent(cpu0, benchagent::machineCpu()));

    // Light loads: both proxies paced at once (neither comes near a core), so each
    // run also counts what the proxy spends between requests. /proc counts CPU in
    // clock ticks: the resolution per request is printed beside the figure.
    std::printf(
        "\nlight loads, the agent and nginx paced at once, %.0f s: CPU per request "
        "(us)\n%10s %8s %10s %10s %12s %7s  %s\n",
        static_cast<double>(pacedTime.count()) / 1000.0, "req/s", "clients", "agent", "nginx",
        "resolution", "ratio", "target");
    const double tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (int rate : {10, 100}) {
        const int clients = rate >= 100 ? 4 : 1;
        const auto interval = std::chrono::microseconds(1000000LL * clients / rate);
        Sample as, ns;
        double a0 = cpuSeconds(agent.pids), n0 = cpuSeconds(peer.pids);
        std::thread peerRun(
            [&] { ns = run(peer.url, peer.headers, clients, caFile, pacedTime, interval); });
        as = run(agent.url, agent.headers, clients, caFile, pacedTime, interval);
        peerRun.join();
        double ac = as.ms.empty() ? 0 : (cpuSeconds(agent.pids) - a0) * 1e6 / as.ms.size();
        double nc = ns.ms.empty() ? 0 : (cpuSeconds(peer.pids) - n0) * 1e6 / ns.ms.size();
        size_t fewest = std::max<size_t>(1, std::min(as.ms.size(), ns.ms.size()));
        // Under one tick of nginx's CPU the ratio is unknown: say so rather than guess.
        double cpuRatio = nc > 0 ? ac / nc : 0;
        bool resolved = nc > 0;
        bool met = resolved && cpuRatio <= peerCpuTarget;
        std::printf("%10d %8d %10.1f %10.1f %12.1f %7.2f  %s%s\n", rate, clients, ac, nc,
                    tick / static_cast<double>(fewest), cpuRatio,
                    !resolved ? "unresolved (a longer ORV_BENCH_PACED_SECONDS)"
                    : met     ? "met"
                              : "MISSED",
                    as.failures + ns.failures ? "  (failures!)" : "");
        if ((resolved && !met) || as.failures + ns.failures) ok = false;
    }
    std::printf(
        "targets: agent rps at least %.1fx nginx's at 1 and 8 clients, CPU per request at "
        "most %.1fx nginx's at every load\n",
        peerThroughputTarget, peerCpuTarget);
    return ok;
}

}  // namespace

int main() {
    // The clients and the sandbox stand for programs of their own: the allocator's
    // default arenas (8 per core), not the agent's cap, which the core library sets
    // for every process that links it.
    mallopt(M_ARENA_MAX, 8 * static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))));
    if (const char* secs = std::getenv("ORV_BENCH_SECONDS"))
        runTime = std::chrono::milliseconds(static_cast<long long>(std::atof(secs) * 1000));
    if (const char* list = std::getenv("ORV_BENCH_CLIENTS")) {
        clientCounts.clear();
        std::istringstream in(list);
        for (int n; in >> n;)
            if (n > 0) clientCounts.push_back(n);
        if (clientCounts.empty()) clientCounts = {1, 8, 64};
    }
    std::chrono::milliseconds pacedTime{60000};
    if (const char* secs = std::getenv("ORV_BENCH_PACED_SECONDS"))
        pacedTime = std::chrono::milliseconds(static_cast<long long>(std::atof(secs) * 1000));
    const bool binaryOnly = std::getenv("ORV_BENCH_BINARY_ONLY") != nullptr;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string tmpl = (fs::temp_directory_path() / "orv-bench-local-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::string dir = tmpl;

    ostrevo::sandbox::Sandbox sb;
    sb.setCredentials("bench", "bench-secret");
    sb.always("api", "GET", "/api/small",
              {200, {{"Content-Type", "application/json"}}, R"({"name":"small resource"})"});
    std::string big(bigSize, 'b');
    sb.always("api", "GET", "/api/big", {200, {{"Content-Type", "application/octet-stream"}}, big});
    big.clear();
    big.shrink_to_fit();

    // The agent, in a directory of its own, its log in a file.
    benchagent::Agent agentProcess(sb, dir, sb.caFile());
    const pid_t agent = agentProcess.pid();
    if (agent <= 0) {
        std::fprintf(stderr, "cannot start the agent binary\n");
        return 1;
    }
    auto stop = [&] {
        agentProcess.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    };

    std::string secretFile = dir + "/programdata/Quorvex/Ostrevo/secret";
    std::smatch m;
    std::regex form("QX_ORV_PORT=([0-9]+)\nQX_ORV_SECRET=([0-9a-f]+)\n");
    std::string text;
    bool up = agentProcess.waitOperational(30s);
    for (int i = 0; up && i < 100; ++i) {
        text = readFile(secretFile);
        if (std::regex_match(text, m, form)) break;
        std::this_thread::sleep_for(100ms);
    }
    if (!std::regex_match(text, m, form)) {
        std::fprintf(stderr, "the agent wrote no secret file:\n%s\n",
                     agentProcess.output().c_str());
        stop();
        return 1;
    }
    const std::string agentBase = "http://127.0.0.1:" + m[1].str();
    const std::string secretHeader = "X-ORV-Secret: " + m[2].str();

    // The agent's token, for the direct requests: the same headers the agent adds.
    std::string token;
    for (auto& rq : sb.requests("api", "/api/session/instance")) token = rq.header("Authorization");
    std::vector<std::string> direct = {"Authorization: " + token, "X-Account: 1",
                                       "X-API-VERSION: 1.5", "User-Agent: Ostrevine"};

    const std::string directUrl = "https://" + sb.apiHost() + "/api/small";
    bool ok = true;
    if (benchagent::PeerProxy::program().empty()) {
        std::printf(
            "\nno nginx (apt-get install nginx, or ORV_BENCH_NGINX=path): the agent "
            "against direct requests only\n");
        ok = runTable("the agent binary", agentBase + "/api/small", {secretHeader}, directUrl,
                      direct, sb.caFile(), true, agent);
    } else {
        benchagent::PeerProxy peer(dir + "/peer", sb.apiHost(), sb.caFile(), m[2].str(), direct);
        if (!peer.up()) {
            std::fprintf(stderr, "nginx did not start:\n%s\n",
                         readFile(dir + "/peer/error.log").c_str());
            stop();
            return 1;
        }
        ok = runPeerTable({agentBase + "/api/small", {secretHeader}, {agent}},
                          {"http://127.0.0.1:" + std::to_string(peer.port()) + "/api/small",
                           {secretHeader},
                           {peer.master(), peer.worker()}},
                          directUrl, direct, sb.caFile(), pacedTime);
    }
    if (!binaryOnly) {
        // What a hop costs on this machine before any work: the same TLS requests
        // through a relay that only copies bytes, sleeping in recv.
        const int apiPort = std::stoi(sb.apiHost().substr(sb.apiHost().rfind(':') + 1));
        benchagent::ByteRelay relay(apiPort);
        if (relay.port() > 0)
            runTable("a relay that only copies bytes, sleeping in recv",
                     "https://127.0.0.1:" + std::to_string(relay.port()) + "/api/small", direct,
                     directUrl, direct, sb.caFile(), false, -1);

        // The proxy alone: the same client code in this process, its log discarded.
        auto saved = ostrevo::logDestination();
        ostrevo::setLogDestination(std::make_shared<Discard>());
        ::setenv("SSL_CERT_FILE", sb.caFile().c_str(), 1);
        auto c = std::dynamic_pointer_cast<ostrevo::qxclient::client>(
            ostrevo::qxclient::NewClient(sb.apiHost(), "1", "1.0.0"));
        c->StartAuth("bench", "bench-secret");
        for (int i = 0; i < 500 && !c->AuthOK(); ++i) std::this_thread::sleep_for(10ms);
        auto ep = c->StartProxy("127.0.0.1", 0, nullptr);
        std::string own = "X-ORV-Secret: " + ep.secret;
        size_t conns = sb.connections("api");
        runTable("the proxy in this process (sharing its CPU with the clients and the sandbox)",
                 "http://127.0.0.1:" + std::to_string(ep.port) + "/api/small", {own}, directUrl,
                 direct, sb.caFile(), false, -1);
        std::printf("connections the proxy and the direct clients opened to the API host: %zu\n",
                    sb.connections("api") - conns);
        for (int clients : {1, 8}) {
            Load t = measureTransport(directUrl, direct, clients);
            std::printf(
                "the agent's transport alone (a fresh transfer per request), %d clients: "
                "%.0f rps, p99 %.2f ms\n",
                clients, t.rps, t.p99ms);
        }
        c->StopProxy();
        c->Stop();
        ostrevo::setLogDestination(saved);
    }

    // The download: the agent's memory sampled while the body passes through.
    std::this_thread::sleep_for(500ms);
    long idle = procRssKiB(agent);
    std::atomic<bool> downloading{true};
    std::atomic<long> peak{idle};
    std::thread sampler([&] {
        while (downloading) {
            peak = std::max(peak.load(), procRssKiB(agent));
            std::this_thread::sleep_for(20ms);
        }
    });
    CURL* h = curl_easy_init();
    curl_slist* hs = curl_slist_append(nullptr, secretHeader.c_str());
    size_t got = 0;
    std::string url = agentBase + "/api/big";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    auto t0 = steady::now();
    CURLcode rc = curl_easy_perform(h);
    double secs = std::chrono::duration<double>(steady::now() - t0).count();
    downloading = false;
    sampler.join();
    curl_slist_free_all(hs);
    curl_easy_cleanup(h);
    double growMiB = static_cast<double>(peak - idle) / 1024.0;
    std::printf("\n200 MB through /api/: %zu bytes in %.2f s (%.0f MB/s), %s\n", got, secs,
                static_cast<double>(got) / 1e6 / secs,
                rc == CURLE_OK ? "ok" : curl_easy_strerror(rc));
    std::printf("agent RSS idle %.1f MiB, peak %.1f MiB, growth %.1f MiB (target: within 8)\n",
                static_cast<double>(idle) / 1024.0, static_cast<double>(peak) / 1024.0, growMiB);
    if (rc != CURLE_OK || got != bigSize || growMiB > 8.0) ok = false;

    int port = std::stoi(m[1].str());
    auto connectLocal = [port] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    };
    auto sendAll = [](int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    };

    // Idle and half-open callers: 1,100 connections that send nothing or half a
    // head cost descriptors, not threads or memory, and hold no request slot.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ProcSample before{};
    sampleProc(agent, before);
    std::vector<int> idleConns;
    for (int i = 0; i < 1100; ++i) {
        int fd = connectLocal();
        if (fd < 0) continue;
        if (i % 2) sendAll(fd, "GET /orv/env HTTP/1.1\r\nHost: x\r\n");
        idleConns.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    ProcSample withIdle{};
    sampleProc(agent, withIdle);
    Load next = measure(agentBase + "/api/small", {secretHeader}, 1, sb.caFile());
    std::printf(
        "\n%zu idle and half-open connections: agent RSS %.1f -> %.1f MiB (+%.1f MiB), "
        "threads %.0f -> %.0f; the next caller still served (%zu failures, p99 %.2f ms)\n",
        idleConns.size(), before.rssKiB / 1024.0, withIdle.rssKiB / 1024.0,
        (withIdle.rssKiB - before.rssKiB) / 1024.0, before.threads, withIdle.threads, next.failures,
        next.p99ms);
    if (next.failures || next.rps == 0) ok = false;
    for (int fd : idleConns) ::close(fd);

    // Unauthenticated bodies: eight callers post 48 MiB each to the collectd
    // passthrough, which needs no secret; each body's first MiB is kept, the rest
    // dropped as it arrives (target: within 16 MiB of idle).
    std::this_thread::sleep_for(500ms);
    long postIdle = procRssKiB(agent);
    std::atomic<long> postPeak{postIdle};
    std::atomic<int> posting{8};
    std::thread postSampler([&] {
        while (posting > 0) {
            postPeak = std::max(postPeak.load(), procRssKiB(agent));
            std::this_thread::sleep_for(2ms);
        }
    });
    std::string chunk(1 << 20, 'x');
    std::atomic<int> answered{0};
    std::vector<std::thread> posters;
    for (int i = 0; i < 8; ++i) {
        posters.emplace_back([&] {
            int fd = connectLocal();
            bool sent = fd >= 0 && sendAll(fd,
                                           "POST /orv/tss/collectdv5 HTTP/1.1\r\nHost: x\r\n"
                                           "Content-Length: 50331648\r\n\r\n");
            for (int k = 0; sent && k < 48; ++k) sent = sendAll(fd, chunk);
            char buf[256];
            if (sent && ::recv(fd, buf, sizeof buf, 0) > 0) ++answered;
            if (fd >= 0) ::close(fd);
            --posting;
        });
    }
    for (auto& t : posters) t.join();
    postSampler.join();
    double postGrowMiB = static_cast<double>(postPeak - postIdle) / 1024.0;
    std::printf(
        "\n8 unauthenticated 48 MiB collectd posts at once: %d answered, agent RSS idle %.1f "
        "MiB, peak %.1f MiB, growth %.1f MiB (target: within 16)\n",
        answered.load(), static_cast<double>(postIdle) / 1024.0,
        static_cast<double>(postPeak) / 1024.0, postGrowMiB);
    if (answered != 8 || postGrowMiB > 16.0) ok = false;

    stop();
    std::printf("%s\n", ok ? "targets met" : "targets missed");
    return ok ? 0 : 1;
}
