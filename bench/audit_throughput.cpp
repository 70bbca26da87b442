// Audit throughput: one writer pushes 100 MB of 100-byte lines into one audit
// entry of a daemon whose slot rate is 1 ms, against a platform that accepts
// at once. Prints the writer's throughput, the requests sent and the peak
// resident memory, which the cuts and the queue keep bounded.
//
//   bench_audit_throughput            in-process platform (no network, stores nothing)
//   bench_audit_throughput --sandbox  the sandbox over HTTPS with the real client; the
//                                     sandbox records every request in this process,
//                                     so its peak memory includes those copies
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

    qxclient::HTTPResult PostNolog(const std::string& path, const std::string&,
                                   const std::string& body) override {
        ++requests;
        auto resp = std::make_shared<qxclient::Response>();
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
    qxclient::HTTPResult Post(const std::string& p, const std::string& ct,
                              const std::string& b) override {
        return PostNolog(p, ct, b);
    }
};

long peakRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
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
        sandbox::Reply accept;
        accept.status = 204;
        sb->always("api", "POST", "/api/audit_entries/*", accept);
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
