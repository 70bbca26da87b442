// Idle figures of the whole agent: started against the sandbox (trust bundle of the
// system's size), left alone once operational, then its resident and proportional
// memory (/proc/PID/smaps_rollup), threads and CPU over the measured time. The floor
// is this program re-run as a process that loads the same libraries, reads the same
// trust bundle and makes one HTTPS request, then waits.
//
// Then its wake-ups: the voluntary and involuntary context switches of every
// thread (/proc/PID/task/*/status) over a quiet window, alone and with 100 idle
// kept-alive connections to the local interface (each answered once, then left).
//
// ORV_BENCH_SECONDS sets the measured time (default 10; 600 for the README figures);
// ORV_BENCH_WAKE_SECONDS the window of each wake-up count (default 20; the one with
// connections is cut to end before their head timeout closes them).
#include "agent_process.h"
#include "net/transfer.h"
#include "sandbox/sandbox.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>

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
    ostrevo::net::HTTPRequest req;
    req.URL = url;
    auto res = ostrevo::net::perform(req, {});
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

// Context switches so far of each thread, by thread id, with its name.
struct Switches {
    std::map<std::string, std::pair<std::string, long>> byTask;
};

Switches switches(pid_t pid) {
    Switches s;
    std::error_code ec;
    for (auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string status = benchagent::readFile(t.path().string() + "/status");
        long v = field(status, "voluntary_ctxt_switches");
        long n = field(status, "nonvoluntary_ctxt_switches");
        std::string name = benchagent::readFile(t.path().string() + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        if (v >= 0 && n >= 0) s.byTask[t.path().filename().string()] = {name, v + n};
    }
    return s;
}

// Wake-ups per second over the window, in all and by thread name (threads that
// came or went meanwhile count what they did within it).
void printWakeups(const char* who, const Switches& a, const Switches& b, double seconds) {
    std::map<std::string, long> byName;
    long total = 0;
    for (auto& [tid, nv] : b.byTask) {
        auto it = a.byTask.find(tid);
        long d = nv.second - (it == a.byTask.end() ? 0 : it->second.second);
        byName[nv.first] += d;
        total += d;
    }
    std::string parts;
    for (auto& [name, d] : byName) {
        if (d == 0) continue;
        if (!parts.empty()) parts += ", ";
        parts += fmt::format("{} {}", name.empty() ? "?" : name, d);
    }
    std::printf("  %-6s %.2f wake-ups a second (%ld in %.0f s%s%s)\n", who,
                seconds > 0 ? static_cast<double>(total) / seconds : 0, total, seconds,
                parts.empty() ? "" : ": ", parts.c_str());
}

// Opens a connection to the local interface, has one request answered on it and
// leaves it open; -1 when that failed.
int keptAliveConnection(int port, const std::string& secret) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string req =
        "GET /orv/nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ORV-Secret: " + secret + "\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return -1;
    }
    // The whole answer: its head, then as much body as it announces.
    std::string got;
    char buf[4096];
    for (;;) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::smatch m;
            static const std::regex length("[Cc]ontent-[Ll]ength: *([0-9]+)");
            std::string head = got.substr(0, end);
            size_t body = std::regex_search(head, m, length) ? std::stoul(m[1].str()) : 0;
            if (got.size() >= end + 4 + body) break;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return fd;
}

void print(const char* who, const Figures& a, const Figures& b, double seconds) {
    std::printf(
        "  %-6s RSS %6.1f -> %6.1f MiB, PSS %6.1f -> %6.1f MiB, anonymous %6.1f MiB, "
        "threads %ld -> %ld, CPU %.3f s (%.4f %% of one core)\n",
        who, a.rssKiB / 1024.0, b.rssKiB / 1024.0, a.pssKiB / 1024.0, b.pssKiB / 1024.0,
        b.anonKiB / 1024.0, a.threads, b.threads, b.cpuSeconds - a.cpuSeconds,
        seconds > 0 ? 100.0 * (b.cpuSeconds - a.cpuSeconds) / seconds : 0);
}

bool measureWakeups(benchagent::Agent& agent, pid_t floorPid, const std::string& dir) {
    int window = 20;
    if (const char* s = std::getenv("ORV_BENCH_WAKE_SECONDS")) window = std::max(1, std::atoi(s));
    auto count = [&](const char* title, int seconds) {
        Switches a0 = switches(agent.pid()), f0 = switches(floorPid);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        Switches a1 = switches(agent.pid()), f1 = switches(floorPid);
        std::printf("%s, over %d s\n", title, seconds);
        printWakeups("agent", a0, a1, seconds);
        printWakeups("floor", f0, f1, seconds);
    };
    count("wake-ups idle", window);

    std::smatch m;
    std::regex form("QX_ORV_PORT=([0-9]+)\nQX_ORV_SECRET=([0-9a-f]+)\n");
    std::string text = benchagent::readFile(dir + "/programdata/Quorvex/Ostrevo/secret");
    if (!std::regex_match(text, m, form)) {
        std::fprintf(stderr, "the agent wrote no secret file\n");
        return false;
    }
    std::vector<int> conns;
    for (int i = 0; i < 100; ++i) {
        int fd = keptAliveConnection(std::stoi(m[1].str()), m[2].str());
        if (fd >= 0) conns.push_back(fd);
    }
    // Past the moment a worker keeps a kept-alive connection after its answer,
    // and within the 10 s the connection then waits for its next head.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    count(fmt::format("wake-ups with {} idle kept-alive local connections", conns.size()).c_str(),
          std::min(window, 8));
    for (int fd : conns) ::close(fd);
    return conns.size() == 100;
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
            ok = measureWakeups(agent, floorPid, dir) && ok;
        }
        agent.stop();
    }
    ::kill(floorPid, SIGTERM);
    ::waitpid(floorPid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
