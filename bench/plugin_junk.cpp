// A plugin printing invalid lines at full speed through the PowerShell stand-in.
// Prints the CPU time of the thread that reads and parses its output per MiB
// beside the floor, the same output read on the same kind of thread and dropped
// unparsed; the CPU a flood costs per cycle once it is held
// up at its budget, as a share of one core at the 20 s interval (target: under
// 1 %); and the resident memory before and after a 100 MB line without a newline,
// dropped as it is read (target: within 1 MiB).
#include "base/log.h"
#include "base/misc.h"
#include "base/streams.h"
#include "monitoring/plugin.h"
#include "proc_sample.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace ostrevo;
using namespace std::chrono_literals;

double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

const std::string junkLine = "garbage from a broken plugin\n";

std::string script(const std::string& dir, const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

// Reads MiB of the plugin's output and drops it; the reading thread's CPU seconds.
double floorSeconds(const monitoring::Plugin& p, const std::vector<std::string>& env, size_t mib) {
    double cpu = 0;
    std::thread([&] {
        auto cmdline = p.commandLine();
        auto [proc, err] = monitoring::osStartPlugin(
            cmdline.front(), std::vector<std::string>(cmdline.begin() + 1, cmdline.end()), env);
        if (err) {
            std::fprintf(stderr, "start: %s\n", err.message().c_str());
            std::exit(1);
        }
        double start = threadCpuSeconds();
        size_t got = 0;
        (void)proc->wait([&](std::string_view data) -> Result<size_t> {
            got += data.size();
            if (got >= mib << 20) (void)proc->kill(true);
            return {data.size(), {}};
        });
        cpu = threadCpuSeconds() - start;
    }).join();
    return cpu;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const size_t cycles = 16;
    const int rounds = 7;
    auto log = std::make_shared<StringWriter>();
    setLogDestination(log);
    std::string dir = "/tmp/orv-bench-junk." + std::to_string(::getpid());
    (void)mkdirAll(dir, 0700);
    std::string path = std::string(ORV_BENCH_SOURCE_DIR) + "/tools/standins:/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
    std::vector<std::string> env = {"PATH=" + path};

    std::string flood =
        script(dir, "flood.sh", "exec yes '" + junkLine.substr(0, junkLine.size() - 1) + "'\n");
    // Rounds of the floor and the plugin alternate, so that a busy machine moves both.
    std::vector<double> parsed, dropped, perCycle;
    for (int round = 0; round < rounds; ++round) {
        auto p = monitoring::NewPlugin("junk", flood, {}, 20s, false);
        dropped.push_back(floorSeconds(*p, env, cycles) * 1000 / double(cycles));
        // The plugin held up at its budget each cycle, released by the next one.
        double cpu = 0;
        std::thread runner([&] {
            double start = threadCpuSeconds();
            p->run(env);
            cpu = threadCpuSeconds() - start;
        });
        for (size_t n = 0; n < cycles;) {
            if (!p->heldUp()) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            p->newCycle();
            ++n;
        }
        p->stop();
        runner.join();
        p->waitIdle(30s);
        size_t lines = monitoring::pluginLoggedLines;
        std::string text = log->str();
        log = std::make_shared<StringWriter>();
        setLogDestination(log);
        for (size_t at = 0; (at = text.find("Plugin junk: ", at)) != std::string::npos; ++at) {
            size_t n = 0;
            if (std::sscanf(text.c_str() + at, "Plugin junk: %zu more lines", &n) == 1) lines += n;
        }
        parsed.push_back(cpu * 1000 / (double(lines * junkLine.size()) / double(1 << 20)));
        perCycle.push_back(cpu * 1000 / double(cycles));
    }
    double perMiB = median(parsed), floorPerMiB = median(dropped);
    std::printf(
        "junk plugin, medians of %d rounds: %.3f ms CPU per MiB read and parsed against %.3f ms "
        "read and dropped: %.2fx\n",
        rounds, perMiB, floorPerMiB, perMiB / floorPerMiB);
    std::printf(
        "held up at %zu KiB a cycle: %.3f ms CPU per cycle, %.4f %% of one core at 20 s "
        "(target under 1 %%)\n",
        monitoring::pluginJunkPerCycle >> 10, median(perCycle), median(perCycle) / 20000 * 100);

    // One 100 MB line: read and dropped at the budget a cycle, the memory stays where it was.
    long before = benchagent::procRssKiB(::getpid());
    auto longLine = monitoring::NewPlugin(
        "long", script(dir, "long.sh", "head -c 100000000 /dev/zero | tr '\\0' x\n"), {}, 20s,
        false);
    std::atomic<bool> ended{false};
    std::thread longRunner([&] {
        longLine->run(env);
        ended = true;
    });
    size_t longCycles = 0;
    while (!ended) {
        if (!longLine->heldUp()) {
            std::this_thread::sleep_for(200us);
            continue;
        }
        longLine->newCycle();
        ++longCycles;
    }
    longRunner.join();
    long after = benchagent::procRssKiB(::getpid());
    std::printf(
        "100 MB without a newline: resident %ld -> %ld KiB (%+ld KiB, target within 1024), read "
        "over %zu cycles\n",
        before, after, after - before, longCycles);

    std::string rm = "rm -rf '" + dir + "'";
    int ignored = std::system(rm.c_str());
    (void)ignored;
    std::fflush(nullptr);
    return 0;
}
