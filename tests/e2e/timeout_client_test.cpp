// The small client for the metadata and keep-alive services: no proxy, a connect
// timeout and a deadline per connection.
#include "net/transfer.h"
#include "sandbox/sandbox.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ostrevo::net {
namespace {

using namespace std::chrono_literals;
using sandbox::Reply;
using sandbox::Sandbox;

class TimeoutClientE2E : public ::testing::Test {
  protected:
    testing::ScopedEnv env;
    Sandbox sb;
};

TEST_F(TimeoutClientE2E, AnswersInTimeArriveAndTheProxyIsIgnored) {
    env.set("http_proxy", "127.0.0.1:1");  // would fail every request if it were used
    Reply r;
    r.body = "i-0abc";
    sb.always("metadata", "GET", "/latest/meta-data/instance-id", r);
    auto c = NewTimeoutClient(2s, 5s);
    auto [resp, err] = c->Get(sb.metadataUrl() + "/latest/meta-data/instance-id");
    ASSERT_FALSE(err) << fmt::to_string(err);
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(resp->Body, "i-0abc");
    EXPECT_EQ(sb.requests("metadata", "/latest/meta-data/instance-id").size(), 1u);
}

TEST_F(TimeoutClientE2E, SlowAnswerFailsAtTheDeadline) {
    Reply slow;
    slow.body = "late";
    slow.delay = 30000ms;  // the sandbox cuts it short at teardown
    sb.always("metadata", "GET", "/slow", slow);
    auto c = NewTimeoutClient(1s, 300ms);
    auto started = std::chrono::steady_clock::now();
    auto [resp, err] = c->Get(sb.metadataUrl() + "/slow");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(err);
    EXPECT_EQ(resp, nullptr);
    EXPECT_LT(took, 15000ms);  // well before the answer would have come
}

TEST_F(TimeoutClientE2E, RefusedConnectionIsAnError) {
    auto c = NewTimeoutClient(1s, 1s);
    auto [resp, err] = c->Get("http://127.0.0.1:1/x");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("Get \"http://127.0.0.1:1/x\": ")) << err.message();
    // The same failure gives the same text, so it can be logged once until it changes.
    EXPECT_EQ(err.message().find(" ms:"), std::string::npos) << err.message();
    EXPECT_EQ(c->Get("http://127.0.0.1:1/x").err.message(), err.message());
}

TEST_F(TimeoutClientE2E, HeaderFieldsWithLineBreaksAreRefused) {
    auto c = NewTimeoutClient(1s, 1s);
    HTTPRequest req;
    req.URL = sb.metadataUrl() + "/x";
    req.Header.Set("X-Test", "a\r\nInjected: yes");
    auto [resp, err] = c->Do(req);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("invalid header field \"X-Test\""), std::string::npos)
        << err.message();
    EXPECT_TRUE(sb.requests().empty());
}

}  // namespace
}  // namespace ostrevo::net
