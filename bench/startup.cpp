// Start-up: from exec of the agent to its declaration reaching the sandbox, with a
// trust bundle as large as the system's (its certificates plus the sandbox's CA).
// The floor is curl sending the same requests the agent sent before and including
// its declaration, in one process with the same bundle. Then the CPU a new TLS
// connection costs the agent's transport (the bundle is read once per process)
// against libcurl reading the bundle for every connection.
//
// ORV_BENCH_RUNS sets the number of starts (default 7). Target: at most 50 ms.
#include "agent_process.h"
#include "net/transfer.h"
#include "net/trust_store.h"
#include "sandbox/sandbox.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using ms = std::chrono::duration<double, std::milli>;

const char* declarePath = "/api/corridon/booter/declare";

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string urlOf(const ostrevo::sandbox::Sandbox& sb, const ostrevo::sandbox::Request& r) {
    if (r.server == "api") return "https://" + sb.apiHost() + r.target;
    if (r.server == "metadata") return sb.metadataUrl() + r.target;
    return "";
}

// curl sending the recorded requests in order in one process; milliseconds from its
// exec to the declaration's arrival.
double curlReplay(ostrevo::sandbox::Sandbox& sb, const std::vector<ostrevo::sandbox::Request>& seq,
                  const std::string& bundle) {
    std::vector<std::string> args = {"curl"};
    bool first = true;
    for (auto& r : seq) {
        std::string url = urlOf(sb, r);
        if (url.empty()) continue;
        if (!first) args.push_back("--next");
        first = false;
        // --next forgets every option, the trust bundle too.
        args.insert(args.end(), {"-sS", "--cacert", bundle, "-o", "/dev/null", "-X", r.method});
        for (auto& [k, v] : r.headers) {
            if (k == "Host" || k == "Content-Length" || k == "Accept-Encoding") continue;
            args.insert(args.end(), {"-H", k + ": " + v});
        }
        if (!r.body.empty() || r.method == "POST")
            args.insert(args.end(), {"--data-binary", r.body});
        args.push_back(url);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (std::getenv("ORV_BENCH_SHOW")) {
        for (auto& a : args) std::fprintf(stderr, "'%s' ", a.c_str());
        std::fprintf(stderr, "\n");
    }
    sb.clearRecords();
    auto start = steady::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    bool seen = sb.waitForRequests("api", declarePath, 1, std::chrono::seconds(30));
    double t = ms(steady::now() - start).count();
    ::waitpid(pid, nullptr, 0);
    return seen ? t : -1;
}

// CPU per request on a fresh connection each time: through the agent's transport,
// then through libcurl with the bundle named for every handle.
void tlsCost(ostrevo::sandbox::Sandbox& sb, const std::string& bundle, int n) {
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    std::string url = "https://" + sb.apiHost() + "/api/small";
    uint64_t loads = ostrevo::net::trustStoreLoads();
    double c0 = cpuMs();
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        ostrevo::net::HTTPRequest req;
        req.URL = url;
        ostrevo::net::TransferOptions o;
        o.shared = false;  // a new connection, a new handshake every time
        if (ostrevo::net::perform(req, o).err) ++failed;
    }
    double agent = (cpuMs() - c0) / n;
    loads = ostrevo::net::trustStoreLoads() - loads;
    c0 = cpuMs();
    for (int i = 0; i < n; ++i) {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
        curl_easy_setopt(
            h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t k, void*) { return s * k; });
        if (curl_easy_perform(h) != CURLE_OK) ++failed;
        curl_easy_cleanup(h);
    }
    double plain = (cpuMs() - c0) / n;
    std::printf(
        "\nCPU per request on a new TLS connection (%d each, bundle of the system's size):\n", n);
    std::printf(
        "  agent transport %.2f ms (bundle read %llu times), libcurl reading the bundle "
        "per connection %.2f ms%s\n",
        agent, static_cast<unsigned long long>(loads), plain, failed ? "  (failures!)" : "");
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int runs = 7;
    if (const char* r = std::getenv("ORV_BENCH_RUNS")) runs = std::max(1, std::atoi(r));
    std::string tmpl = (fs::temp_directory_path() / "orv-bench-startup-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::string root = tmpl;

    ostrevo::sandbox::Sandbox sb;
    sb.setCredentials("bench", "bench-secret");
    sb.always("api", "GET", "/api/small", {200, {{"Content-Type", "application/json"}}, "{}"});
    std::string bundle = benchagent::systemBundleWith(root, sb.caFile());

    std::vector<double> token, declared;
    std::vector<ostrevo::sandbox::Request> seq;
    bool ok = true;
    for (int i = 0; i < runs; ++i) {
        std::string dir = root + "/run" + std::to_string(i);
        fs::create_directories(dir);
        sb.clearRecords();
        benchagent::Agent agent(sb, dir, bundle);
        if (agent.pid() <= 0) return 1;
        agent.stopSignal(SIGKILL);  // its start-up is measured, not its stop
        bool t = sb.waitForRequests("api", "/api/oauth2", 1, std::chrono::seconds(30));
        double tt = ms(steady::now() - agent.started()).count();
        bool d = sb.waitForRequests("api", declarePath, 1, std::chrono::seconds(30));
        double dt = ms(steady::now() - agent.started()).count();
        if (!t || !d) {
            std::fprintf(stderr, "run %d: no declaration:\n%s\n", i, agent.output().c_str());
            ok = false;
            break;
        }
        token.push_back(tt);
        declared.push_back(dt);
        if (seq.empty()) {
            for (auto& r : sb.requests()) {
                seq.push_back(r);
                if (r.path == declarePath) break;
            }
        }
        agent.stop();
    }
    std::vector<double> floor;
    for (int i = 0; ok && i < runs; ++i) floor.push_back(curlReplay(sb, seq, bundle));

    std::printf("exec -> declared, %d starts, bundle of %zu bytes (medians)\n", runs,
                static_cast<size_t>(fs::file_size(bundle)));
    std::printf(
        "  agent: token request after %.1f ms, declaration after %.1f ms (min %.1f, max "
        "%.1f)\n",
        median(token), median(declared),
        declared.empty() ? 0 : *std::min_element(declared.begin(), declared.end()),
        declared.empty() ? 0 : *std::max_element(declared.begin(), declared.end()));
    std::printf("  floor: curl sending the same %zu requests: declaration after %.1f ms\n",
                seq.size(), median(floor));
    std::printf("  target: at most 50 ms -> %s\n",
                ok && median(declared) <= 50 ? "met" : "not met");

    tlsCost(sb, bundle, 20);
    std::error_code ec;
    fs::remove_all(root, ec);
    return ok ? 0 : 1;
}
