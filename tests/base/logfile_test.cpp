// The process log's file: rotation by size, a rename or delete from outside, the
// start-up lines handed from the console, and fatal errors reaching the event log.
#include "base/logfile.h"

#include "base/log.h"
#include "base/os.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace ostrevo {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using testing::TempDir;

LogFileLimits limits(std::int64_t maxBytes, int files) {
    LogFileLimits l;
    l.maxBytes = maxBytes;
    l.files = files;
    l.checkEvery = Duration::zero();
    return l;
}

struct Reports {
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    RotatingLogFile::ReportFunc func() {
        return [lines = lines](const std::string& line) { lines->push_back(line); };
    }
};

std::shared_ptr<RotatingLogFile> open(const std::string& path, LogFileLimits l,
                                      RotatingLogFile::ReportFunc report) {
    auto [file, err] = RotatingLogFile::Open(path, 0600, l, std::move(report));
    EXPECT_FALSE(err) << err.message();
    return file;
}

TEST(RotatingLogFile, RotatesWholeLinesInOrderWithinTheFileCount) {
    struct Case {
        std::int64_t maxBytes;
        int files;
        int threads;
        int linesEach;
        bool allKept;  // the files hold everything written
    } cases[] = {
        {4096, 6, 4, 100, true},   // about 17 KB over five files
        {1000, 3, 4, 200, false},  // 22 KB into at most 3 KB: the oldest go
        {300, 1, 2, 50, false},    // one file only, started afresh each time
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::Message() << tc.maxBytes << " x " << tc.files);
        TempDir dir;
        std::string path = dir.file("agent.log");
        Reports reports;
        auto file = open(path, limits(tc.maxBytes, tc.files), reports.func());
        ASSERT_TRUE(file);
        std::vector<std::thread> writers;
        for (int t = 0; t < tc.threads; ++t)
            writers.emplace_back([&, t] {
                for (int n = 0; n < tc.linesEach; ++n)
                    EXPECT_FALSE(
                        file->Write(fmt::format("2027/01/03 10:00:00 writer {} line {:04}\n", t, n))
                            .err);
            });
        for (auto& w : writers) w.join();
        ASSERT_FALSE(file->Close());
        EXPECT_TRUE(reports.lines->empty()) << (*reports.lines)[0];

        EXPECT_FALSE(std::filesystem::exists(fmt::format("{}.{}", path, tc.files)));
        std::string all;  // oldest first
        for (int k = tc.files - 1; k >= 0; --k) {
            std::string name = k == 0 ? path : fmt::format("{}.{}", path, k);
            // Everything fits: the files above the last one written are not there yet.
            if (tc.allKept && k > 0 && !std::filesystem::exists(name)) continue;
            ASSERT_TRUE(std::filesystem::exists(name)) << name;
            std::string text = readFile(name);
            EXPECT_LE(static_cast<std::int64_t>(text.size()), tc.maxBytes) << name;
            // Rotated only when the next line would not fit.
            if (k > 0) {
                EXPECT_GT(static_cast<std::int64_t>(text.size()), tc.maxBytes - 64) << name;
            }
            all += text;
        }
        std::regex line("2027/01/03 10:00:00 writer ([0-9]+) line ([0-9]{4})\n");
        std::map<int, int> last;  // writer -> last line number seen
        std::string rest = all;
        for (std::smatch m;
             std::regex_search(rest, m, line, std::regex_constants::match_continuous);
             rest = m.suffix()) {
            int t = std::stoi(m[1].str());
            int n = std::stoi(m[2].str());
            auto it = last.find(t);
            if (it == last.end()) {
                if (tc.allKept) {
                    EXPECT_EQ(n, 0) << "writer " << t;
                }
            } else {
                EXPECT_EQ(n, it->second + 1) << "writer " << t;  // in order, none missing
            }
            last[t] = n;
        }
        EXPECT_EQ(rest, "") << "a line was split or mixed";
        // What is kept is the newest part: every writer seen has its last line there.
        if (tc.allKept) {
            ASSERT_EQ(last.size(), static_cast<size_t>(tc.threads));
        }
        ASSERT_FALSE(last.empty());
        for (auto [t, n] : last) EXPECT_EQ(n, tc.linesEach - 1) << "writer " << t;
    }
}

TEST(RotatingLogFile, AFileRenamedOrDeletedFromOutsideIsFollowedByAFreshOne) {
    TempDir dir;
    std::string path = dir.file("agent.log");
    Reports reports;
    auto file = open(path, limits(0, 5), reports.func());
    ASSERT_TRUE(file);
    ASSERT_FALSE(file->Write("one\n").err);
    // The administrator moves the open file away, then deletes the next one.
    ASSERT_EQ(osRename(path, path + ".saved"), 0) << std::strerror(errno);
    ASSERT_FALSE(file->Write("two\n").err);
    EXPECT_EQ(readFile(path + ".saved"), "one\n");
    EXPECT_EQ(readFile(path), "two\n");
    ASSERT_EQ(osRemoveFile(path), 0) << std::strerror(errno);
    ASSERT_FALSE(file->Write("three\n").err);
    ASSERT_FALSE(file->Write("four\n").err);
    // Windows lets a deleted file that is still open keep its name until it is closed.
    EXPECT_THAT(readFile(path), ::testing::EndsWith("three\nfour\n"));
    EXPECT_TRUE(reports.lines->empty());
    ASSERT_FALSE(file->Close());
}

TEST(RotatingLogFile, AFailedRotationIsReportedOnceAndAppendingGoesOn) {
    TempDir dir;
    std::string path = dir.file("agent.log");
    // A directory where the first older file belongs: the rename cannot replace it.
    std::filesystem::create_directories(path + ".1");
    testing::writeFile(path + ".1/keep", "x");
    Reports reports;
    auto file = open(path, limits(30, 2), reports.func());
    ASSERT_TRUE(file);
    std::string expected;
    for (int n = 0; n < 10; ++n) {
        std::string line = fmt::format("line {}\n", n);
        ASSERT_FALSE(file->Write(line).err);
        expected += line;
    }
    EXPECT_EQ(readFile(path), expected);
    ASSERT_EQ(reports.lines->size(), 1u);
    EXPECT_THAT((*reports.lines)[0], HasSubstr("Log file rotation failed, appending to " + path));

    // Once the way is free the next rotation goes through.
    std::filesystem::remove_all(path + ".1");
    for (int n = 10; n < 20; ++n) ASSERT_FALSE(file->Write(fmt::format("line {}\n", n)).err);
    ASSERT_FALSE(file->Close());
    EXPECT_TRUE(std::filesystem::is_regular_file(path + ".1"));
    EXPECT_THAT(readFile(path + ".1") + readFile(path), HasSubstr("line 19\n"));
    EXPECT_EQ(reports.lines->size(), 1u);
}

TEST(RotatingLogFile, LimitsComeFromTheEnvironment) {
    struct Case {
        const char* maxBytes;
        const char* files;
        std::int64_t wantBytes;
        int wantFiles;
        size_t problems;
    } cases[] = {
        {nullptr, nullptr, 10 * 1024 * 1024, 5, 0},
        {"1048576", "3", 1048576, 3, 0},
        {"0", "1", 0, 1, 0},
        {"10MB", "0", 10 * 1024 * 1024, 5, 2},
        {"-5", "many", 10 * 1024 * 1024, 5, 2},
    };
    for (const auto& tc : cases) {
        testing::ScopedEnv env;
        if (tc.maxBytes)
            env.set("ORV_LOG_MAX_BYTES", tc.maxBytes);
        else
            env.unset("ORV_LOG_MAX_BYTES");
        if (tc.files)
            env.set("ORV_LOG_FILES", tc.files);
        else
            env.unset("ORV_LOG_FILES");
        auto [l, problems] = logFileLimitsFromEnv();
        EXPECT_EQ(l.maxBytes, tc.wantBytes) << (tc.maxBytes ? tc.maxBytes : "unset");
        EXPECT_EQ(l.files, tc.wantFiles) << (tc.files ? tc.files : "unset");
        EXPECT_EQ(problems.size(), tc.problems);
    }
}

TEST(StartupLogCopy, TheFileBeginsWithWhatTheConsoleHad) {
    auto console = std::make_shared<StringWriter>();
    auto file = std::make_shared<StringWriter>();
    StartupLogCopy copy(console);
    ASSERT_FALSE(copy.Write("version\n").err);
    ASSERT_FALSE(copy.Write("Switching logging to x\n").err);
    ASSERT_FALSE(copy.SwitchTo(file));
    ASSERT_FALSE(copy.Write("Ostrevo10 has started logging here\n").err);
    EXPECT_EQ(console->str(), "version\nSwitching logging to x\n");
    EXPECT_EQ(file->str(), "version\nSwitching logging to x\nOstrevo10 has started logging here\n");
}

TEST(FatalError, TheLineAlsoGoesToTheEventLog) {
    struct Exited {};
    auto savedExit = fatalExit;
    auto savedEvent = fatalEvent;
    bool savedMode = selfCheckMode;
    std::vector<std::string> events;
    fatalExit = [](int) { throw Exited{}; };
    fatalEvent = [&](const std::string& m) { events.push_back(m); };
    for (bool selfCheck : {false, true}) {
        selfCheckMode = selfCheck;
        testing::LogCapture log;
        EXPECT_THROW(fatalError("Can't create log file {}: {}", "x.log", "denied"), Exited);
        std::string want = std::string(selfCheck ? "Self-check failed: " : "") +
                           "Can't create log file x.log: denied";
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), want);
        EXPECT_TRUE(log.has(want + "\n"));
    }
    EXPECT_EQ(events.size(), 2u);
    fatalExit = savedExit;
    fatalEvent = savedEvent;
    selfCheckMode = savedMode;
}

}  // namespace
}  // namespace ostrevo
