// The agent's core in the benchmark's own process, against a qx-sandbox in a process
// of its own, so the sandbox's threads and CPU stay out of the figures. For the
// benchmarks that measure one part of the agent (script output, attachments).
#pragma once

#include "agent/state.h"
#include "audit/audit.h"
#include "base/log.h"
#include "base/misc.h"
#include "lifecycle/lifecycle.h"
#include "qxclient/client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace benchcore {

// The variables the sandbox writes to its --env-file ("export NAME='value'").
inline std::map<std::string, std::string> readEnvFile(const std::string& path) {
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

// qx-sandbox started with extraArgs, ended (by its pid) when this goes.
class SandboxProcess {
  public:
    SandboxProcess(const std::string& dir, const std::vector<std::string>& extraArgs = {}) {
        std::string envFile = dir + "/sandbox.env";
        std::string bin = std::string(ORV_BENCH_BINARY_DIR) + "/qx-sandbox";
        std::vector<std::string> args = {bin};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        args.push_back("--env-file");
        args.push_back(envFile);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execv(bin.c_str(), argv.data());
            _exit(127);
        }
        for (int i = 0; i < 500 && env.count("api_hostname") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            env = readEnvFile(envFile);
        }
    }
    ~SandboxProcess() { stop(); }
    // Ends the sandbox (by its pid) and waits for it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    bool started() const { return env.count("api_hostname") != 0; }
    std::map<std::string, std::string> env;

  private:
    pid_t pid_ = -1;
};

// Points the agent's globals at the sandbox: its trust bundle, the stand-ins first on
// PATH, spool directories under dir, a fresh state, the process log into log, an
// authenticated client and the instance found. False when the instance is not found.
inline bool connectAgent(const std::string& dir, std::map<std::string, std::string>& env,
                         std::shared_ptr<ostrevo::Writer> log) {
    using namespace ostrevo;
    ::setenv("SSL_CERT_FILE", env["SSL_CERT_FILE"].c_str(), 1);
    std::string path = std::string(ORV_BENCH_SOURCE_DIR) + "/tools/standins:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    scriptSpoolDir = dir + "/scripts";
    attachmentSpoolDir = dir + "/attachments";
    cookbookSpoolDir = dir + "/cookbooks";
    for (auto* d : {&scriptSpoolDir, &attachmentSpoolDir, &cookbookSpoolDir})
        (void)mkdirAll(*d, 0700);
    State = freshBootState(env["client_id"]);
    setLogDestination(std::move(log));
    quorvex = qxclient::NewClient(env["api_hostname"], env["account"], "10.0.0");
    quorvex->StartAuth(env["client_id"], env["client_secret"]);
    for (int i = 0; i < 500 && !quorvex->AuthOK(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !findSelf();
}

// The sandbox checked, the agent connected to it (connectAgent) and the audit daemon
// streaming through its client; entryRate, when given, replaces the audit pacing.
// False, with the reason on stderr, when a step fails.
inline bool connectAgentWithAudit(const std::string& dir, SandboxProcess& sandbox,
                                  std::shared_ptr<ostrevo::Writer> log,
                                  std::optional<ostrevo::Duration> entryRate = std::nullopt) {
    using namespace ostrevo;
    if (!sandbox.started()) {
        std::fprintf(stderr, "qx-sandbox did not start\n");
        return false;
    }
    if (!connectAgent(dir, sandbox.env, std::move(log))) {
        std::fprintf(stderr, "cannot find the instance\n");
        return false;
    }
    ad = audit::NewDaemon();
    // As the agent keeps it: the entries' text in spool files under dir
    // (ORV_BENCH_NO_SPOOL=1: in memory, for comparison).
    const char* noSpool = std::getenv("ORV_BENCH_NO_SPOOL");
    if (auto err = noSpool && *noSpool == '1' ? Error() : ad->SetSpoolDir(dir + "/audit")) {
        std::fprintf(stderr, "no audit spool: %s\n", err.message().c_str());
        return false;
    }
    if (entryRate) ad->SetAuditEntryRate(*entryRate);
    ad->SetClient(quorvex);
    ad->SetSelfHref(SelfHref());
    return true;
}

}  // namespace benchcore
