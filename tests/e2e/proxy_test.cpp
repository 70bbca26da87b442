// API and TSS requests through an HTTP CONNECT proxy (tinyproxy on loopback).
#include "qxclient/client_impl.h"
#include "sandbox/sandbox.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/testutil.h"
#include "support/tinyproxy.h"

#include <gtest/gtest.h>

namespace ostrevo::qxclient {
namespace {

using namespace std::chrono_literals;
using sandbox::Sandbox;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyProxy;

class ProxyE2E : public ::testing::Test {
  protected:
    // Proxy variables of the machine running the tests would change which requests are tunnelled,
    // so all spellings are cleared before the client is made.
    void SetUp() override {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                              "NO_PROXY", "all_proxy", "ALL_PROXY"})
            env.unset(v);
        env.set("SSL_CERT_FILE", sb.caFile());
        // A skip in SetUp also keeps the test body from running, so c is never used while null.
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

    // Declared first and destroyed last, so the environment is restored after everything that used
    // it. The proxy takes dir and must come after it.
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
    // tinyproxy logs a CONNECT line with host and port for each tunnel, which shows that the
    // requests did not go direct.
    std::string plog = proxy.log();
    EXPECT_NE(plog.find("CONNECT " + sb.apiHost()), std::string::npos) << plog;
    EXPECT_NE(plog.find("CONNECT " + sb.tssHost()), std::string::npos) << plog;
    EXPECT_TRUE(log.has("Using external proxy at " + proxy.address()));
}

TEST_F(ProxyE2E, HostsInNoProxyGoDirect) {
    ASSERT_FALSE(c->SetProxy(proxy.address()));
    // Set after SetProxy(), so the exception has to take effect without the proxy being configured
    // again.
    env.set("no_proxy", "localhost,127.0.0.1");
    talk();
    std::string plog = proxy.log();
    EXPECT_EQ(plog.find("CONNECT " + sb.apiHost()), std::string::npos) << plog;
    EXPECT_EQ(plog.find("CONNECT " + sb.tssHost()), std::string::npos) << plog;
    // Also rules out a request that reached the proxy by a method other than CONNECT.
    EXPECT_EQ(plog.find("Request ("), std::string::npos) << plog;
}

TEST_F(ProxyE2E, ClearedProxyIsNoLongerUsed) {
    // The failing GET proves that the dead proxy was really in use. Without it, the success after
    // clearing would say nothing.
    ASSERT_FALSE(c->SetProxy("127.0.0.1:1"));  // nothing listens there
    auto [resp, err] = c->Get("/api/session/instance");
    EXPECT_TRUE(err);
    ASSERT_FALSE(c->SetProxy(""));
    talk();
}

}  // namespace
}  // namespace ostrevo::qxclient
