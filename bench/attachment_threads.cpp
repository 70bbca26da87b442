// Threads for a runlist with many attachments: one Quillet with 200 attachments
// run by ExecutableBundle::Run against a separate qx-sandbox process (so its
// server threads do not count), the threads of this process sampled every
// millisecond. The floor is the process's thread count just before the run;
// the target is the download limit plus a few.
//
//   bench_attachment_threads [COUNT]   COUNT attachments (default 200)
#include "agent/defaults.h"
#include "agent/state.h"
#include "audit/audit.h"
#include "base/log.h"
#include "base/misc.h"
#include "downloads/dl_manager.h"
#include "inprocess_agent.h"
#include "lifecycle/lifecycle.h"
#include "qxclient/client.h"
#include "runs/exec_bundle.h"
#include "sandbox/sandbox.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace ostrevo;
using namespace std::chrono_literals;

// Reads the kernel's own count, which includes the calling thread. The label is 8 characters long,
// so substr(8) leaves the tab and the number, and stol skips the tab. Yields 0 when the file can't
// be read or has no such line.
long threadsNow() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Threads:")) return std::stol(line.substr(8));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that isn't a number becomes 0 in atoi and is raised to 1, so at least one attachment is
    // fetched.
    int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/orvbench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    nlohmann::json files = nlohmann::json::object();
    for (int i = 0; i < count; ++i) {
        // The fill letter repeats every 26 files: file 27 is all 'b'.
        files["/bench/a" + std::to_string(i)] =
            std::string(16 * 1024, static_cast<char>('a' + i % 26));
    }
    std::string config = dir + "/config.json";
    // The temporary stream closes at the end of this statement, so the config is complete on disk
    // before the sandbox process is started with it.
    std::ofstream(config) << nlohmann::json{{"files", files}}.dump();
    benchcore::SandboxProcess sandbox(dir, {"--config", config});
    auto logged = std::make_shared<StringWriter>();
    if (!benchcore::connectAgentWithAudit(dir, sandbox, logged)) return 1;
    auto& env = sandbox.env;

    sandbox::BundleScript script{"fetch", "ls | wc -l\n", {}, {}, "", 0};
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        // The URL path must equal a key in the config's files, /bench/a0 and up.
        script.attachments.push_back(
            {"https://" + env["QX_SANDBOX_STORAGE_HOST"] + "/bench/a" + n, "a" + n, "etag" + n});
    }
    auto [b, err] = parseExecutableBundle(sandbox::quilletBundle("bench", "bench", {script}));
    if (err) {
        std::fprintf(stderr, "setup failed: %s\n", err.message().c_str());
        return 1;
    }
    std::this_thread::sleep_for(200ms);
    // Taken before the sampler thread exists, so the floor doesn't include it.
    long before = threadsNow();
    std::atomic<bool> stop{false};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
        while (!stop.load()) {
            // Only this thread writes peak, so a separate load and store lose no update. With 13
            // threads counted, 12 are recorded.
            peak.store(std::max(peak.load(), threadsNow() - 1));  // less the sampler
            std::this_thread::sleep_for(1ms);
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    Error runErr = b->Run(false);
    // Read before the join, so the sampler's last sleep isn't timed.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    sampler.join();

    std::printf("runlist of one Quillet with %d attachments of 16 KiB: %.3f s (%s)\n", count, secs,
                runErr ? runErr.message().c_str() : "ok");
    std::printf(
        "threads before the run: %ld, at most during it: %ld (%+ld; download limit %zu,"
        " target: the limit plus a few)\n",
        before, peak.load(), peak.load() - before, downloadSlots);

    // If the summary is the last line and has no line feed, find gives npos and substr stops at
    // the end of the log.
    std::string log = logged->str();
    auto done = log.find("Done with");
    std::printf("download summary: %s\n",
                done == std::string::npos ? "none (nothing downloaded?)"
                                          : log.substr(done, log.find('\n', done) - done).c_str());

    std::system(("rm -rf " + dir).c_str());
    // The status reflects the run's error alone; a thread count above the target doesn't change
    // it.
    return runErr ? 1 : 0;
}
