// The agent idle with monitoring on at level 3: the real binary against the
// sandbox (in this process), nothing to do but its 20 s cycles. Prints the
// agent's CPU share of one core over the run (target: at most 0.1 %) and its
// resident memory at the start and the end. ORV_BENCH_SECONDS sets the length
// (default 600, the ten minutes of the target).
#include "agent/state.h"
#include "agent_process.h"
#include "proc_sample.h"
#include "sandbox/sandbox.h"

#include <signal.h>
#include <sys/stat.h>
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

    benchagent::Agent agent(sb, dir, sb.caFile(), {"cid", "secret7", "42"});
    const pid_t pid = agent.pid();
    if (pid <= 0) {
        std::fprintf(stderr, "cannot start the agent\n");
        return 1;
    }
    // Past start-up: the first post has arrived.
    if (!sb.waitForRequests("tss", "/push/acct/42/collectdv5", 1, 60s)) {
        std::fprintf(stderr, "no monitoring post within 60 s\n");
        agent.stopSignal(SIGKILL);
        return 1;
    }
    std::this_thread::sleep_for(2s);
    double cpu0 = benchagent::procCpuSeconds(pid);
    long rss0 = benchagent::procRssKiB(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu1 = benchagent::procCpuSeconds(pid);
    long rss1 = benchagent::procRssKiB(pid);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    size_t posts = sb.requests("tss", "/push/acct/42/collectdv5").size();
    agent.stop();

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
