// The streaming side of the one HTTP transport: the head before any body byte,
// the body in chunks, and either callback ending the transfer.
#include "net/transfer.h"
#include "sandbox/sandbox.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrevo::net {
namespace {

using namespace std::chrono_literals;
using sandbox::Reply;
using sandbox::Sandbox;

// Runs HTTPS transfers against the sandbox's storage host and checks what the streaming callbacks
// see. Each test registers its replies, then calls get(), which adds recording callbacks where the
// test gave none and hands the request to perform(). Heads and body bytes land in a Seen that the
// test compares afterwards. The environment entry takes its CA file from the sandbox, so the
// sandbox member has to be declared before it.
class HttpStreamE2E : public ::testing::Test {
  protected:
    // Records what the callbacks saw, in order: "head <status>" and the body bytes.
    struct Seen {
        std::vector<std::string> heads;
        std::string body;
        bool bodyBeforeHead = false;
    };

    // The default callbacks hold a reference to seen, which therefore has to outlive the call. A
    // callback the test supplies replaces the recording one, and that half of seen stays empty.
    HTTPResult get(const std::string& path, Seen& seen, TransferOptions o = {},
                   TransferFailure* failure = nullptr) {
        HTTPRequest req;
        req.URL = "https://" + sb.storageHost() + path;
        o.timeout = 10s;
        o.shared = false;
        if (!o.onHead)
            o.onHead = [&seen](const Response& head) {
                seen.heads.push_back(head.Status + " " + head.Header.Get("X-Mark"));
                return true;
            };
        if (!o.bodySink)
            o.bodySink = [&seen](std::string_view chunk) {
                // The flag is set at the first chunk that finds no head recorded and is not reset,
                // so a head arriving later cannot hide the wrong order.
                if (seen.heads.empty()) seen.bodyBeforeHead = true;
                seen.body.append(chunk);
                return true;
            };
        return perform(req, o, failure);
    }

    Sandbox sb;
    // Redirects are followed over TLS only, so the exchanges go to the storage host.
    testing::ScopedEnv env{"SSL_CERT_FILE", sb.caFile()};
};

TEST_F(HttpStreamE2E, HeadComesOnceBeforeTheWholeBody) {
    std::string big(300 * 1024, 'x');
    // Every 997th byte gets a letter that depends on its position: index 0 gives 'a', index 997
    // gives 'j' (997 % 26 is 9). Chunks swapped on the way would then change the text, which a
    // body of equal bytes could not show.
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    Reply ok;
    ok.body = big;
    ok.headers = {{"X-Mark", "final"}};
    sb.always("storage", "GET", "/big", ok);
    Reply moved;
    moved.status = 302;
    moved.headers = {{"Location", "/big"}, {"X-Mark", "redirect"}};
    moved.body = "moved";
    sb.always("storage", "GET", "/old", moved);
    Reply empty;
    empty.status = 204;
    empty.headers = {{"X-Mark", "none"}};
    sb.always("storage", "GET", "/empty", empty);

    struct Case {
        const char* name;
        std::string path;
        std::string head;
        std::string body;
    } cases[] = {
        {"plain", "/big", "200 OK final", big},
        {"after a redirect", "/old", "200 OK final", big},
        {"without a body", "/empty", "204 No Content none", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        TransferOptions o;
        o.maxRedirects = 3;
        o.maxBody = 10;  // does not apply while a sink takes the body
        auto [resp, err] = get(c.path, seen, o);
        ASSERT_FALSE(err) << err.message();
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(resp->StatusCode, std::stoi(c.head.substr(0, 3)));
        EXPECT_TRUE(resp->Body.empty());
        // Comparing the whole list also proves that the 302's head, marked "redirect", was not
        // passed to the callback.
        EXPECT_EQ(seen.heads, std::vector<std::string>{c.head});
        EXPECT_FALSE(seen.bodyBeforeHead);
        EXPECT_EQ(seen.body, c.body);
    }
}

TEST_F(HttpStreamE2E, EitherCallbackEndsTheTransferWithAnError) {
    Reply ok;
    ok.body = std::string(512 * 1024, 'y');
    sb.always("storage", "GET", "/data", ok);

    Seen refusedHead;
    TransferOptions noHead;
    noHead.onHead = [](const Response&) { return false; };
    TransferFailure failure;
    auto r1 = get("/data", refusedHead, noHead, &failure);
    ASSERT_TRUE(r1.err);
    EXPECT_EQ(r1.resp, nullptr);
    // get() still installed the recording sink here, so an empty body means that no byte was
    // delivered after the head was refused.
    EXPECT_TRUE(refusedHead.body.empty());
    EXPECT_EQ(failure.cause, "transfer ended by its receiver");
    EXPECT_FALSE(failure.transient);

    size_t chunks = 0, bytes = 0;
    TransferOptions oneChunk;
    oneChunk.bodySink = [&](std::string_view chunk) {
        ++chunks;
        bytes += chunk.size();
        return false;
    };
    Seen unused;
    auto r2 = get("/data", unused, oneChunk);
    ASSERT_TRUE(r2.err);
    EXPECT_EQ(r2.resp, nullptr);
    EXPECT_EQ(chunks, 1u);
    // Fewer bytes than the 512 KiB body shows that the one chunk was a part, not the whole.
    EXPECT_LT(bytes, ok.body.size());
}

TEST_F(HttpStreamE2E, ConnectionLostMidBodyIsATransientFailureAfterTheHead) {
    Reply cut;
    cut.body = std::string(64 * 1024, 'z');
    cut.closeMidBody = true;
    sb.always("storage", "GET", "/cut", cut);
    Seen seen;
    TransferFailure failure;
    auto [resp, err] = get("/cut", seen, {}, &failure);
    ASSERT_TRUE(err);
    EXPECT_EQ(resp, nullptr);
    // The reply sets no X-Mark, so the recorded head is the status, the separating blank and
    // nothing more.
    EXPECT_EQ(seen.heads, std::vector<std::string>{"200 OK "});
    EXPECT_LT(seen.body.size(), cut.body.size());
    EXPECT_TRUE(failure.transient) << failure.cause;
    EXPECT_FALSE(failure.cause.empty());
}

}  // namespace
}  // namespace ostrevo::net
