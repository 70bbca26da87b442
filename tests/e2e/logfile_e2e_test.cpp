// The agent's log file while it runs: renamed and deleted from outside, and
// rotated by size, it goes on logging with nothing lost.
#include "sandbox/sandbox.h"
#include "support/local_curl.h"
#include "support/sandbox_env.h"
#include "support/testutil.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::readFile;

class LogFileE2E : public ::testing::Test {
  protected:
    void start(const std::string& maxBytes, const std::string& files) {
        sb.setCredentials("cid", "secret7");
        auto env = testing::sandboxAgentEnv(dir, sb);
        env["ORV_LOG_MAX_BYTES"] = maxBytes;
        env["ORV_LOG_FILES"] = files;
        agent = std::make_unique<testing::Child>(
            std::vector<std::string>{testing::agentBinary(), "--boot=" + dir.file("state"),
                                     "--client_id=cid", "--client_secret=secret7",
                                     "--api_hostname=" + sb.apiHost(), "--account=42", "-logfile",
                                     log},
            env);
        ASSERT_TRUE(testing::waitForFileText(log, "Entering main loop", 60s)) << readFile(log);
        std::smatch m;
        std::string text = readFile(dir.file("programdata/Quorvex/Ostrevo/secret"));
        ASSERT_TRUE(
            std::regex_search(text, m, std::regex("QX_ORV_PORT=([0-9]+)\nQX_ORV_SECRET=(.*)\n")));
        port = std::stoi(m[1].str());
        secret = m[2].str();
    }
    void TearDown() override {
        if (!agent) return;
        agent->signal(SIGTERM);
        EXPECT_TRUE(agent->wait(60s).has_value());
    }
    // One log line: the local interface logs every request it lets in.
    std::string mark(const std::string& name) {
        auto a =
            testing::runCurl({fmt::format("http://127.0.0.1:{}/orv/env/{}", port, name)}, secret);
        EXPECT_NE(a.status, 0);
        return "HTTP proxy: GET /orv/env/" + name + "\n";
    }
    // Marks until the path holds one again: a rename or delete is noticed at the
    // agent's next look at the path, about once a second; until then lines go to
    // the file it holds.
    std::vector<std::string> marksUntilLogged(const std::string& prefix) {
        std::vector<std::string> lines;
        bool logged = testing::waitFor(
            [&] {
                lines.push_back(mark(fmt::format("{}-{}", prefix, lines.size())));
                return std::filesystem::exists(log) &&
                       readFile(log).find(lines.back()) != std::string::npos;
            },
            60s);
        EXPECT_TRUE(logged) << prefix;
        return logged ? lines : std::vector<std::string>{};
    }

    testing::TempDir dir;
    sandbox::Sandbox sb;
    std::string log = dir.file("agent.log");
    std::unique_ptr<testing::Child> agent;
    int port = 0;
    std::string secret;
};

TEST_F(LogFileE2E, RenamedOrDeletedWhileTheAgentRunsLoggingGoesOnInAFreshFile) {
    start("0", "5");
    std::string before = mark("before");
    ASSERT_TRUE(testing::waitForFileText(log, before));

    // The Windows agent's file is moved by a Windows program, which the system lets
    // rename it only when the agent opened it sharing deletes.
    if (testing::wineAgentMode()) {
        auto r = testing::runProgram({"/usr/bin/wine", "cmd", "/c", "move", "/y",
                                      testing::agentPath(log), testing::agentPath(log + ".saved")},
                                     testing::currentEnv());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    } else {
        std::filesystem::rename(log, log + ".saved");
    }
    ASSERT_TRUE(std::filesystem::exists(log + ".saved"));
    auto renamed = marksUntilLogged("renamed");
    ASSERT_FALSE(renamed.empty());
    // Nothing lost: the marks are in the old file, then in the new one, each once
    // and in order.
    std::string text = readFile(log + ".saved") + readFile(log);
    EXPECT_THAT(readFile(log + ".saved"), HasSubstr(before));
    size_t at = 0;
    for (const auto& line : renamed) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << text;
        EXPECT_EQ(text.find(line, found + 1), std::string::npos) << line;
        at = found + line.size();
    }
    EXPECT_THAT(readFile(log), ::testing::Not(HasSubstr(before)));

    // Deleted from outside (there a deleted open file keeps its name until the
    // agent lets go of it, so Wine's own delete would leave it at the path).
    std::filesystem::remove(log);
    auto deleted = marksUntilLogged("deleted");
    ASSERT_FALSE(deleted.empty());
    EXPECT_TRUE(std::regex_search(readFile(log), std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} ")));
    EXPECT_THAT(readFile(log), ::testing::Not(HasSubstr(renamed.back())));
}

TEST_F(LogFileE2E, ASmallLimitRotatesTheLogOverABoundedNumberOfFiles) {
    start("1024", "3");
    std::vector<std::string> marks;
    const std::vector<std::string> files = {log + ".2", log + ".1", log};  // oldest first
    // About 50 bytes a mark: a few dozen fill the three files and go beyond.
    for (int n = 0; n < 400 && (marks.size() < 80 || !std::filesystem::exists(files[0])); ++n)
        marks.push_back(mark(fmt::format("rotation-{:03}", n)));
    ASSERT_TRUE(testing::waitForFileText(log, marks.back()));
    EXPECT_FALSE(std::filesystem::exists(log + ".3"));
    std::string text;
    std::regex lineStart("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    for (const auto& f : files) {
        ASSERT_TRUE(std::filesystem::exists(f)) << f;
        std::string part = readFile(f);
        // Whole lines in every file: a rotation never splits one.
        EXPECT_TRUE(std::regex_search(part, lineStart)) << f << ": " << part;
        EXPECT_EQ(part.back(), '\n') << f;
        EXPECT_LE(part.size(), 1024u) << f;
        text += part;
    }
    // The newest marks are kept, in order, none missing after the oldest kept one.
    size_t first = 0;
    while (first < marks.size() && text.find(marks[first]) == std::string::npos) ++first;
    ASSERT_LT(first, marks.size() - 10) << text;
    size_t at = 0;
    for (size_t i = first; i < marks.size(); ++i) {
        size_t found = text.find(marks[i], at);
        ASSERT_NE(found, std::string::npos) << marks[i] << text;
        at = found + marks[i].size();
    }
}

}  // namespace
}  // namespace ostrevo
