// Audit throughput: one writer pushes 100-byte lines into one audit entry of a
// daemon whose slot rate is 1 ms, against a platform that accepts at once.
//
//   bench_audit_throughput            in-process platform (no network, stores nothing):
//                                     100 MB written; writer throughput, requests, the
//                                     detail delivered and peak resident memory
//   bench_audit_throughput --sandbox  the sandbox over HTTPS with the real client: the
//                                     writer runs for ORV_BENCH_SECONDS (default 3) as
//                                     fast as it can; prints the text delivered per
//                                     second (escaped detail bytes the sandbox received)
//                                     against the raw floor, the same client posting
//                                     1 MiB bodies on one connection for as long
#include "audit/audit.h"
#include "base/log.h"
#include "qxclient/client.h"
#include "sandbox/sandbox.h"
#include "support/client_stub.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace ostrevo;
using namespace std::chrono_literals;

// Accepts every create and append at once and keeps only counts.
class AcceptingPlatform : public ostrevo::testing::ClientStub {
  public:
    std::atomic<uint64_t> requests{0}, detailBytes{0}, cuts{0};

    net::HTTPResult PostNolog(const std::string& path, const std::string&,
                              const std::string& body) override {
        ++requests;
        auto resp = std::make_shared<net::Response>();
        // The detail is the last field of both requests.
        std::string_view field = path == "/api/audit_entries" ? "audit_entry[detail]=" : "&detail=";
        size_t at = body.find(field);
        if (at != std::string::npos) detailBytes += body.size() - at - field.size();
        if (body.find("skipped+in+Ostrevo10") != std::string::npos) ++cuts;
        if (path == "/api/audit_entries") {
            resp->StatusCode = 201;
            resp->Status = "201 Created";
            resp->Header.Set("Location", "/api/audit_entries/1");
        } else {
            resp->StatusCode = 204;
            resp->Status = "204 No Content";
        }
        return {resp, {}};
    }
    net::HTTPResult Post(const std::string& p, const std::string& ct,
                         const std::string& b) override {
        return PostNolog(p, ct, b);
    }
};

// Escaped detail bytes the sandbox received.
std::atomic<uint64_t> received{0};

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

long peakRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Both figures over HTTPS to the same sandbox with the same client, in one run.
int sandboxRun(sandbox::Sandbox& sb, const qxclient::ClientPtr& client) {
    double window = 3;
    if (const char* v = std::getenv("ORV_BENCH_SECONDS")) window = std::atof(v);

    // The floor: 1 MiB bodies back to back on the client's one connection.
    std::string body = "offset=0&detail=" + std::string(1 << 20, 'x');
    auto rawStart = std::chrono::steady_clock::now();
    uint64_t rawBytes = 0;
    int rawRequests = 0;
    while (since(rawStart) < window) {
        auto res = client->PostNolog("/api/audit_entries/1/append",
                                     "application/x-www-form-urlencoded", body);
        if (res.err || res.resp->StatusCode != 204) {
            std::fprintf(stderr, "raw post failed\n");
            return 1;
        }
        rawBytes += body.size() - 16;
        ++rawRequests;
        if (rawRequests % 50 == 0) sb.clearRecords();
    }
    double rawSecs = since(rawStart);
    sb.clearRecords();

    auto d = audit::NewDaemon(nullptr, nullptr, [](std::string_view) {});
    d->SetAuditEntryRate(1ms);
    d->SetClient(client);
    d->SetSelfHref("/api/clouds/1/instances/BENCH");
    auto e = d->NewAuditEntry("throughput");
    for (int i = 0; i < 1000 && e->Id() == 0; ++i) std::this_thread::sleep_for(5ms);
    received = 0;

    std::string line(99, 'x');
    line += '\n';
    uint64_t written = 0;
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; since(start) < window; ++n) {
        for (int k = 0; k < 1000; ++k) e->WriteString(line);
        written += 1000 * line.size();
        if (n % 1000 == 0) sb.clearRecords();
    }
    double writeSecs = since(start);
    // What was written last goes out with the next slot or two.
    for (int i = 0, quiet = 0; i < 5000 && quiet < 50; ++i) {
        quiet = d->PendingAudits() == 0 ? quiet + 1 : 0;
        std::this_thread::sleep_for(1ms);
    }
    double allSecs = since(start) - 0.05;  // less the quiet spell
    uint64_t delivered = received.load();

    double rawRate = rawBytes / 1e6 / rawSecs;
    double agentRate = delivered / 1e6 / allSecs;
    std::printf("platform:           sandbox over HTTPS, real client\n");
    std::printf("raw floor:          %.1f MB/s (%d requests of 1 MiB on one connection, %.2f s)\n",
                rawRate, rawRequests, rawSecs);
    std::printf("audit entry:        %.1f MB/s delivered (%.1f MB of detail in %.2f s)\n",
                agentRate, delivered / 1e6, allSecs);
    std::printf("ratio audit/raw:    %.2f (target >= 0.5)\n", agentRate / rawRate);
    std::printf("writer:             %.1f MB/s (%.1f MB in 100-byte lines; beyond what a\n"
                "                    request carries the middle is cut)\n",
                written / 1e6 / writeSecs, written / 1e6);
    std::printf("peak RSS:           %ld KiB\n", peakRssKiB());
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    bool useSandbox = argc > 1 && std::strcmp(argv[1], "--sandbox") == 0;
    setLogDestination(std::make_shared<StringWriter>());  // keep retry reports off the console

    std::unique_ptr<sandbox::Sandbox> sb;
    std::shared_ptr<AcceptingPlatform> fake;
    qxclient::ClientPtr client;
    if (useSandbox) {
        sb = std::make_unique<sandbox::Sandbox>();
        ::setenv("SSL_CERT_FILE", sb->caFile().c_str(), 1);
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        sb->handle("api", "POST", "/api/audit_entries/*", [](const sandbox::Request& r) {
            // The detail is the last field of an append.
            size_t at = r.body.find("&detail=");
            if (at != std::string::npos) received += r.body.size() - at - 8;
            sandbox::Reply accept;
            accept.status = 204;
            return accept;
        });
        client = qxclient::NewClient(sb->apiHost(), "1", "10.0.0");
        client->StartAuth("id", "secret");
        for (int i = 0; i < 1000 && !client->AuthOK(); ++i) std::this_thread::sleep_for(10ms);
        if (!client->AuthOK()) {
            std::fprintf(stderr, "no token from the sandbox\n");
            return 1;
        }
    } else {
        fake = std::make_shared<AcceptingPlatform>();
        client = fake;
    }

    if (useSandbox) return sandboxRun(*sb, client);

    auto d = audit::NewDaemon(nullptr, nullptr, [](std::string_view) {});
    d->SetAuditEntryRate(1ms);
    d->SetClient(client);
    d->SetSelfHref("/api/clouds/1/instances/BENCH");
    long rssBefore = peakRssKiB();

    constexpr size_t lineSize = 100;
    constexpr size_t total = 100'000'000;
    std::string line(lineSize - 1, 'x');
    line += '\n';
    auto e = d->NewAuditEntry("throughput");
    auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < total; done += lineSize) e->WriteString(line);
    auto wrote = std::chrono::steady_clock::now();
    // Wait until the worker has sent everything (bounded). The fake knows the
    // exact escaped size (each line feed becomes %0A); the sandbox run waits for
    // a quiet spell with nothing pending.
    const uint64_t escapedTotal = total + 2 * (total / lineSize);
    for (int i = 0, quiet = 0; i < 6000; ++i) {
        if (fake && fake->detailBytes.load() >= escapedTotal) break;
        if (fake && fake->cuts.load() > 0 && d->PendingAudits() == 0 && ++quiet > 50) break;
        if (!fake && d->PendingAudits() == 0 && ++quiet > 50) break;
        if (d->PendingAudits() != 0) quiet = 0;
        std::this_thread::sleep_for(2ms);
    }
    auto drained = std::chrono::steady_clock::now();

    double secs = std::chrono::duration<double>(wrote - start).count();
    double all = std::chrono::duration<double>(drained - start).count();
    uint64_t requests =
        fake ? fake->requests.load()
             : sb->requests("api", "/api/audit_entries").size() +
                   sb->requests("api", fmt::format("/api/audit_entries/{}/append", e->Id())).size();
    std::printf("platform:          %s\n",
                useSandbox ? "sandbox over HTTPS, real client" : "in-process fake client");
    std::printf("written:           %zu bytes in %zu-byte lines\n", total, lineSize);
    std::printf("writer throughput: %.1f MB/s (%.3f s)\n", total / 1e6 / secs, secs);
    std::printf("all sent after:    %.3f s\n", all);
    std::printf("requests sent:     %llu\n", static_cast<unsigned long long>(requests));
    if (fake) {
        std::printf("detail delivered:  %llu bytes (escaped), requests cut: %llu\n",
                    static_cast<unsigned long long>(fake->detailBytes.load()),
                    static_cast<unsigned long long>(fake->cuts.load()));
    }
    std::printf("peak RSS:          %ld KiB (%ld KiB before writing)\n", peakRssKiB(), rssBefore);
    std::fflush(stdout);
    // The daemon lives for the process, as in the agent.
    std::_Exit(0);
}
