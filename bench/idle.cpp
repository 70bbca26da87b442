// Idle figures of the whole agent: started against the sandbox (trust bundle of the
// system's size), left alone once operational, then its resident and proportional
// memory (/proc/PID/smaps_rollup), threads and CPU over the measured time. The floor
// is this program re-run as a process that loads the same libraries, reads the same
// trust bundle and makes one HTTPS request, then waits.
//
// ORV_BENCH_SECONDS sets the measured time (default 10; 600 for the README figures).
#include "agent_process.h"
#include "qxclient/http.h"
#include "sandbox/sandbox.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace {

namespace fs = std::filesystem;

struct Figures {
    long rssKiB = 0, pssKiB = 0, anonKiB = 0;
    long threads = 0;
    double cpuSeconds = 0;
};

long field(const std::string& text, const std::string& name) {
    auto at = text.find("\n" + name + ":");
    if (at == std::string::npos) at = text.rfind(name + ":", 0) == 0 ? 0 : std::string::npos;
    if (at == std::string::npos) return -1;
    at = text.find(':', at);
    return std::atol(text.c_str() + at + 1);
}

Figures sample(pid_t pid) {
    Figures f;
    std::string base = "/proc/" + std::to_string(pid);
    std::string roll = benchagent::readFile(base + "/smaps_rollup");
    f.rssKiB = field(roll, "Rss");
    f.pssKiB = field(roll, "Pss");
    f.anonKiB = field(roll, "Anonymous");
    f.threads = field(benchagent::readFile(base + "/status"), "Threads");
    std::string stat = benchagent::readFile(base + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos) {
        // Fields after the command: state is 3rd, utime 14th, stime 15th.
        std::istringstream in(stat.substr(close + 2));
        std::string v;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> v; ++i) {
            if (i == 14) utime = std::atol(v.c_str());
            if (i == 15) stime = std::atol(v.c_str());
        }
        f.cpuSeconds =
            static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return f;
}

// The floor process: the libraries, the trust bundle, one HTTPS request, then waiting.
int floorMain(const char* url) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ostrevo::qxclient::HTTPRequest req;
    req.URL = url;
    auto res = ostrevo::qxclient::perform(req, {});
    std::printf("%s\n", res.err ? res.err.message().c_str() : "ready");
    std::fflush(stdout);
    for (;;) ::pause();
}

// The process's threads by name, with how many share each name.
std::string threadNames(pid_t pid) {
    std::map<std::string, int> names;
    std::error_code ec;
    for (auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = benchagent::readFile(t.path().string() + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        ++names[name];
    }
    std::string out;
    for (auto& [name, n] : names) {
        if (!out.empty()) out += ", ";
        out += n > 1 ? fmt::format("{} x{}", name, n) : name;
    }
    return out;
}

void print(const char* who, const Figures& a, const Figures& b, double seconds) {
    std::printf(
        "  %-6s RSS %6.1f -> %6.1f MiB, PSS %6.1f -> %6.1f MiB, anonymous %6.1f MiB, "
        "threads %ld -> %ld, CPU %.3f s (%.4f %% of one core)\n",
        who, a.rssKiB / 1024.0, b.rssKiB / 1024.0, a.pssKiB / 1024.0, b.pssKiB / 1024.0,
        b.anonKiB / 1024.0, a.threads, b.threads, b.cpuSeconds - a.cpuSeconds,
        seconds > 0 ? 100.0 * (b.cpuSeconds - a.cpuSeconds) / seconds : 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--floor") == 0) return floorMain(argv[2]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int seconds = 10;
    if (const char* s = std::getenv("ORV_BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));
    std::string tmpl = (fs::temp_directory_path() / "orv-bench-idle-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::string dir = tmpl;

    ostrevo::sandbox::Sandbox sb;
    sb.setCredentials("bench", "bench-secret");
    sb.always("api", "GET", "/api/small", {200, {{"Content-Type", "application/json"}}, "{}"});
    std::string bundle = benchagent::systemBundleWith(dir, sb.caFile());

    // The floor, started first so both wait side by side.
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    std::string url = "https://" + sb.apiHost() + "/api/small";
    std::vector<char*> fargv = {argv[0], const_cast<char*>("--floor"), url.data(), nullptr};
    std::string floorOut = dir + "/floor.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, floorOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t floorPid = -1;
    if (posix_spawn(&floorPid, argv[0], &fa, nullptr, fargv.data(), environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&fa);

    bool ok = true;
    {
        benchagent::Agent agent(sb, dir, bundle);
        if (agent.pid() <= 0 || !agent.waitOperational()) {
            std::fprintf(stderr, "the agent did not become operational:\n%s\n",
                         agent.output().c_str());
            ok = false;
        }
        for (int i = 0; i < 100 && benchagent::readFile(floorOut).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (ok) {
            // Start-up's own work (the first PowerShell run, the first samples) settles.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            Figures a0 = sample(agent.pid()), f0 = sample(floorPid);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            Figures a1 = sample(agent.pid()), f1 = sample(floorPid);
            std::printf("idle over %d s (floor: %s)\n", seconds,
                        benchagent::readFile(floorOut).substr(0, 40).c_str());
            print("agent", a0, a1, seconds);
            print("floor", f0, f1, seconds);
            std::printf("  agent beyond the floor: RSS %+.1f MiB, PSS %+.1f MiB, threads %+ld\n",
                        (a1.rssKiB - f1.rssKiB) / 1024.0, (a1.pssKiB - f1.pssKiB) / 1024.0,
                        a1.threads - f1.threads);
            std::printf("  agent threads: %s\n", threadNames(agent.pid()).c_str());
        }
        agent.stop();
    }
    ::kill(floorPid, SIGTERM);
    ::waitpid(floorPid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
