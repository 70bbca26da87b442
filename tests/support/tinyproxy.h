// tinyproxy on loopback for the proxy tests (header-only).
#pragma once

#include "support/testutil.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrevo::testing {

// Binds to port 0, so that the kernel picks a free port, and reads the choice back with
// getsockname. The socket is closed again because tinyproxy has to bind the port itself.
inline int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// True when a TCP connection to the port succeeds, whichever process is listening there.
inline bool acceptsOnLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// tinyproxy in the foreground with its own config and log; stopped by its pid.
// extraConfig adds directives (for instance "BasicAuth user password").
class TinyProxy {
  public:
    // Returns once the proxy accepts connections, or after about 5 seconds of trying (100 polls,
    // 50 ms apart). It does not report a failure itself, so a test asks running() first.
    explicit TinyProxy(const TempDir& dir, const std::string& extraConfig = "")
        : logPath_(dir.file("tinyproxy.log")) {
        using namespace std::chrono_literals;
        port_ = freeLoopbackPort();
        std::string conf = dir.file("tinyproxy.conf");
        writeFile(conf, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\n"
                                    "LogFile \"{}\"\nLogLevel Info\nMaxClients 20\n"
                                    "Allow 127.0.0.1\n{}",
                                    port_, logPath_, extraConfig));
        std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must stay unchanged until the spawn
        // has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid_, "tinyproxy", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // 0 stands for "not started". The destructor must not signal it, since kill with pid 0
        // reaches the caller's whole process group.
        if (rc != 0) pid_ = 0;
        for (int i = 0; pid_ > 0 && i < 100 && !acceptsOnLoopback(port_); ++i)
            std::this_thread::sleep_for(50ms);
    }
    // The waitpid after SIGTERM reaps the child, so no zombie is left, and the port is free for
    // later tests.
    ~TinyProxy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and wait for the same pid a second time.
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;
    bool running() const { return pid_ > 0 && acceptsOnLoopback(port_); }
    std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
    std::string log() const { return readFile(logPath_); }

  private:
    std::string logPath_;
    int port_ = 0;
    pid_t pid_ = 0;
};

}  // namespace ostrevo::testing
