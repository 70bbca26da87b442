// Huge platform replies are cut while they arrive: 64 MiB answers cost the agent
// almost no memory and end in the usual errors.
#include "audit/audit.h"
#include "base/log.h"
#include "base/misc.h"
#include "login/login_policy.h"
#include "net/transfer.h"
#include "qxclient/client.h"
#include "sandbox/sandbox.h"
#include "support/scoped_env.h"
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t hugeReply = 64 * MiB;
// Far below the 64 MiB reply. AddressSanitizer's quarantine holds freed buffers for a
// while, and ThreadSanitizer's shadow memory grows with every byte touched, so their
// builds get more room.
// A read of many megabytes costs the same there again for each end's freed buffers (in
// the quarantine) or several times over (shadow memory), so a bound is charged more.
#if defined(__SANITIZE_ADDRESS__)
constexpr long budgetKiB = 16 * 1024;
constexpr long costPerByteRead = 3;
#elif defined(__SANITIZE_THREAD__)
constexpr long budgetKiB = 32 * 1024;
constexpr long costPerByteRead = 6;
#else
constexpr long budgetKiB = 8 * 1024;
constexpr long costPerByteRead = 1;
#endif

// Peak resident memory of this process so far.
long peakKiB() {
    return testing::peakResidentKiB();
}

using testing::waitFor;

class BoundedReplyE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("SSL_CERT_FILE", sb.caFile());
        env.set("no_proxy", "127.0.0.1,localhost");
        setLogDestination(log);
        client = qxclient::NewClient(sb.apiHost(), "1", "10.0.0");
        client->StartAuth("id", "secret");
        ASSERT_TRUE(waitFor([&] { return client->AuthOK(); }, 10s));
    }
    void TearDown() override {
        client->Stop();
        setLogDestination(nullptr);
    }

    sandbox::Sandbox sb;
    testing::ScopedEnv env;
    std::shared_ptr<StringWriter> log = std::make_shared<StringWriter>();
    qxclient::ClientPtr client;
};

TEST_F(BoundedReplyE2E, HugeInstanceLookupAnswer) {
    ASSERT_FALSE(client->Self().err);  // connection and TLS state in place
    sandbox::Reply huge;
    huge.headers = {{"Content-Type", "application/json"}};
    huge.body = R"({"links":[)";
    huge.padding = hugeReply;
    sb.once("api", "GET", "/api/session/instance", huge);

    long before = peakKiB();
    auto [inst, err] = client->Self();
    long grown = peakKiB() - before;
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("Error reading/decoding findSelf response: "))
        << err.message();
    EXPECT_LT(grown, budgetKiB);

    // The client goes on as before.
    auto [again, err2] = client->Self();
    ASSERT_FALSE(err2) << fmt::to_string(err2);
    EXPECT_EQ(again->Href(), "/api/clouds/1/instances/ABC");
}

TEST_F(BoundedReplyE2E, HugeMetadataAnswer) {
    sandbox::Reply huge;
    huge.body = "i-";
    huge.padding = hugeReply;
    sb.once("metadata", "GET", "/latest/meta-data/instance-id", huge);
    auto meta = net::NewTimeoutClient(3s, 15s);

    long before = peakKiB();
    auto [resp, err] = meta->Get(sb.metadataUrl() + "/latest/meta-data/instance-id");
    long grown = peakKiB() - before;
    ASSERT_FALSE(err) << fmt::to_string(err);
    EXPECT_EQ(resp->Body.size(), MiB);
    EXPECT_TRUE(resp->Body.starts_with("i-"));
    EXPECT_LT(grown, budgetKiB);
}

// The login policy's bound is 10 MiB: no more of a larger answer is taken in.
TEST_F(BoundedReplyE2E, HugeLoginPolicyAnswer) {
    ASSERT_FALSE(client->Self().err);  // connection and TLS state in place
    sandbox::Reply huge;
    huge.headers = {{"Content-Type", "application/json"}};
    huge.body = R"({"json_class":"Quorvex::LoginPolicy","data":[1,0,false,[]]})";
    huge.padding = hugeReply;
    sb.once("api", "POST", "/api/corridon/booter/get_login_policy", huge);

    long before = peakKiB();
    auto [policy, err] = fetchLoginPolicy(*client, "qx-instance-x");
    long grown = peakKiB() - before;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              "Error reading or unmarshalling login policy: reply larger than 10485760 bytes");
    // The bound itself and little more: the body is sized once, not regrown by copies.
    EXPECT_LT(grown, costPerByteRead * static_cast<long>(loginReplyLimit / 1024) + budgetKiB / 2)
        << grown;
    EXPECT_LE(testing::longestLine(log->str()), 2 * logExcerptLimit);
}

TEST_F(BoundedReplyE2E, HugeAuditAppendRefusal) {
    auto d = audit::NewDaemon(nullptr, nullptr, [](std::string_view) {});
    d->SetAuditEntryRate(20ms);  // real time; keeps the test short
    d->SetClient(client);
    d->SetSelfHref("/api/clouds/1/instances/ABC");
    auto e = d->NewAuditEntry("huge refusal");
    e->WriteString("first\n");
    ASSERT_TRUE(waitFor([&] { return e->Id() != 0; }, 10s));
    uint64_t id = e->Id();
    ASSERT_TRUE(waitFor([&] { return sb.auditEntry(id).detail == "first\n"; }, 10s));

    sandbox::Reply refuse;
    refuse.status = 503;
    refuse.headers = {{"Content-Type", "text/plain"}};
    refuse.body = "overloaded ";
    refuse.padding = hugeReply;
    sb.once("api", "POST", fmt::format("/api/audit_entries/{}/append", id), refuse);

    long before = peakKiB();
    e->WriteString("second\n");
    // Refused once, then appended by the retry.
    ASSERT_TRUE(waitFor([&] { return sb.auditEntry(id).detail == "first\nsecond\n"; }, 15s));
    long grown = peakKiB() - before;
    EXPECT_TRUE(waitFor(
        [&] {
            return log->str().find(
                       "Error appending to audit entry: expected 204 got 503 "
                       "Service Unavailable") != std::string::npos;
        },
        10s))
        << log->str();
    EXPECT_LT(grown, budgetKiB);
    d.reset();
}

}  // namespace
}  // namespace ostrevo
