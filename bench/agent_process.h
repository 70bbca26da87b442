// Starts the real agent binary against a sandbox, in a scratch directory of its own,
// for the benchmarks that measure the whole process. Only the child it started is
// ever signalled, by its pid.
#pragma once

#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace benchagent {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A trust bundle made of the system's certificates and the sandbox's CA, so the agent
// loads as much as it would on a real server.
inline std::string systemBundleWith(const std::string& dir, const std::string& caFile) {
    std::string path = dir + "/bundle.pem";
    std::ofstream out(path, std::ios::binary);
    out << readFile("/etc/ssl/certs/ca-certificates.crt") << "\n" << readFile(caFile);
    return path;
}

// The agent's login at the sandbox; the sandbox must know the same credentials.
struct Login {
    std::string clientId = "bench";
    std::string secret = "bench-secret";
    std::string account = "1";
};

class Agent {
  public:
    // dir must exist; the agent logs into dir/agent.log and keeps its state in dir/state.
    Agent(const ostrevo::sandbox::Sandbox& sb, std::string dir, const std::string& caFile,
          const Login& login = {})
        : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_ + "/temp");
        std::vector<std::string> env = {
            "PATH=" + std::string(ORV_BENCH_SOURCE_DIR) + "/tools/standins:/usr/bin:/bin",
            "HOME=" + dir_,
            "TEMP=" + dir_ + "/temp",
            "TMPDIR=" + dir_ + "/temp",
            "ProgramData=" + dir_ + "/programdata",
            "SSL_CERT_FILE=" + caFile,
            "ORV_METADATA_URL=" + sb.metadataUrl()};
        std::vector<std::string> args = {std::string(ORV_BENCH_BINARY_DIR) + "/ostrevo",
                                         "-client_id",
                                         login.clientId,
                                         "-client_secret",
                                         login.secret,
                                         "-api_hostname",
                                         sb.apiHost(),
                                         "-account",
                                         login.account,
                                         "-boot",
                                         dir_ + "/state",
                                         "-logfile",
                                         dir_ + "/agent.log"};
        // ORV_BENCH_WRAP runs the agent under another program (strace -f -tt -o FILE, ...).
        if (const char* wrap = std::getenv("ORV_BENCH_WRAP")) {
            std::vector<std::string> pre;
            std::istringstream in(wrap);
            for (std::string w; in >> w;) pre.push_back(w);
            args.insert(args.begin(), pre.begin(), pre.end());
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string outFile = dir_ + "/agent.out";
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        started_ = std::chrono::steady_clock::now();
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Agent() { stop(); }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    pid_t pid() const { return pid_; }
    // The signal stop() sends: SIGTERM (the agent flushes its audit entries, up to 15 s)
    // unless told otherwise.
    void stopSignal(int sig) { sig_ = sig; }
    std::chrono::steady_clock::time_point started() const { return started_; }
    std::string log() const { return readFile(dir_ + "/agent.log"); }
    std::string output() const { return readFile(dir_ + "/agent.out"); }

    // Waits (bounded) until the log shows the main loop.
    bool waitOperational(std::chrono::seconds limit = std::chrono::seconds(60)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (log().find("Entering main loop") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // True once the agent has ended by itself (it is then reaped).
    bool ended() {
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, sig_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int sig_ = SIGTERM;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace benchagent
