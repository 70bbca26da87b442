// The agent binary's start-up: options, version, usage, pid and log files.
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

namespace ostrevo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> agent(std::vector<std::string> args) {
    args.insert(args.begin(), agentBinary());
    return args;
}

std::vector<std::string> credentials() {
    return {"-client_id",    "cid",         "-client_secret", "secret1234",
            "-api_hostname", "127.0.0.1:9", "-account",       "42"};
}

TEST(AgentStartup, VersionPrintsOnlyTheStampedVersion) {
    TempDir dir;
    for (auto args : {std::vector<std::string>{"-version"},
                      std::vector<std::string>{"--version", "-debug", "-pidfile", dir.file("pid"),
                                               "-logfile", dir.file("log")}}) {
        auto r = runProgram(agent(args), agentEnv(dir));
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        bool fromGit = std::filesystem::exists(std::string(ORV_SOURCE_DIR) + "/.git");
        std::regex stamped(
            "Ostrevo [0-9]+\\.[0-9]+\\.[0-9]+ - [0-9]{4}-[0-9]{2}-[0-9]{2} "
            "[0-9]{2}:[0-9]{2}:[0-9]{2} - [0-9a-f]{40}\n");
        if (fromGit) {
            EXPECT_TRUE(std::regex_match(r.out, stamped)) << r.out;
        } else {
            EXPECT_EQ(r.out, "ostrevo dev version - manually built\n");
        }
    }
    EXPECT_FALSE(fileExists(dir.file("pid")));
    EXPECT_FALSE(fileExists(dir.file("log")));
}

TEST(AgentStartup, HelpAndBadOptionsExitTwoWithUsage) {
    TempDir dir;
    for (auto args : {std::vector<std::string>{"-h"}, std::vector<std::string>{"-nosuch"},
                      std::vector<std::string>{"-selfcheck=perhaps"}}) {
        auto r = runProgram(agent(args), agentEnv(dir));
        EXPECT_EQ(r.exitCode, 2) << args[0];
        EXPECT_THAT(r.err, HasSubstr("-client_secret string")) << args[0];
        EXPECT_THAT(r.err, HasSubstr("Quorvex API server FQDN"));
        EXPECT_EQ(r.out, "");
    }
}

TEST(AgentStartup, MissingRequiredOptionIsFatalAfterThePidFile) {
    TempDir dir;
    auto r = runProgram(agent({"-client_id", "cid", "-pidfile", dir.file("pid")}), agentEnv(dir));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.out, HasSubstr("client_secret option is missing"));
    EXPECT_THAT(r.out, HasSubstr("Option client_id from flag: cid"));
    ASSERT_TRUE(fileExists(dir.file("pid")));
    EXPECT_THAT(readFile(dir.file("pid")), ::testing::MatchesRegex("[0-9]+\n"));
}

TEST(AgentStartup, ConsoleLinesHaveTheTimePrefixAndCarriageReturns) {
    TempDir dir;
    auto r = runProgram(agent({"-client_id", "cid"}), agentEnv(dir));
    EXPECT_EQ(r.exitCode, 1);
    std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^\r\n]*\r\n");
    std::string rest = r.out;
    int lines = 0;
    for (std::smatch m; std::regex_search(rest, m, line, std::regex_constants::match_continuous);
         rest = m.suffix())
        ++lines;
    EXPECT_EQ(rest, "") << r.out;
    EXPECT_GE(lines, 4);
    EXPECT_THAT(r.out, HasSubstr("Ostrevo10 == Ostrevine == ORV :-)"));
    EXPECT_THAT(r.out, HasSubstr("Operating system type: windows"));
}

TEST(AgentStartup, EnvironmentFallbacksAreLoggedWithTheirSource) {
    TempDir dir;
    auto env = agentEnv(dir);
    env["client_secret"] = "abcdefghij";
    env["account"] = "42";
    env["api_hostname"] = "127.0.0.1:9";
    env["http_proxy"] = "http://bob:hunter2@127.0.0.1:3128";
    Child child(agent({"-client_id", "cid", "-boot="}), env);
    ASSERT_TRUE(child.waitForOutput("Script spool dir")) << child.out();
    std::string out = child.out();
    EXPECT_THAT(out, HasSubstr("Option client_secret from environment: abcdef...\r\n"));
    EXPECT_THAT(out, HasSubstr("Option account from environment: 42"));
    EXPECT_THAT(out,
                HasSubstr("Option http_proxy from environment: http://bob:...@127.0.0.1:3128"));
    EXPECT_THAT(out, HasSubstr("Not using state: acting like a fresh boot"));
    EXPECT_THAT(out, Not(HasSubstr("abcdefghij")));
    EXPECT_THAT(out, Not(HasSubstr("hunter2")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/temp/ostrevo/attachments"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/temp/ostrevo/cookbooks"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/temp/ostrevo/scripts"));
}

TEST(AgentStartup, LogFileTakesOverFromTheConsole) {
    TempDir dir;
    std::string log = dir.file("agent.log");
    auto args = credentials();
    args.insert(args.end(), {"-logfile", log, "-boot="});
    Child child(agent(args), agentEnv(dir));
    ASSERT_TRUE(waitForFileText(log, "Script spool dir")) << readFile(log);
    std::string file = readFile(log);
    // The file begins with the lines the console had before it took over.
    std::string t = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    std::string path;  // the path as a pattern
    for (char c : agentPath(log))
        path +=
            std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string("\\") + c;
    EXPECT_TRUE(std::regex_search(
        file, std::regex("^" + t + "(Ostrevo [0-9.]+ - |ostrevo dev version)[^\n]*\n" + t +
                         "Ostrevo10 == Ostrevine == ORV :-\\)\n" + t +
                         "Operating system type: windows\n(" + t + "Running as user: [^\n]*\n)?" +
                         t + "Switching logging to " + path + "\n" + t +
                         "Ostrevo10 has started logging here\n" + t +
                         "Option client_id from flag: cid\n")))
        << file;
    EXPECT_THAT(file, HasSubstr("Option account from flag: 42\n"));
    EXPECT_THAT(file, Not(HasSubstr("\r")));
    // The console pipe may still hold the line when the file already has its text.
    EXPECT_TRUE(child.waitForOutput("Switching logging to " + agentPath(log))) << child.out();
    EXPECT_THAT(child.out(), Not(HasSubstr("Option account")));
}

// Before its signal watcher is installed the agent still ends on a terminate
// signal, for instance while it waits for a platform that does not answer.
TEST(AgentStartup, TerminateSignalEndsAnAgentStillStartingUp) {
    TempDir dir;
    auto args = credentials();
    args.push_back("-boot=");
    Child child(agent(args), agentEnv(dir));
    ASSERT_TRUE(child.waitForOutput("Oauth failure")) << child.out();
    child.signal(SIGTERM);
    EXPECT_TRUE(child.wait(std::chrono::seconds(5)).has_value()) << child.out();
}

TEST(AgentStartup, UnwritablePidAndLogFilesAreFatal) {
    TempDir dir;
    std::string missing = dir.file("no/such/dir/file");
    auto r = runProgram(agent({"-pidfile", missing}), agentEnv(dir));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.out, HasSubstr("Can't create pidfile " + agentPath(missing)));

    auto r2 = runProgram(agent({"-logfile", missing}), agentEnv(dir));
    EXPECT_EQ(r2.exitCode, 1);
    EXPECT_THAT(r2.out, HasSubstr("Can't create log file " + agentPath(missing)));
}

TEST(AgentStartup, SpoolDirectoryFallsBackToAFreshTemporaryOne) {
    TempDir dir;
    auto env = agentEnv(dir);
    writeFile(dir.file("blocker"), "not a directory");
    env["TEMP"] = dir.file("blocker");
    // The system's temporary directory: TMPDIR on Linux, TMP on Windows.
    env["TMPDIR"] = dir.path();
    env["TMP"] = dir.path();
    auto args = credentials();
    args.push_back("-boot=");
    Child child(agent(args), env);
    ASSERT_TRUE(child.waitForOutput("Script spool dir")) << child.out();
    std::string fresh;  // the path as a pattern: a Windows one's backslashes escaped
    for (char c : agentPath(dir.path() + "/orv-attachments"))
        fresh += c == '\\' ? std::string(2, c) : std::string(1, c);
    EXPECT_THAT(child.out(), ::testing::ContainsRegex("Attachment spool dir: " + fresh +
                                                      byAgentOs("[^/]+", R"([^\\]+)") + "\r\n"));
}

// What a killed run left half-done in the spool directories goes at the next
// start, before anything new is written there; the spooled files stay.
TEST(AgentStartup, LeftoversOfAKilledRunAreRemovedAndSpoolFilesKept) {
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string spool = dir.path() + "/temp/ostrevo/";
    auto dirWithFile = [](const std::string& path) {
        fs::create_directories(path);
        writeFile(path + "/file", "x");
    };
    struct Entry {
        std::string path;
        bool leftover;
        bool directory = false;
    } entries[] = {
        {"attachments/.e1.part-Ab12Cd", true},
        {"attachments/.a b.part-000000", true},
        {"attachments/e1", false},
        {"attachments/e1.part-Ab12Cd", false},  // an Etag of that name is no temporary file
        {"attachments/.hidden", false},
        {"cookbooks/.blob1.tar.part-x9Y8z7", true},
        {"cookbooks/blob1.unpack-Qw3rTy", true, true},
        {"cookbooks/blob1.tar", false},
        {"cookbooks/blob1", false, true},
        {"cookbooks/blob1/.x.part-Ab12Cd", false},  // inside a cookbook: its own file
        {"cookbooks/blob2.unpack-Qw3rTy", false},   // a file, never an unpacking directory
        {"scripts/orv-1234567890", true, true},
        {"scripts/orv-7", true, true},
        {"scripts/orv-notes", false, true},
        {"scripts/orv-99", false},
    };
    for (auto& e : entries) {
        fs::create_directories(fs::path(spool + e.path).parent_path());
        if (e.directory) {
            dirWithFile(spool + e.path);
        } else {
            writeFile(spool + e.path, "data");
        }
    }
    auto args = credentials();
    args.push_back("-boot=");
    Child child(agent(args), agentEnv(dir));
    ASSERT_TRUE(child.waitForOutput("Connecting to")) << child.out();
    for (auto& e : entries)
        EXPECT_EQ(fs::exists(fs::symlink_status(spool + e.path)), !e.leftover) << e.path;
    EXPECT_THAT(child.out(),
                HasSubstr("Removed leftover " + agentPath(spool + "scripts/orv-7") + "\r\n"));
}

}  // namespace
}  // namespace ostrevo::testing
