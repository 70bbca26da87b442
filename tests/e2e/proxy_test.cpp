// API and TSS requests through an HTTP CONNECT proxy (tinyproxy on loopback).
#include "qxclient/client_impl.h"
#include "sandbox/sandbox.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace ostrevo::qxclient {
namespace {

using namespace std::chrono_literals;
using sandbox::Sandbox;
using testing::LogCapture;
using testing::TempDir;

int freeLoopbackPort() {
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

bool accepts(int port) {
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
class TinyProxy {
  public:
    explicit TinyProxy(const TempDir& dir) : logPath_(dir.file("tinyproxy.log")) {
        port_ = freeLoopbackPort();
        std::string conf = dir.file("tinyproxy.conf");
        testing::writeFile(conf, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\n"
                                             "LogFile \"{}\"\nLogLevel Info\nMaxClients 20\n"
                                             "Allow 127.0.0.1\n",
                                             port_, logPath_));
        std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid_, "tinyproxy", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = 0;
        for (int i = 0; pid_ > 0 && i < 100 && !accepts(port_); ++i)
            std::this_thread::sleep_for(50ms);
    }
    ~TinyProxy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0 && accepts(port_); }
    std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
    std::string log() const { return testing::readFile(logPath_); }

  private:
    std::string logPath_;
    int port_ = 0;
    pid_t pid_ = 0;
};

class ProxyE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                              "NO_PROXY", "all_proxy", "ALL_PROXY"})
            env.unset(v);
        env.set("SSL_CERT_FILE", sb.caFile());
        if (!proxy.running()) GTEST_SKIP() << "tinyproxy could not be started";
        c = std::dynamic_pointer_cast<client>(NewClient(sb.apiHost(), "acct", "1.0.0"));
        c->setCredentials("id", "secret");
        c->SetTSSHostname(sb.tssHost());
    }

    // Exercises the API host (authentication and a GET) and the TSS host.
    void talk() {
        ASSERT_FALSE(c->ReAuthenticate());
        auto [inst, err] = c->Self();
        ASSERT_FALSE(err) << fmt::to_string(err);
        auto [resp, terr] = c->PostTSS("/push/acct/1/collectdv5", "text/plain", "PUTVAL a");
        ASSERT_FALSE(terr) << fmt::to_string(terr);
        EXPECT_EQ(sb.requests("tss", "/push/acct/1/collectdv5").size(), 1u);
    }

    testing::ScopedEnv env;
    Sandbox sb;
    TempDir dir;
    TinyProxy proxy{dir};
    LogCapture log;
    std::shared_ptr<client> c;
};

TEST_F(ProxyE2E, ApiAndTssRequestsAreTunnelledThroughHttpProxy) {
    ASSERT_FALSE(c->SetProxy(proxy.address()));
    talk();
    std::string plog = proxy.log();
    EXPECT_NE(plog.find("CONNECT " + sb.apiHost()), std::string::npos) << plog;
    EXPECT_NE(plog.find("CONNECT " + sb.tssHost()), std::string::npos) << plog;
    EXPECT_TRUE(log.has("Using external proxy at " + proxy.address()));
}

TEST_F(ProxyE2E, HostsInNoProxyGoDirect) {
    ASSERT_FALSE(c->SetProxy(proxy.address()));
    env.set("no_proxy", "localhost,127.0.0.1");
    talk();
    std::string plog = proxy.log();
    EXPECT_EQ(plog.find("CONNECT " + sb.apiHost()), std::string::npos) << plog;
    EXPECT_EQ(plog.find("CONNECT " + sb.tssHost()), std::string::npos) << plog;
    EXPECT_EQ(plog.find("Request ("), std::string::npos) << plog;
}

TEST_F(ProxyE2E, ClearedProxyIsNoLongerUsed) {
    ASSERT_FALSE(c->SetProxy("127.0.0.1:1"));  // nothing listens there
    auto [resp, err] = c->Get("/api/session/instance");
    EXPECT_TRUE(err);
    ASSERT_FALSE(c->SetProxy(""));
    talk();
}

}  // namespace
}  // namespace ostrevo::qxclient
