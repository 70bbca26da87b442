// Threads for a runlist with many attachments: one Quillet with 200 attachments
// run by ExecutableBundle::Run against a separate qx-sandbox process (so its
// server threads do not count), the threads of this process sampled every
// millisecond. The floor is the process's thread count just before the run;
// the target is the download limit plus a few.
//
//   bench_attachment_threads [COUNT]   COUNT attachments (default 200)
#include "audit/audit.h"
#include "base/log.h"
#include "base/misc.h"
#include "defaults.h"
#include "dl_manager.h"
#include "exec_bundle6.h"
#include "lifecycle6.h"
#include "qxclient/client.h"
#include "sandbox/sandbox.h"
#include "state.h"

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

long threadsNow() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Threads:")) return std::stol(line.substr(8));
    }
    return 0;
}

std::map<std::string, std::string> readEnvFile(const std::string& path) {
    std::map<std::string, std::string> env;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("export ")) continue;
        auto eq = line.find('=');
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.size() - 2);
        env[line.substr(7, eq - 7)] = v;
    }
    return env;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    char tmpl[] = "/tmp/orvbench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    nlohmann::json files = nlohmann::json::object();
    for (int i = 0; i < count; ++i) {
        files["/bench/a" + std::to_string(i)] =
            std::string(16 * 1024, static_cast<char>('a' + i % 26));
    }
    std::string config = dir + "/config.json";
    std::ofstream(config) << nlohmann::json{{"files", files}}.dump();
    std::string envFile = dir + "/sandbox.env";
    pid_t sandboxPid = ::fork();
    if (sandboxPid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::string bin = std::string(ORV_BENCH_BINARY_DIR) + "/qx-sandbox";
        ::execl(bin.c_str(), bin.c_str(), "--config", config.c_str(), "--env-file", envFile.c_str(),
                nullptr);
        _exit(127);
    }
    std::map<std::string, std::string> env;
    for (int i = 0; i < 500 && env.count("api_hostname") == 0; ++i) {
        std::this_thread::sleep_for(20ms);
        env = readEnvFile(envFile);
    }
    if (env.count("api_hostname") == 0) {
        std::fprintf(stderr, "qx-sandbox did not start\n");
        return 1;
    }
    ::setenv("SSL_CERT_FILE", env["SSL_CERT_FILE"].c_str(), 1);
    std::string path = std::string(ORV_BENCH_SOURCE_DIR) + "/tools/standins:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    scriptSpoolDir = dir + "/scripts";
    attachmentSpoolDir = dir + "/attachments";
    cookbookSpoolDir = dir + "/cookbooks";
    for (auto* d : {&scriptSpoolDir, &attachmentSpoolDir, &cookbookSpoolDir}) mkdirAll(*d, 0700);
    State = freshBootState(env["client_id"]);
    auto logged = std::make_shared<StringWriter>();
    setLogDestination(logged);

    quorvex = qxclient::NewClient(env["api_hostname"], env["account"], "10.0.0");
    quorvex->StartAuth(env["client_id"], env["client_secret"]);
    for (int i = 0; i < 500 && !quorvex->AuthOK(); ++i) std::this_thread::sleep_for(10ms);
    if (findSelf()) {
        std::fprintf(stderr, "cannot find the instance\n");
        return 1;
    }
    ad = audit::NewDaemon();
    ad->SetClient(quorvex);
    ad->SetSelfHref(SelfHref());

    sandbox::BundleScript script{"fetch", "ls | wc -l\n", {}, {}, "", 0};
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        script.attachments.push_back(
            {"https://" + env["QX_SANDBOX_STORAGE_HOST"] + "/bench/a" + n, "a" + n, "etag" + n});
    }
    auto [b, err] = parseExecutableBundle(sandbox::quilletBundle("bench", "bench", {script}));
    if (err) {
        std::fprintf(stderr, "setup failed: %s\n", err.message().c_str());
        return 1;
    }
    std::this_thread::sleep_for(200ms);
    long before = threadsNow();
    std::atomic<bool> stop{false};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
        while (!stop.load()) {
            peak.store(std::max(peak.load(), threadsNow() - 1));  // less the sampler
            std::this_thread::sleep_for(1ms);
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    Error runErr = b->Run(false);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    sampler.join();

    std::printf("runlist of one Quillet with %d attachments of 16 KiB: %.3f s (%s)\n", count, secs,
                runErr ? runErr.message().c_str() : "ok");
    std::printf(
        "threads before the run: %ld, at most during it: %ld (%+ld; download limit %zu,"
        " target: the limit plus a few)\n",
        before, peak.load(), peak.load() - before, downloadSlots);

    std::string log = logged->str();
    auto done = log.find("Done with");
    std::printf("download summary: %s\n",
                done == std::string::npos ? "none (nothing downloaded?)"
                                          : log.substr(done, log.find('\n', done) - done).c_str());

    ::kill(sandboxPid, SIGTERM);
    ::waitpid(sandboxPid, nullptr, 0);
    std::system(("rm -rf " + dir).c_str());
    return runErr ? 1 : 0;
}
