// A reverse proxy doing the local interface's job, as the peer a user would put
// in the agent's place: plain HTTP in on loopback, HTTPS with kept-alive
// connections out to the sandbox's API host, trusting only the sandbox's CA, the
// caller's secret checked and the agent's headers added. One worker, its config
// and files in a directory of its own; only the master it started is signalled,
// by its pid.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace benchagent {

class PeerProxy {
  public:
    // The program: ORV_BENCH_NGINX, else the Debian package's path.
    static std::string program() {
        const char* env = std::getenv("ORV_BENCH_NGINX");
        std::string path = env && *env ? env : "/usr/sbin/nginx";
        return ::access(path.c_str(), X_OK) == 0 ? path : "";
    }

    // apiHost "127.0.0.1:PORT"; headers "Name: value", added to each request.
    PeerProxy(const std::string& dir, const std::string& apiHost, const std::string& caFile,
              const std::string& secret, const std::vector<std::string>& headers) {
        const std::string exe = program();
        if (exe.empty()) return;
        std::filesystem::create_directories(dir);
        port_ = freePort();
        std::ofstream conf(dir + "/proxy.conf");
        conf << "worker_processes 1;\ndaemon off;\n"
             << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << dir << "/proxy.pid;\n"
             << "error_log " << dir << "/error.log warn;\n"
             << "events { worker_connections 4096; }\n"
             << "http {\n  access_log off;\n"
             << "  client_body_temp_path " << dir << "/body;\n"
             << "  proxy_temp_path " << dir << "/proxy;\n"
             << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
             << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
             << "  scgi_temp_path " << dir
             << "/scgi;\n"
             // The agent sets no limit on a kept-alive connection's requests.
             << "  keepalive_requests 100000000;\n"
             << "  upstream api {\n    server " << apiHost << ";\n"
             << "    keepalive 128;\n    keepalive_requests 100000000;\n  }\n"
             << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
             << "    location /api/ {\n"
             << "      if ($http_x_orv_secret != \"" << secret << "\") { return 403; }\n"
             << "      proxy_pass https://api;\n"
             << "      proxy_http_version 1.1;\n"
             << "      proxy_set_header Connection \"\";\n"
             << "      proxy_set_header Host " << apiHost << ";\n"
             << "      proxy_set_header X-ORV-Secret \"\";\n";
        for (auto& h : headers) {
            auto colon = h.find(':');
            conf << "      proxy_set_header " << h.substr(0, colon) << " \"" << h.substr(colon + 2)
                 << "\";\n";
        }
        // The certificate names the host by its address and as localhost; the
        // proxy matches names only, so it checks the latter.
        conf << "      proxy_ssl_server_name on;\n      proxy_ssl_name localhost;\n"
             << "      proxy_ssl_trusted_certificate " << caFile << ";\n"
             << "      proxy_ssl_verify on;\n      proxy_ssl_session_reuse on;\n"
             << "    }\n  }\n}\n";
        conf.close();

        std::vector<std::string> args = {
            exe, "-p", dir, "-c", dir + "/proxy.conf", "-e", dir + "/error.log"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&master_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            master_ = -1;
            return;
        }
        // Up when it accepts a connection and its one worker is there.
        for (int i = 0; i < 500 && (worker_ <= 0 || !accepts()); ++i) {
            int status = 0;
            if (::waitpid(master_, &status, WNOHANG) == master_) {
                master_ = -1;
                return;
            }
            worker_ = childOf(master_);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PeerProxy() {
        if (master_ <= 0) return;
        ::kill(master_, SIGTERM);
        int status = 0;
        ::waitpid(master_, &status, 0);
    }
    PeerProxy(const PeerProxy&) = delete;
    PeerProxy& operator=(const PeerProxy&) = delete;

    bool up() const { return master_ > 0 && worker_ > 0; }
    int port() const { return port_; }
    pid_t master() const { return master_; }
    pid_t worker() const { return worker_; }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    // A port the kernel just handed out and freed again: the proxy cannot be
    // asked for port 0 and tell which it got.
    static int freePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        int port = 0;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        if (fd >= 0) ::close(fd);
        return port;
    }
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port_);
        bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }
    // The first process whose parent is pid, from /proc/N/stat; 0 when none.
    static pid_t childOf(pid_t pid) {
        DIR* d = ::opendir("/proc");
        if (!d) return 0;
        pid_t found = 0;
        while (dirent* e = ::readdir(d)) {
            pid_t n = static_cast<pid_t>(std::atoi(e->d_name));
            if (n <= 0) continue;
            std::ifstream in("/proc/" + std::to_string(n) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            long ppid = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
                ppid == pid) {
                found = n;
                break;
            }
        }
        ::closedir(d);
        return found;
    }

    pid_t master_ = -1;
    pid_t worker_ = 0;
    int port_ = 0;
};

}  // namespace benchagent
