// The agent idle with monitoring on at level 3: the real binary against the
// sandbox (in this process), nothing to do but its 20 s cycles. Prints the
// agent's CPU share of one core over the run (target: at most 0.1 %) and its
// resident memory at the start and the end. ORV_BENCH_SECONDS sets the length
// (default 600, the ten minutes of the target).
#include "sandbox/sandbox.h"
#include "state.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// utime + stime of a process in seconds, from /proc.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream f(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

}  // namespace

int main() {
    using namespace ostrevo;
    int seconds = 600;
    if (const char* s = std::getenv("ORV_BENCH_SECONDS")) seconds = std::atoi(s);
    std::string dir = "/tmp/orv-bench-idle." + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);

    sandbox::Sandbox sb;
    auto inst = sb.instance();
    inst["monitoring_id"] = "AB-12345678";
    inst["monitoring_collector_http"] = sb.tssHost();
    sb.setInstance(inst);
    sb.setCredentials("cid", "secret7");

    orvState s = freshBootState("cid");
    s.MonFeatures = "all";
    std::ofstream(dir + "/state") << encodeState(s);

    std::string agent = std::string(ORV_BENCH_BINARY_DIR) + "/ostrevo";
    std::vector<std::string> args = {agent,
                                     "--boot=" + dir + "/state",
                                     "--client_id=cid",
                                     "--client_secret=secret7",
                                     "--api_hostname=" + sb.apiHost(),
                                     "--account=42",
                                     "--logfile=" + dir + "/agent.log"};
    std::vector<std::string> env = {
        "PATH=" + std::string(ORV_BENCH_SOURCE_DIR) + "/tools/standins:/usr/bin:/bin",
        "TEMP=" + dir + "/temp",
        "TMPDIR=" + dir + "/temp",
        "ProgramData=" + dir + "/programdata",
        "SSL_CERT_FILE=" + sb.caFile(),
        "ORV_METADATA_URL=" + sb.metadataUrl()};
    ::mkdir((dir + "/temp").c_str(), 0700);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, agent.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        return 1;
    }
    // Past start-up: the first post has arrived.
    if (!sb.waitForRequests("tss", "/push/acct/42/collectdv5", 1, 60s)) {
        std::fprintf(stderr, "no monitoring post within 60 s\n");
        ::kill(pid, SIGKILL);
        return 1;
    }
    std::this_thread::sleep_for(2s);
    double cpu0 = cpuSeconds(pid);
    long rss0 = rssKiB(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu1 = cpuSeconds(pid);
    long rss1 = rssKiB(pid);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    size_t posts = sb.requests("tss", "/push/acct/42/collectdv5").size();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);

    std::printf(
        "agent idle with monitoring at level 3 for %.0f s: %.3f s CPU, %.4f %% of one "
        "core (target at most 0.1 %%), %zu posts\n",
        wall, cpu1 - cpu0, (cpu1 - cpu0) * 100 / wall, posts);
    std::printf("agent resident memory: %ld KiB at the start, %ld KiB at the end\n", rss0, rss1);
    std::string rm = "rm -rf '" + dir + "'";
    int ignored = std::system(rm.c_str());
    (void)ignored;
    return 0;
}
