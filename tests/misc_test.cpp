#include "base/misc.h"
#include "base/chan.h"
#include "base/log.h"
#include "base/verbs.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>
#include <vector>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;

struct SleepRecorder {
    std::vector<Duration> sleeps;
    testing::ScopedOverride<std::function<void(Duration)>> sleep{
        timeSleep, [this](Duration d) { sleeps.push_back(d); }};
};

TEST(WithBackOff, FailingOperationSleepsAfterEveryAttempt) {
    SleepRecorder rec;
    int calls = 0;
    Error err = withBackOff(3, [&] { return errorf("fail {}", ++calls); });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(err.message(), "fail 3");
    EXPECT_THAT(rec.sleeps, ::testing::ElementsAre(Duration(1s), Duration(2s), Duration(4s)));
}

TEST(WithBackOff, DelayCapsAtSixtySeconds) {
    SleepRecorder rec;
    (void)withBackOff(9, [] { return Error("x"); });
    ASSERT_EQ(rec.sleeps.size(), 9u);
    EXPECT_EQ(rec.sleeps[5], Duration(32s));
    EXPECT_EQ(rec.sleeps[6], Duration(60s));
    EXPECT_EQ(rec.sleeps[8], Duration(60s));
}

TEST(WithBackOff, SuccessAtOnceNeitherSleepsNorRetries) {
    SleepRecorder rec;
    int calls = 0;
    EXPECT_FALSE(withBackOff(5, [&] {
        ++calls;
        return Error();
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(rec.sleeps.empty());
}

TEST(WithBackOff, NoAttemptsNeverRuns) {
    int calls = 0;
    EXPECT_FALSE(withBackOff(0, [&] {
        ++calls;
        return Error("x");
    }));
    EXPECT_EQ(calls, 0);
}

TEST(ReadLimited, StopsAtTheLimitWithoutError) {
    StringReader big(std::string(2 * MiB, 'a'));
    auto [data, err] = ReadLimited(big, MiB);
    EXPECT_FALSE(err);
    EXPECT_EQ(data.size(), MiB);

    StringReader small("hello");
    auto [all, err2] = ReadLimited(small, MiB);
    EXPECT_FALSE(err2);
    EXPECT_EQ(all, "hello");
}

TEST(ReadLimited, ReturnsReadErrorsWithWhatCameBefore) {
    struct Broken : Reader {
        int n = 0;
        Result<size_t> Read(char* buf, size_t) override {
            if (n++ == 0) {
                buf[0] = 'x';
                return {1, {}};
            }
            return {0, Error("connection reset")};
        }
    } r;
    auto [data, err] = ReadLimited(r, 10);
    EXPECT_EQ(data, "x");
    EXPECT_EQ(err.message(), "connection reset");
}

// A name outside ASCII is made, replaced and read back as the same bytes every
// other file call of the agent uses; the temporary file goes with the replacement.
TEST(ReplaceFile, NonAsciiNameIsReplacedInPlace) {
    testing::TempDir dir;
    const std::string path = dir.file("\xc3\xa9tat-\xc3\xb8");
    for (std::string content : {"first\n", "second, longer\n"}) {
        auto failed = replaceFile(path, content, 0600);
        ASSERT_FALSE(failed) << failed.err.message();
        EXPECT_EQ(testing::readFile(path), content);
        EXPECT_FALSE(testing::fileExists(path + ".tmp"));
    }
}

TEST(ReplacePassword, MasksCredentialsKeepsSchemeAndUser) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"proxy.example:3128", "proxy.example:3128"},
        {"http://proxy:3128", "http://proxy:3128"},
        {"http://bob:s3cret@proxy:3128", "http://bob:...@proxy:3128"},
        {"https://bob:p@ss:w@rd@proxy", "https://bob:...@proxy"},
        {"bob:pw@proxy", "bob:...@proxy"},
    };
    for (auto& c : cases) EXPECT_EQ(replacePassword(c.in), c.out) << c.in;
}

TEST(CarriageReturnAdder, AddsCarriageReturnsAndCountsThem) {
    auto inner = std::make_shared<StringWriter>();
    carriageReturnAdder w(inner);
    auto [n, err] = w.Write("a\nb\n");
    EXPECT_FALSE(err);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(inner->str(), "a\r\nb\r\n");
}

TEST(Quote, EscapesLikeTheRecordingFormat) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"bad\xff\xc3", "\"bad\\xff\\xc3\""},
        {"\xc2\x85", "\"\\u0085\""},
        {std::string("\0", 1), "\"\\x00\""},
    };
    for (auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(ShortestG, ExponentBelowOneTenThousandthAndFromAMillion) {
    struct Case {
        double in;
        const char* out;
    } cases[] = {
        {1e6, "1e+06"},         {999999, "999999"}, {1234567, "1.234567e+06"},
        {0.0001, "0.0001"},     {0.00001, "1e-05"}, {1.5e-5, "1.5e-05"},
        {12.5, "12.5"},         {-2.5, "-2.5"},     {0, "0"},
        {100, "100"},           {0.1, "0.1"},       {1e21, "1e+21"},
        {123456.7, "123456.7"},
    };
    for (auto& c : cases) EXPECT_EQ(shortestG(c.in), c.out) << c.in;
}

TEST(Verbs, ListsAndMaps) {
    EXPECT_EQ(vList(std::vector<std::string>{"a", "b", ""}), "[a b ]");
    EXPECT_EQ(vList(std::vector<int>{}), "[]");
    EXPECT_EQ(vMap(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
}

TEST(Chan, RendezvousSendWaitsForReceiver) {
    Chan<int> ch(0);
    EXPECT_FALSE(ch.trySend(1));  // nobody is receiving
    std::thread t([&] { EXPECT_TRUE(ch.send(7)); });
    EXPECT_EQ(ch.receive(), 7);
    t.join();
}

TEST(Chan, BoundedCloseAndDeadline) {
    Chan<int> ch(2);
    EXPECT_TRUE(ch.trySend(1));
    EXPECT_TRUE(ch.trySend(2));
    EXPECT_FALSE(ch.trySend(3));
    EXPECT_EQ(ch.receive(), 1);
    ch.close();
    EXPECT_FALSE(ch.send(4));
    EXPECT_EQ(ch.receive(), 2);  // drained after close
    EXPECT_EQ(ch.receive(), std::nullopt);
    Chan<int> empty(1);
    EXPECT_EQ(empty.receiveFor(10ms), std::nullopt);
}

TEST(ProcessLog, LinesStartWithLocalTimeAndEndWithOneLineFeed) {
    std::string text;
    {
        testing::LogCapture capture;
        logf("hello {}", 1);
        logf("already ended\n");
        text = capture.text();
    }
    // std::regex: GoogleTest's own regular expressions on Windows know no classes or counts.
    static const std::regex lines(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} hello 1\n"
        "[0-9/]{10} [0-9:]{8} already ended\n");
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST(ProcessLog, TimePrefixFollowsTheClockEverySecond) {
    // 2026-03-04 05:06:07 local time, and moves from there.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    const Time base = Clock::from_time_t(std::mktime(&tm));
    Time now = base;
    testing::ScopedOverride<std::function<Time()>> clock{timeNow, [&] { return now; }};
    std::string text;
    {
        testing::LogCapture capture;
        for (auto at : {0ms, 999ms, 1000ms, 61000ms, 0ms}) {
            now = base + at;
            logf("line");
        }
        text = capture.text();
    }
    EXPECT_EQ(text,
              "2026/03/04 05:06:07 line\n"
              "2026/03/04 05:06:07 line\n"
              "2026/03/04 05:06:08 line\n"
              "2026/03/04 05:07:08 line\n"
              "2026/03/04 05:06:07 line\n");
}

}  // namespace
}  // namespace ostrevo
