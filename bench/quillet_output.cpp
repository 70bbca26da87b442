// Script output through the agent: a Quillet run by ExecutableBundle::Run
// (launcher, stand-in, audit entry streamed to a separate qx-sandbox process
// that accepts at once) against the same script run directly into /dev/null,
// and through the PowerShell stand-in into /dev/null. Prints the times, their
// ratios, the agent's CPU per run and this process's memory (the sandbox does
// not share it). ORV_BENCH_RUNS sets the rounds (default 5 for the bulk run,
// 1 for the others).
//
//   bench_quillet_output           200,000 lines of 80 bytes, slots every 1 ms
//                                  (target: at most 1.2x the direct run)
//   bench_quillet_output --paced   1,500 lines of 300 bytes, 10 ms apart, at the
//                                  real pacing of one request per 10 s (at most 1.05x)
//   bench_quillet_output --large   100 MB at the real pacing: peak resident memory
//                                  (at most 25 MB) and resident memory once the
//                                  entry is flushed (within 2 MiB of idle)
//   bench_quillet_output --large-slow  the same against a platform that answers each
//                                  append 2 s after taking it in (ORV_BENCH_APPEND_DELAY_MS):
//                                  the peak stays within 6 MiB of idle whatever the pace
#include "agent/defaults.h"
#include "agent/state.h"
#include "audit/audit.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/powershell.h"
#include "inprocess_agent.h"
#include "lifecycle/lifecycle.h"
#include "qxclient/client.h"
#include "runs/exec_bundle.h"
#include "runs/exec_os.h"
#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace ostrevo;
using namespace std::chrono_literals;

// One write per line, as a script that reports as it goes.
const char* bulkScript =
    "line=$(printf '%079d' 0)\n"
    "i=0\n"
    "while [ $i -lt ${ORV_BENCH_LINES:-200000} ]; do echo \"$line\"; i=$((i+1)); done\n";

// A script reporting progress at a steady pace, faster than the audit pacing
// drains one-line pieces.
const char* pacedScript =
    "line=$(printf '%0299d' 0)\n"
    "i=0\n"
    "while [ $i -lt 1500 ]; do echo \"$line\"; sleep 0.01; i=$((i+1)); done\n";

// 100,000 lines of 1,000 bytes.
const char* largeScript =
    "line=$(printf '%0999d' 0)\n"
    "i=0\n"
    "while [ $i -lt 100000 ]; do echo \"$line\"; i=$((i+1)); done\n";

long residentKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

// Samples the resident memory until stopped; keeps the highest.
struct PeakSampler {
    std::atomic<bool> stop{false};
    std::atomic<long> peak{0};
    std::thread t;
    void start() {
        t = std::thread([this] {
            while (!stop.load()) {
                peak.store(std::max(peak.load(), residentKiB()));
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    long finish() {
        stop = true;
        t.join();
        return peak.load();
    }
};

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// CPU of this process, every thread: the agent's side of a run.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU of the children reaped so far: the scripts' side.
double childSeconds() {
    struct rusage ru {};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    auto tv = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Runs args with standard output into /dev/null; its exit status.
int runToNull(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    bool paced = mode == "--paced", slow = mode == "--large-slow";
    bool large = mode == "--large" || slow;
    int appendDelayMs = 0;
    if (slow) {
        const char* v = std::getenv("ORV_BENCH_APPEND_DELAY_MS");
        appendDelayMs = v ? std::atoi(v) : 2000;
    }
    const char* script = paced ? pacedScript : large ? largeScript : bulkScript;
    char tmpl[] = "/tmp/orvbench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::vector<std::string> sandboxArgs;
    if (appendDelayMs > 0) sandboxArgs = {"--append-delay-ms", std::to_string(appendDelayMs)};
    benchcore::SandboxProcess sandbox(dir, sandboxArgs);
    // The bulk run measures the cost per byte with requests as fast as they
    // go; the others keep the agent's pacing.
    std::optional<Duration> entryRate;
    if (!paced && !large) entryRate = 1ms;
    if (!benchcore::connectAgentWithAudit(dir, sandbox, std::make_shared<StringWriter>(),
                                          entryRate))
        return 1;

    // The same script run directly, and started as the agent starts it (the
    // PowerShell stand-in, byte-order mark and all) but into /dev/null: the
    // stand-in's own start-up is no part of the agent's cost.
    std::string direct = dir + "/direct.sh";
    std::ofstream(direct) << script;
    std::string marked = dir + "/direct.ps1";
    if (osWriteScript(marked, script)) return 1;
    std::vector<std::string> psArgs = {std::string(ORV_BENCH_SOURCE_DIR) +
                                       "/tools/standins/powershell"};
    for (auto& a : powerShellBaseArgs()) psArgs.push_back(a);
    psArgs.push_back("-Command");
    psArgs.push_back(powerShellCommandText(marked));

    auto bundle = sandbox::quilletBundle("bench", "bench", {{"print", script}});
    auto [b, err] = parseExecutableBundle(bundle);
    if (err) {
        std::fprintf(stderr, "setup failed: %s\n", err.message().c_str());
        return 1;
    }
    // Idle: everything set up, one entry already streamed (the agent's log).
    auto warm = ad->NewAuditEntry("warm-up");
    warm->WriteString("warm-up\n");
    for (int i = 0; i < 500 && warm->Id() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    long idleKiB = residentKiB();
    PeakSampler sampler;
    sampler.start();

    // Rounds alternate the three runs, so a change in the machine's load
    // moves all of them; medians are reported.
    int rounds = (paced || large) ? 1 : 5;
    if (const char* r = std::getenv("ORV_BENCH_RUNS")) rounds = std::max(1, std::atoi(r));
    std::vector<double> directs, standins, agents, ratios, standinRatios, cpus;
    std::vector<double> directCpus, standinCpus, scriptCpus;
    Error runErr;
    double flushedSeconds = 0;
    for (int round = 0; round < rounds; ++round) {
        double c0 = childSeconds();
        auto t0 = std::chrono::steady_clock::now();
        int rc = runToNull({"/bin/sh", direct});
        directs.push_back(seconds(std::chrono::steady_clock::now() - t0));
        directCpus.push_back(childSeconds() - c0);
        c0 = childSeconds();
        t0 = std::chrono::steady_clock::now();
        int src = runToNull(psArgs);
        standins.push_back(seconds(std::chrono::steady_clock::now() - t0));
        standinCpus.push_back(childSeconds() - c0);
        c0 = childSeconds();
        if (rc != 0 || src != 0) {
            std::fprintf(stderr, "direct runs failed: %d %d\n", rc, src);
            return 1;
        }
        double cpu0 = cpuSeconds();
        auto t1 = std::chrono::steady_clock::now();
        runErr = b->Run(false);
        agents.push_back(seconds(std::chrono::steady_clock::now() - t1));
        cpus.push_back(cpuSeconds() - cpu0);
        scriptCpus.push_back(childSeconds() - c0);
        if (round + 1 == rounds) {
            ad->FlushAuditEntries();
            flushedSeconds = seconds(std::chrono::steady_clock::now() - t1);
        }
        ratios.push_back(agents.back() / directs.back());
        standinRatios.push_back(agents.back() / standins.back());
    }
    long peakKiB = sampler.finish();
    std::this_thread::sleep_for(1s);
    long afterKiB = residentKiB();

    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    double target = paced ? 1.05 : 1.2;
    std::printf("script:                    %s\n",
                paced   ? "1,500 lines of 300 bytes, 10 ms apart, requests every 10 s"
                : large ? "100,000 lines of 1,000 bytes, requests every 10 s"
                        : "200,000 lines of 80 bytes, requests every 1 ms");
    if (appendDelayMs > 0)
        std::printf("platform:                  answers each append after %d ms\n", appendDelayMs);
    std::printf("rounds:                    %d (medians)\n", rounds);
    std::printf("direct run into /dev/null: %.3f s (script CPU %.3f s)\n", median(directs),
                median(directCpus));
    std::printf("  through the stand-in:    %.3f s (script CPU %.3f s)\n", median(standins),
                median(standinCpus));
    std::printf("run by the agent:          %.3f s (script CPU %.3f s; %s)\n", median(agents),
                median(scriptCpus), runErr ? runErr.message().c_str() : "ok");
    std::printf("  agent CPU during a run:  %.3f s (all its threads; the script not counted)\n",
                median(cpus));
    std::printf("  until the entry was flushed: %.3f s (last round)\n", flushedSeconds);
    std::printf("ratio agent/direct:        %.3f (target <= %.2f)\n", median(ratios), target);
    std::printf("ratio agent/stand-in:      %.3f\n", median(standinRatios));
    std::printf("resident memory idle:      %.1f MiB\n", idleKiB / 1024.0);
    std::printf(
        "  peak during the run:     %.1f MiB (%+.1f MiB from idle; target <= 25, and "
        "within 6 of idle for 100 MB; process peak %.1f MiB)\n",
        peakKiB / 1024.0, (peakKiB - idleKiB) / 1024.0, ru.ru_maxrss / 1024.0);
    std::printf("  1 s after the flush:     %.1f MiB (%+.1f MiB from idle, target within 2)\n",
                afterKiB / 1024.0, (afterKiB - idleKiB) / 1024.0);

    sandbox.stop();
    std::system(("rm -rf " + dir).c_str());
    // The daemon lives for the process, as in the agent: its workers may still be
    // sending when a slow platform outlasts the flush, so no destructors run.
    std::fflush(stdout);
    std::_Exit(0);
}
