// The monitoring cycle at level 3 with five plugins: this machine's figures
// through the Linux row source, five plugin processes printing PUTVAL lines
// through the PowerShell stand-in, the body built for a post that goes nowhere
// (the transport is not what is measured). The cycles run back to back, 5 ms
// apart instead of 20 s. Prints the CPU time of this process per cycle
// (target: under 2 ms) and the resident memory after 10 and after 1,000
// cycles (target: equal within 256 KiB).
#include "base/log.h"
#include "base/misc.h"
#include "base/streams.h"
#include "monitoring/collectors.h"
#include "monitoring/mon.h"
#include "proc_sample.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace ostrevo;
using namespace std::chrono_literals;

}  // namespace

int main() {
    const int warmup = 10, cycles = 1000;
    setLogDestination(std::make_shared<StringWriter>());  // plugin start lines only
    std::string dir = "/tmp/orv-bench-mon." + std::to_string(::getpid());
    (void)mkdirAll(dir, 0700);
    std::string path = std::string(ORV_BENCH_SOURCE_DIR) + "/tools/standins:/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);

    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    double cpuAtWarmup = 0, cpuAtEnd = 0;
    long rssAtWarmup = 0, rssAtEnd = 0;
    size_t bodyBytes = 0, pluginLines = 0;
    timeSleep = [&](Duration) {
        std::unique_lock lock(mu);
        ++done;
        if (done == warmup) {
            cpuAtWarmup = benchagent::selfCpuSeconds();
            rssAtWarmup = benchagent::procRssKiB(::getpid());
        }
        if (done == warmup + cycles) {
            cpuAtEnd = benchagent::selfCpuSeconds();
            rssAtEnd = benchagent::procRssKiB(::getpid());
            cv.notify_all();
        }
        lock.unlock();
        std::this_thread::sleep_for(5ms);
    };

    monitoring::Daemon d(
        20s, "ACC", "AB-12345678",
        [&](const std::string&, const std::string&, const std::string& body) {
            std::lock_guard lock(mu);
            bodyBytes += body.size();
            for (char c : body) pluginLines += c == '\n';
            return std::pair<int, std::string>{204, ""};
        },
        {{"PATH", path}}, monitoring::builtinCollectors());
    for (int i = 0; i < 5; ++i) {
        std::string script = dir + "/plugin" + std::to_string(i) + ".sh";
        std::ofstream(script) << "#!/bin/sh\nwhile :; do\n"
                                 "  echo \"PUTVAL $COLLECTD_HOSTNAME/exec-"
                              << i << "/gauge-x interval=$COLLECTD_INTERVAL N:1\"\n"
                              << "  sleep 0.1\ndone\n";
        ::chmod(script.c_str(), 0755);
        d.AddPlugin("p" + std::to_string(i), script, {});
    }
    d.Features = 3;
    d.Start();
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done >= warmup + cycles; });
    }
    d.Shutdown();

    double perCycleMs = (cpuAtEnd - cpuAtWarmup) * 1000 / cycles;
    std::printf("monitoring cycle, level 3, 5 plugins: %.3f ms CPU per cycle (target < 2 ms)\n",
                perCycleMs);
    std::printf("posted %zu bytes in %zu lines over %d cycles\n", bodyBytes, pluginLines,
                warmup + cycles);
    std::printf(
        "resident memory: %ld KiB after %d cycles, %ld KiB after %d (difference %ld KiB, "
        "target within 256)\n",
        rssAtWarmup, warmup, rssAtEnd, warmup + cycles, rssAtEnd - rssAtWarmup);
    std::string rm = "rm -rf '" + dir + "'";
    int ignored = std::system(rm.c_str());
    (void)ignored;
    std::fflush(nullptr);
    std::_Exit(0);  // the daemon's loop and the plugins' tasks are still about
}
