/*
 * Checks how SpinWait decides to poll and when it gives up, and that the writer returned by
 * openAppend keeps lines whole under many threads. The SpinWait cases count the calls of the ready
 * callback, which tells a poll that was withheld (no calls) from one that ran and failed. Cases
 * that need a real poll go through pollTaken; those that expect none call poll directly.
 */
#include "base/spin_wait.h"
#include "base/streams.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;

// Polling is also withheld for a moment after any poller of the process was put off
// its core; a case that needs a poll retries until one is taken.
template <class Ready>
bool pollTaken(SpinWait& spin, int& calls, Ready ready, bool& result) {
    // With a sleep of 1 ms after each attempt this gives up after 0.4 s or a little more, so the
    // caller's ASSERT_TRUE fails instead of hanging.
    for (int attempt = 0; attempt < 400; ++attempt) {
        calls = 0;
        result = spin.poll([&] {
            ++calls;
            return ready(calls);
        });
        if (calls > 0) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

#ifndef _WIN32
TEST(SpinWait, PollsUntilReadyOrTheBudgetIsSpent) {
    SpinWait spin(2000us);
    int calls = 0;
    bool got = false;
    ASSERT_TRUE(pollTaken(
        spin, calls, [](int n) { return n == 3; }, got));
    EXPECT_TRUE(got);
    EXPECT_EQ(calls, 3);

    auto t0 = SpinWait::clock::now();
    ASSERT_TRUE(pollTaken(
        spin, calls, [](int) { return false; }, got));
    EXPECT_FALSE(got);
    EXPECT_GT(calls, 1);
    // The start time also covers withheld attempts, so only the lower bound can be checked.
    EXPECT_GE(SpinWait::clock::now() - t0, 2000us);
}

TEST(SpinWait, ASlowPeerIsNotPolledForUntilItAnswersQuickly) {
    SpinWait spin(1000us);
    // The reported wait of 10 ms is ten times the budget of 1000 us, so the next poll must return
    // without calling ready.
    spin.ended(SpinWait::clock::now() - 10ms);
    int calls = 0;
    EXPECT_FALSE(spin.poll([&] { return ++calls > 0; }));
    EXPECT_EQ(calls, 0);
    spin.ended(SpinWait::clock::now());
    bool got = false;
    ASSERT_TRUE(pollTaken(
        spin, calls, [](int) { return true; }, got));
    EXPECT_TRUE(got);
}
#endif

TEST(SpinWait, NoBudgetNeverPolls) {
    SpinWait spin(0us);
    int calls = 0;
    EXPECT_FALSE(spin.poll([&] { return ++calls > 0; }));
    EXPECT_EQ(calls, 0);
}

// Threads logging at once share the file: every line must come out whole, the short
// ones written in one piece as the long ones are.
TEST(FdWriterTest, LinesFromManyThreadsStayWhole) {
    testing::TempDir dir;
    std::string path = dir.file("log");
    auto [w, err] = openAppend(path, 0600);
    ASSERT_FALSE(err) << err.message();
    constexpr int threads = 8, lines = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) {
                // Every 100th line is longer than one piece.
                size_t size = i % 100 == 0 ? 10000 : 100;
                std::string line = std::to_string(t) + " " + std::to_string(i) + " ";
                // The 1 is for the newline: after "3 17 " (5 bytes) come 94 letters and '\n', 100
                // bytes in all.
                line += std::string(size - line.size() - 1, static_cast<char>('a' + t));
                line += '\n';
                auto [n, werr] = w->Write(line);
                EXPECT_FALSE(werr);
                EXPECT_EQ(n, line.size());
            }
        });
    }
    for (auto& t : ts) t.join();
    ASSERT_FALSE(w->Close());
    std::ifstream in(path);
    std::map<int, int> next;
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d ", &t, &i), 2) << line.substr(0, 40);
        ASSERT_TRUE(t >= 0 && t < threads);
        // Lines of different threads may mix, but those of one thread must keep their order.
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        size_t size = i % 100 == 0 ? 10000 : 100;
        ASSERT_EQ(line.size() + 1, size) << "thread " << t << " line " << i;
        // A foreign letter after the last space would mean that two threads' writes were mixed.
        EXPECT_EQ(line.find_first_not_of(static_cast<char>('a' + t), line.rfind(' ') + 1),
                  std::string::npos);
    }
    EXPECT_EQ(count, threads * lines);
    auto [n, cerr] = w->Write("after close\n");
    EXPECT_TRUE(cerr);
}

}  // namespace
}  // namespace ostrevo
