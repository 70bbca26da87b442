// Streaming transfers: the head once before the body, the body in chunks, and
// either callback ending the transfer.
#include "net/transfer.h"
#include "sandbox/sandbox.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ostrevo::net {
namespace {

class HttpSink : public ::testing::Test {
  protected:
    sandbox::Sandbox sb;
    testing::ScopedEnv env{"SSL_CERT_FILE", sb.caFile()};
};

TEST_F(HttpSink, HeadOnceThenTheBodyInChunksAfterRedirects) {
    std::string big(3 * 1024 * 1024, 'x');
    // The letters vary at 4096-byte steps (a, o, c and so on), so swapped chunks can fail the
    // comparison even when the length is right.
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
    sb.addFile("/big", big);
    // The redirect has a body of its own; if it leaked into the sink, got would no longer equal
    // big.
    sb.once("storage", "GET", "/moved", {302, {{"Location", "/big"}}, "elsewhere"});

    std::vector<int> heads;
    size_t chunks = 0;
    std::string got;
    TransferOptions o;
    o.maxRedirects = 5;
    o.maxBody = 10;  // does not apply while a sink is set
    o.onHead = [&](const Response& h) {
        heads.push_back(h.StatusCode);
        EXPECT_TRUE(got.empty());
        return true;
    };
    o.bodySink = [&](std::string_view chunk) {
        ++chunks;
        got.append(chunk);
        return true;
    };
    HTTPRequest req;
    req.URL = "https://" + sb.storageHost() + "/moved";
    auto res = perform(req, o);
    ASSERT_FALSE(res.err) << fmt::to_string(res.err);
    EXPECT_EQ(res.resp->StatusCode, 200);
    EXPECT_TRUE(res.resp->Body.empty());
    EXPECT_EQ(heads, std::vector<int>{200});
    EXPECT_GT(chunks, 1u);
    EXPECT_TRUE(got == big);
}

TEST_F(HttpSink, EitherCallbackEndsTheTransfer) {
    sb.addFile("/file", std::string(1024 * 1024, 'y'));
    HTTPRequest req;
    req.URL = "https://" + sb.storageHost() + "/file";
    TransferOptions stopAtHead;
    stopAtHead.onHead = [](const Response&) { return false; };
    size_t bytes = 0;
    // Accepts whatever comes, so the error below can only stem from the refused head.
    stopAtHead.bodySink = [&](std::string_view c) {
        bytes += c.size();
        return true;
    };
    EXPECT_TRUE(perform(req, stopAtHead).err);
    EXPECT_EQ(bytes, 0u);

    TransferOptions stopInBody;
    int calls = 0;
    // Returns true on the first chunk and false on the second, so a count of 2 shows that no chunk
    // follows the refusal.
    stopInBody.bodySink = [&](std::string_view) { return ++calls < 2; };
    EXPECT_TRUE(perform(req, stopInBody).err);
    EXPECT_EQ(calls, 2);

    // Without a body the head still arrives.
    sb.once("storage", "GET", "/empty", {204, {}, ""});
    req.URL = "https://" + sb.storageHost() + "/empty";
    int heads = 0;
    TransferOptions empty;
    empty.onHead = [&](const Response& h) {
        EXPECT_EQ(h.StatusCode, 204);
        return ++heads > 0;
    };
    EXPECT_FALSE(perform(req, empty).err);
    EXPECT_EQ(heads, 1);
}

}  // namespace
}  // namespace ostrevo::net
