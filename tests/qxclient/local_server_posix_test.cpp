// The local server's case that counts this process's context switches in /proc.
#include "qxclient/local_server_fixture.h"
#include "support/raw_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace ostrevo::qxclient {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using ::testing::HasSubstr;

// Context switches of every thread of this process but the calling one.
long otherThreadsSwitches() {
    long n = 0;
    std::error_code ec;
    auto self = std::to_string(::gettid());
    for (auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (t.path().filename() == self) continue;
        std::ifstream in(t.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.find("voluntary_ctxt_switches:") != std::string::npos)
                n += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return n;
}

// A caller that stops in the middle of its body costs no wake-up while the
// server waits for the rest, however long the read limit.
TEST(LocalServer, WaitingForASilentCallerWakesNothing) {
    ScopedLimits limits;
    proxyLimits().readTimeout = 20s;  // beyond the settling and the watch below
    EchoServer s;
    Conn c(s.port());
    ASSERT_TRUE(c.send("POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
    ASSERT_TRUE(waitInService(*s.server, 1));
    // Until the server's threads have settled into their waits: a quiet 200 ms
    // (a wait in 1 s steps is quiet most of the time, so this ends either way).
    long before = otherThreadsSwitches();
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        long now = otherThreadsSwitches();
        if (now == before) break;
        before = now;
    }
    std::this_thread::sleep_for(4s);
    long woken = otherThreadsSwitches() - before;
    // A wait in 1 s steps would add four; one stray wake-up is the machine's.
    // ThreadSanitizer's own thread wakes the process many times a second.
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LE(woken, 1);
#else
    (void)woken;
#endif
    ASSERT_TRUE(c.send("cdefghij"));
    EXPECT_THAT(c.readUntil("body:abcdefghij"), HasSubstr("200 OK"));
}

}  // namespace
}  // namespace ostrevo::qxclient
