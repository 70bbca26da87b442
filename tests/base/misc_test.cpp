#include "base/misc.h"
#include "agent/state.h"
#include "base/chan.h"
#include "base/log.h"
#include "base/os.h"
#include "base/verbs.h"
#include "base/zone.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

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

#ifdef _WIN32
// Sets a file's creation time, as a file made long ago (or one handed the time of
// an earlier file of its name) has it.
void setCreationTime(const std::string& path, Time t) {
    auto since1601 =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
        116444736000000000LL;
    ULARGE_INTEGER u;
    u.QuadPart = static_cast<unsigned long long>(since1601);
    FILETIME ft{u.LowPart, u.HighPart};
    HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    EXPECT_TRUE(SetFileTime(h, &ft, nullptr, nullptr)) << path;
    CloseHandle(h);
}
#endif

TEST(FileReplace, TakesThePlaceOfTheOldFileWithANewCreationTime) {
    testing::TempDir dir;
    const std::string path = dir.file("record");
    testing::writeFile(path, "old content");
#ifdef _WIN32
    const Time longAgo = Clock::now() - std::chrono::hours(24 * 365);
    // Wine keeps no creation time of its own (the host's birth time stands in), so
    // the old one cannot be set there.
    if (!testing::underWine()) {
        setCreationTime(path, longAgo);
        ASSERT_LT(timestamps(path).value.creation, longAgo + std::chrono::hours(1));
    }
#endif
    // A temporary file left behind by a crash is no obstacle.
    testing::writeFile(path + ".tmp", "half a record");

    const Time before = Clock::now() - std::chrono::seconds(5);  // coarse file times
    auto failed = replaceFile(path, "new content", 0600);
    ASSERT_FALSE(failed) << failed.err.message();
    EXPECT_EQ(testing::readFile(path), "new content");
    EXPECT_FALSE(testing::fileExists(path + ".tmp"));
    auto [times, err] = timestamps(path);
    ASSERT_FALSE(err) << err.message();
    EXPECT_GT(times.creation, before);

    // Again at once: the name was just given up, and the creation time is still that
    // of the latest replacement.
    ASSERT_FALSE(replaceFile(path, "newer content", 0600));
    EXPECT_EQ(testing::readFile(path), "newer content");
    EXPECT_GT(timestamps(path).value.creation, before);
}

// A name beyond ASCII, in the narrow encoding every other file call of the process
// uses (the ANSI code page on Windows).
TEST(FileReplace, ANameBeyondAsciiIsReplacedInPlace) {
#ifdef _WIN32
    char name[16] = {};
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(CP_ACP, 0, L"r\u00e9cord", -1, name, sizeof name, nullptr, &lossy);
    if (n <= 0 || lossy) GTEST_SKIP() << "no \u00e9 in this code page";
#else
    const char* name =
        "r\xC3\xA9"
        "cord";
#endif
    testing::TempDir dir;
    const std::string path = dir.file(name);
    testing::writeFile(path, "old content");
    auto failed = replaceFile(path, "new content", 0600);
    ASSERT_FALSE(failed) << failed.err.message();
    EXPECT_EQ(testing::readFile(path), "new content");
    EXPECT_FALSE(osPathPresent(path + ".tmp"));
    failed = replaceFile(dir.path(), "content", 0600);
    EXPECT_TRUE(failed.creating);
}

TEST(FileReplace, FailuresKeepTheOldContentAndLeaveNoTemporaryFile) {
    testing::TempDir dir;

    // Something other than a file at the path is refused before anything is written.
    const std::string directory = dir.file("directory");
    ASSERT_FALSE(mkdirAll(directory, 0700));
    auto failed = replaceFile(directory, "content", 0600);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed.creating);
    EXPECT_EQ(failed.err.message(), "open " + directory + ": not a regular file");
    EXPECT_TRUE(osIsDirectory(directory));
    EXPECT_FALSE(osPathPresent(directory + ".tmp"));

    // The temporary file cannot be made (a directory holds its name).
    const std::string path = dir.file("record");
    testing::writeFile(path, "old content");
    ASSERT_FALSE(mkdirAll(path + ".tmp", 0700));
    failed = replaceFile(path, "new content", 0600);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed.creating);
    EXPECT_THAT(failed.err.message(), ::testing::StartsWith("open " + path + ".tmp: "));
    EXPECT_EQ(testing::readFile(path), "old content");
    EXPECT_TRUE(osIsDirectory(path + ".tmp"));

#ifdef _WIN32
    // Written, but the old file is open without leave to delete it, so the new one
    // cannot take its place.
    const std::string held = dir.file("held");
    testing::writeFile(held, "old content");
    HANDLE h = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    failed = replaceFile(held, "new content", 0600);
    CloseHandle(h);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed.creating);
    EXPECT_THAT(failed.err.message(),
                ::testing::StartsWith("rename " + held + ".tmp " + held + ": "));
    EXPECT_EQ(testing::readFile(held), "old content");
    EXPECT_FALSE(osPathPresent(held + ".tmp"));
#endif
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

// A zone name as the system gives it, and the text logs and audit entries show.
// Whatever the local zone: UTC, to the second, and days before 1970 too.
TEST(RFC3339UTC, SecondsInUTCWithZ) {
    struct Case {
        Time t;
        std::string text;
    };
    std::vector<Case> cases = {
        {Time(std::chrono::seconds(0)), "1970-01-01T00:00:00Z"},
        {Time(std::chrono::seconds(1'900'000'000) + std::chrono::milliseconds(999)),
         "2030-03-17T17:46:40Z"},
        {Time(std::chrono::seconds(951'782'400)), "2000-02-29T00:00:00Z"},
        {Time(std::chrono::seconds(-1)), "1969-12-31T23:59:59Z"},
    };
    for (auto& tc : cases) EXPECT_EQ(formatRFC3339UTC(tc.t), tc.text);
}

TEST(ZoneText, AnAbbreviationOrTheNumericOffset) {
    struct Case {
        const char* name;
        long offset;
        const char* want;
    };
    for (const auto& c : {
             Case{"UTC", 0, "UTC"},
             {"CET", 3600, "CET"},
             {"+0530", 19800, "+0530"},
             {"-03", -10800, "-03"},
             {"Coordinated Universal Time", 0, "UTC"},
             {"W. Europe Daylight Time", 7200, "+02"},
             {"India Standard Time", 19800, "+0530"},
             {"Newfoundland Standard Time", -12600, "-0330"},
             {"Pacific Standard Time", -28800, "-08"},
             {"Hora est\xC3\xA1ndar romance", 3600, "+01"},
             {"", 0, "UTC"},
         })
        EXPECT_EQ(zoneAbbreviation(c.name, c.offset), c.want) << c.name;
}

// "Starting at" and message expiry times end in the zone as Linux prints it, on
// every build.
TEST(ZoneText, LocalTimeEndsInTheShortZone) {
    static const std::regex form(
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "([A-Za-z]{3,6}|[+-][0-9]{2}([0-9]{2})?)");
    std::time_t now = std::time(nullptr);
    std::string text = formatTimeZone(now);
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_EQ(text.substr(20), osLocalTime(now).zone);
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
