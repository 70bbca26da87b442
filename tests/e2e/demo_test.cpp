// The demo script end to end: the sandbox, the agent booting the demo server to
// operational, the live view, and a clean stop that leaves nothing behind.
#include "support/testutil.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrevo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Processes whose parent is this one, other than those it still waits for itself.
std::vector<pid_t> ourChildren() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(it->path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) {
                if (std::stol(line.substr(5)) == ::getpid()) pids.push_back(std::stoi(name));
                break;
            }
        }
    }
    return pids;
}

std::string commandLine(pid_t pid) {
    std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (auto& c : cmd) {
        if (c == '\0') c = ' ';
    }
    return cmd;
}

// Makes this process the one that inherits whatever the script leaves running,
// so that a leftover cannot hide by being adopted elsewhere.
class Subreaper {
  public:
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Position of needle at or after from, or npos.
size_t after(const std::string& text, const std::string& needle, size_t from) {
    return from == std::string::npos ? std::string::npos : text.find(needle, from);
}

TEST(Demo, BootsTheDemoServerToOperationalAndCleansUp) {
    TempDir tmp;
    auto env = currentEnv();
    env["ORV_DEMO_UNTIL"] = "operational";
    // Audit entries get a slot every 10 s: the boot runlist, the agent log, the local run
    // and the bundle scheduled over the websocket come one after the other.
    env["ORV_DEMO_TIMEOUT"] = "80";
    env["ORV_DEMO_BUILD"] = ORV_BINARY_DIR;
    env["TMPDIR"] = tmp.path();  // the script's scratch directory lands here
    env.erase("ORV_DEMO_KEEP");
    env.erase("ORV_DEMO_ALL");

    // Output into a file rather than a pipe: a leftover holding a pipe open would
    // keep a reader waiting, and a leftover is exactly what this test looks for.
    TempDir outDir;
    std::string outFile = outDir.file("out");
    std::string script = std::string(ORV_SOURCE_DIR) + "/scripts/demo-run.sh";
    std::vector<std::string> args = {"/bin/bash", script};
    std::vector<std::string> envLines;
    for (const auto& [k, v] : env) envLines.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : envLines) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    std::optional<int> exitCode;
    std::vector<pid_t> left;
    {
        Subreaper adopt;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(rc, 0);

        // The local run waits for an audit slot, which the boot runlist may have used up.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);

        // Give adopted processes a moment to end on their own before counting them.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!(left = ourChildren()).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string names;
        for (pid_t p : left) {
            std::string cmd = commandLine(p);
            names += "\n  " + std::to_string(p) + " " + (cmd.empty() ? "(ended)" : cmd);
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        EXPECT_TRUE(left.empty()) << "left running after the demo:" << names;
    }
    const std::string out = readFile(outFile);
    ASSERT_TRUE(exitCode) << "the demo did not end by itself within 100 s\n" << out;
    EXPECT_EQ(*exitCode, 0) << out;

    size_t booting = out.find("[state] lifecycle state: booting");
    EXPECT_NE(booting, std::string::npos) << out;
    EXPECT_NE(after(out, "[state] lifecycle state: operational", booting), std::string::npos)
        << out;
    EXPECT_THAT(out, Not(HasSubstr("lifecycle state: stranded")));
    EXPECT_THAT(out, HasSubstr("Starting runlist 'boot' with 3 executables"));

    // Each item: its title, then its own output, then its status.
    struct Item {
        std::string title, output;
    };
    for (const Item& item :
         {Item{"*QX> Quillet: 'Machine facts' ***", "CPUs:"},
          Item{"*QX> Quillet: 'Message of the day' ***", "Welcome to the demo server."},
          Item{"*QX> Recipe: 'demo::report' ***", "Service demo-web listens on ports 80,443"}}) {
        size_t title = out.find(item.title);
        size_t output = after(out, item.output, title);
        size_t ok = after(out, "*QX> Status: OK", output);
        EXPECT_NE(title, std::string::npos) << item.title << "\n" << out;
        EXPECT_NE(output, std::string::npos) << item.output << "\n" << out;
        EXPECT_NE(ok, std::string::npos) << item.title << " has no status after its output\n"
                                         << out;
    }
    EXPECT_THAT(out, HasSubstr("summary: Completed: Machine facts, Message of the day, "
                               "demo::report"));
    // After operational, the platform schedules a bundle over the websocket: the request,
    // its acknowledgement, the reply and the bundle's audit text, in that order.
    size_t sent = after(out, "[router] Request /instance_scheduler/schedule_bundle sent (",
                        out.find("[state] lifecycle state: operational"));
    EXPECT_NE(sent, std::string::npos) << out;
    size_t acked = after(out, "[router] acknowledged sandbox-msg-", sent);
    EXPECT_NE(acked, std::string::npos) << out;
    size_t replied = after(out, "[router] reply to sandbox-msg-", acked);
    EXPECT_NE(replied, std::string::npos) << out;
    EXPECT_NE(after(out, R"(: {"data":[0,null],"json_class":"Quorvex::OperationResult"})", replied),
              std::string::npos)
        << out;
    EXPECT_NE(after(out, "Scheduled over the websocket, running as ", replied), std::string::npos)
        << out;
    EXPECT_THAT(out, HasSubstr("[demo] websocket step done"));
    // The local run: its banner and output came through the agent's local interface.
    size_t localRun = out.find("demo: a local run: curl to 127.0.0.1:");
    size_t banner = after(out, "    local run | *QX> Starting runlist 'local check'", localRun);
    size_t output = after(out, "    local run | checking network ...", banner);
    EXPECT_NE(after(out, "    local run | *QX> Status: OK", output), std::string::npos) << out;
    EXPECT_NE(after(out, "demo: the local run ended", output), std::string::npos) << out;
    // Then monitoring is switched on through the local route.
    EXPECT_NE(after(out, "demo: monitoring is on: a time-series line every 20 s", output),
              std::string::npos)
        << out;
    EXPECT_THAT(out, HasSubstr("resource i-0demo"));  // its instance id from the sandbox
    EXPECT_THAT(out, HasSubstr("the agent exited with status 0"));
    EXPECT_THAT(out, HasSubstr("the last lines of the agent's log (" + tmp.path() + "/"));
    EXPECT_THAT(out, Not(HasSubstr("demo-secret")));  // the config's client secret

    // The scratch directory went with the demo.
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(tmp.path(), ec)) << "left in " << tmp.path();
}

// A storage file named by a path that cannot be read is a clear config error.
TEST(Demo, SandboxRefusesStorageFilesItCannotRead) {
    TempDir dir;
    std::string sandbox = std::string(ORV_BINARY_DIR) + "/qx-sandbox";
    struct Case {
        std::string file, error;
    };
    for (const Case& c :
         {Case{R"({"path": "missing.tar"})", "cannot read " + dir.file("missing.tar")},
          Case{R"({"path": "."})", "cannot read"},
          Case{R"({"bytes": "x"})", "a file is a text or an object with a \"path\""},
          Case{"42", "a file is a text or an object"}}) {
        writeFile(dir.file("demo.json"), R"({"files": {"/cookbooks/x": )" + c.file + "}}");
        auto r = runProgram({sandbox, "--config", dir.file("demo.json")}, currentEnv(),
                            std::chrono::seconds(10));
        EXPECT_EQ(r.exitCode, 1) << c.file;
        EXPECT_THAT(r.err, HasSubstr("qx-sandbox: bad config: " + c.error)) << c.file;
        EXPECT_THAT(r.out, Not(HasSubstr("ready"))) << c.file;
    }
}

}  // namespace
}  // namespace ostrevo::testing
