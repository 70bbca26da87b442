// Trailer fields on the local server's answers: announced in the head, sent after
// the last chunk, and only where HTTP/1.1 has them (a chunked body).
#include "net/local_server.h"

#include "support/raw_conn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrevo::net {
namespace {

// Declares X-T, answers "hello" (in two flushed pieces on /stream) and sets X-T last.
void trailerHandler(LocalRequest& req, ResponseWriter& w) {
    w.DeclareTrailer("X-T");
    if (req.Path == "/empty") {
        w.WriteHeader(204);
        w.SetTrailer("X-T", "done");
        return;
    }
    if (req.Path == "/stream") {
        (void)w.Write("hel");
        (void)w.Flush();
        (void)w.Write("lo");
    } else {
        (void)w.Write("hello");
    }
    // A value that would end the field and start another is never sent.
    w.SetTrailer("X-T", req.Path == "/bad" ? "a\r\nInjected: 1" : "done");
}

TEST(LocalServerTrailer, SentAfterTheLastChunkOnlyWhereTheAnswerCanCarryIt) {
    auto [server, err] = startLocalServer("127.0.0.1", 0, trailerHandler, nullptr, {});
    ASSERT_FALSE(err) << fmt::to_string(err);
    const std::string chunkedHead =
        "HTTP/1.1 200 OK\r\nTrailer: X-T\r\nTransfer-Encoding: chunked\r\nConnection: "
        "close\r\n\r\n";
    struct Case {
        std::string request;
        std::string answer;
    };
    std::vector<Case> cases = {
        {"GET /short HTTP/1.1", chunkedHead + "5\r\nhello\r\n0\r\nX-T: done\r\n\r\n"},
        {"GET /stream HTTP/1.1", chunkedHead + "3\r\nhel\r\n2\r\nlo\r\n0\r\nX-T: done\r\n\r\n"},
        {"GET /bad HTTP/1.1", chunkedHead + "5\r\nhello\r\n0\r\n\r\n"},
        // No body to carry one.
        {"HEAD /short HTTP/1.1",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
        {"GET /empty HTTP/1.1", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        // HTTP/1.0 has no chunked bodies.
        {"GET /short HTTP/1.0",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
    };
    for (auto& tc : cases) {
        testing::Conn c(server->Port());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(tc.request + "\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(c.readWhile([](const std::string&) { return true; }), tc.answer) << tc.request;
    }
}

}  // namespace
}  // namespace ostrevo::net
