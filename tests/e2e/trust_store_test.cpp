// The process's one trust store: read once however many connections are made, the
// websocket's included; read again when SSL_CERT_FILE names another bundle or the
// bundle changes, and then no connection verified against the old one is reused.
#include "net/trust_store.h"
#include "base/os.h"
#include "net/transfer.h"
#include "qxclient/client_impl.h"
#include "qxclient/websocket.h"
#include "sandbox/sandbox.h"
#include "support/scoped_env.h"
#include "support/testutil_os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrevo::qxclient {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class TrustStore : public ::testing::Test {
  protected:
    void SetUp() override {
        env.unset("SSL_CERT_DIR");
        dir_ = fs::temp_directory_path() /
               ("orv-trust-" + std::to_string(osProcessId()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // As large as a server's: the system's certificates, the sandbox's CA last.
        bundle = (dir_ / "bundle.pem").string();
        writeAll(bundle, systemBundle() + "\n" + readAll(sb.caFile()));
        env.set("SSL_CERT_FILE", bundle);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string systemBundle() { return readAll(testing::systemCaBundleFile()); }

    HTTPResult get(bool shared) {
        HTTPRequest req;
        req.URL = "https://" + sb.apiHost() + "/api/small";
        TransferOptions o;
        o.shared = shared;
        return perform(req, o);
    }

    testing::ScopedEnv env;
    sandbox::Sandbox sb;
    fs::path dir_;
    std::string bundle;
};

TEST_F(TrustStore, ReadOnceForEveryConnectionOfTheProcessWebsocketIncluded) {
    sb.always("api", "GET", "/api/small", {200, {}, "ok"});
    uint64_t before = net::trustStoreLoads();
    for (int i = 0; i < 4; ++i) {
        for (bool shared : {false, true}) {
            auto res = get(shared);
            ASSERT_FALSE(res.err) << fmt::to_string(res.err);
            EXPECT_EQ(res.resp->StatusCode, 200);
        }
    }
    EXPECT_GE(sb.connections("api"), 5u) << "each unshared request has a connection of its own";
    EXPECT_LE(net::trustStoreLoads() - before, 1u);

    auto c = std::dynamic_pointer_cast<client>(NewClient(sb.apiHost(), "acct", "1.0.0"));
    c->setCredentials("id", "secret");
    ASSERT_FALSE(c->ReAuthenticate());
    uint64_t beforeWs = net::trustStoreLoads();
    for (int i = 0; i < 2; ++i) {
        WSDialResult r = openWSConnection(*c);
        ASSERT_FALSE(r.err) << fmt::to_string(r.err);
        (void)r.conn->Close();
    }
    EXPECT_EQ(net::trustStoreLoads(), beforeWs);
}

TEST_F(TrustStore, AnotherOrChangedBundleIsReadAfreshAndOldConnectionsAreNotReused) {
    sb.always("api", "GET", "/api/small", {200, {}, "ok"});
    ASSERT_FALSE(get(true).err);  // leaves a pooled connection behind

    // The same file, now without the sandbox's CA: the pooled connection must not help.
    writeAll(bundle, systemBundle());
    auto res = get(true);
    ASSERT_TRUE(res.err);
    EXPECT_NE(res.err.message().find("certificate not trusted"), std::string::npos)
        << res.err.message();

    // Another file naming the CA alone.
    env.set("SSL_CERT_FILE", sb.caFile());
    res = get(true);
    ASSERT_FALSE(res.err) << fmt::to_string(res.err);
}

TEST_F(TrustStore, TextAroundTheCertificatesIsSkippedAndGarbageTrustsNothing) {
    sb.always("api", "GET", "/api/small", {200, {}, "ok"});
    // Text between and around the blocks, the CA in the middle of the bundle.
    writeAll(bundle, "# comment\n" + readAll(sb.caFile()) + "\ntrailing text\n" + systemBundle());
    auto res = get(false);
    ASSERT_FALSE(res.err) << fmt::to_string(res.err);
    writeAll(bundle, "not a certificate at all\n");
    res = get(false);
    ASSERT_TRUE(res.err);
    EXPECT_NE(res.err.message().find("certificate not trusted"), std::string::npos)
        << res.err.message();
}

}  // namespace
}  // namespace ostrevo::qxclient
