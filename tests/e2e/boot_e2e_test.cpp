// The agent booting a server against the sandbox: the boot runlist, the final
// state across restarts, and the terminate signal.
#include "agent/state.h"
#include "sandbox/sandbox.h"
#include "support/local_curl.h"
#include "support/sandbox_env.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using sandbox::Sandbox;
using testing::agentBinary;
using testing::agentEnv;
using testing::processEnded;
using testing::TempDir;

// The number of requests to this path tells how often an agent fetched the boot runlist.
constexpr const char* bootPath = "/api/corridon/booter/get_boot_bundle";
using States = std::vector<std::string>;

// Runs the real agent binary as a child process against a sandbox platform. State file and sandbox
// belong to the fixture, so they outlive each agent: a second start() in the same test acts as a
// restart on the same server, and the reported states add up over all starts.
class BootE2E : public ::testing::Test {
  protected:
    std::map<std::string, std::string> env() const { return testing::sandboxAgentEnv(dir, sb); }
    std::unique_ptr<testing::Child> start() const {
        return std::make_unique<testing::Child>(
            std::vector<std::string>{agentBinary(), "--boot=" + stateFile(), "--client_id=cid",
                                     "--client_secret=secret7", "--api_hostname=" + sb.apiHost(),
                                     "--account=42"},
            env());
    }
    std::string stateFile() const { return dir.file("state"); }
    // A file that does not decode fails the test but does not end it; the caller still gets a
    // value to compare.
    int savedState() const {
        auto [s, err] = decodeState(testing::readFile(stateFile()));
        EXPECT_FALSE(err) << fmt::format("{}", err);
        return s.State;
    }
    // Sets the runlist that the next fetch returns, replacing an earlier one. With ready false,
    // field 6 of the script's entry is turned off and field 8 names GREETING as an input still to
    // come, so the agent waits for inputs instead of running the script.
    void bootBundle(const std::string& script, bool ready = true) {
        auto b = sandbox::quilletBundle("boot", "default", {{.name = "greet", .text = script}});
        if (!ready) {
            b["data"][0][0]["data"][6] = false;
            b["data"][0][0]["data"][8] = {{"GREETING", {"unready"}}};
        }
        sb.setBundle("boot", b);
    }
    // Whether any audit entry the platform holds contains text.
    bool audited(const std::string& text) const {
        for (auto& e : sb.auditEntries())
            if (e.detail.find(text) != std::string::npos) return true;
        return false;
    }

    TempDir dir;
    Sandbox sb;
};

TEST_F(BootE2E, FreshServerBootsToOperationalAndTerminatesCleanly) {
    bootBundle("echo 'hello from the boot runlist'");
    auto agent = start();
    ASSERT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
    EXPECT_EQ(sb.reportedStates(), (States{"booting", "operational"}));
    EXPECT_EQ(savedState(), StateOperational);
    EXPECT_EQ(sb.requests("api", bootPath).size(), 1u);

    agent->signal(SIGTERM);
    auto code = agent->wait(30s);
    ASSERT_TRUE(code.has_value()) << agent->out();
    EXPECT_EQ(*code, 0);
    const std::string log = agent->out();
    EXPECT_NE(log.find("Received SIGTERM signal, starting to shut down\r\n"), std::string::npos);
    EXPECT_NE(log.find("Windows shutdown done outside of Quorvex - skipping decommission scripts."),
              std::string::npos);
    // No thread the agent started is left when it exits.
    EXPECT_NE(log.find("Shutdown: every task ended\r\n"), std::string::npos) << log;
    EXPECT_EQ(savedState(), StateOperational);
    // The flush on the way out delivered the runlist's output.
    EXPECT_TRUE(audited("hello from the boot runlist")) << log;
    EXPECT_EQ(sb.reportedStates(), (States{"booting", "operational"}));
}

// A FIFO at the state path is never opened for writing: the saves fail with a clear
// line, the boot ends in operational and the local interface answers.
TEST_F(BootE2E, FifoAtTheStatePathIsRefusedAndTheBootCompletes) {
    ASSERT_EQ(::mkfifo(stateFile().c_str(), 0600), 0);
    bootBundle("echo booted");
    auto agent = start();
    ASSERT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
    EXPECT_EQ(sb.reportedStates(), (States{"booting", "operational"}));
    EXPECT_NE(agent->out().find("Error creating state file " + stateFile() + ": "),
              std::string::npos);
    auto local = testing::readSecretFile(dir.file("programdata/Quorvex/Ostrevo/secret"));
    EXPECT_EQ(testing::runCurl({local.url("/orv/proc")}, local.secret).status, 200);
    struct stat st {};
    ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A failing script strands the server once; a restart on the same state file
// only reports the final state again, preceded by "booting" once the platform
// shows a decommission.
TEST_F(BootE2E, FailingScriptStrandsAndARestartReportsItAgain) {
    bootBundle("echo about to fail\nexit 3");
    {
        auto agent = start();
        ASSERT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
        // Ended without the SIGTERM shutdown, so the stranded state checked below must have been
        // saved by the time the main loop was entered.
        agent->kill();
    }
    EXPECT_EQ(sb.reportedStates(), (States{"booting", "stranded"}));
    EXPECT_EQ(sb.requests("api", bootPath).size(), 1u);
    EXPECT_EQ(savedState(), StateStranded);

    auto agent = start();
    ASSERT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
    agent->kill();
    EXPECT_NE(agent->out().find(
                  "Not running boot bundle because state is already >= StateOperational\r\n"),
              std::string::npos);
    // The first two entries are from the first run. The restart adds a single "stranded", without
    // "booting", and the request count stays at 1 because the runlist is not fetched again.
    EXPECT_EQ(sb.reportedStates(), (States{"booting", "stranded", "stranded"}));
    EXPECT_EQ(sb.requests("api", bootPath).size(), 1u);

    // Reads the instance and changes only its state, so the other fields stay as the sandbox had
    // them.
    auto instance = sb.instance();
    instance["state"] = "decommissioning";
    sb.setInstance(instance);
    auto again = start();
    ASSERT_TRUE(again->waitForOutput("Entering main loop", 30s)) << again->out();
    again->kill();
    EXPECT_EQ(sb.reportedStates(),
              (States{"booting", "stranded", "stranded", "booting", "stranded"}));
    EXPECT_EQ(sb.requests("api", bootPath).size(), 1u);
}

// A terminate signal while the inputs are missing saves State 0 and reports
// nothing more; the next start runs the boot runlist again.
TEST_F(BootE2E, SignalWhileWaitingForInputsBootsAgainNextTime) {
    bootBundle("echo inputs arrived", false);
    {
        auto agent = start();
        // The signal must come while the agent is waiting; sent earlier or later it would test
        // another path.
        ASSERT_TRUE(agent->waitForOutput("Waiting for missing inputs", 30s)) << agent->out();
        agent->signal(SIGTERM);
        auto code = agent->wait(30s);
        ASSERT_TRUE(code.has_value()) << agent->out();
        EXPECT_EQ(*code, 0);
        EXPECT_NE(agent->out().find("Skipping running decommission scripts, as we didn't reach an "
                                    "operational or stranded state."),
                  std::string::npos);
    }
    EXPECT_EQ(sb.reportedStates(), (States{"booting"}));
    EXPECT_EQ(savedState(), StateBooting);

    // The same script, now with its inputs ready. The restart reports "booting" a second time and
    // fetches the runlist a second time, which makes two requests in all.
    bootBundle("echo inputs arrived");
    auto agent = start();
    ASSERT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
    agent->kill();
    EXPECT_EQ(sb.reportedStates(), (States{"booting", "booting", "operational"}));
    EXPECT_EQ(savedState(), StateOperational);
    EXPECT_EQ(sb.requests("api", bootPath).size(), 2u);
}

// A terminate signal ends the scripts the agent runs and what they started,
// after the audit flush; nothing is left running beside the next start.
TEST_F(BootE2E, TerminateSignalEndsRunningScriptsAndTheirChildren) {
    const std::string pids = dir.file("pids");
    // The script starts a child in the background and writes both process ids, its own first.
    // Writing to a .tmp file and renaming it means the test never reads a half-written line. The
    // final exec turns the shell itself into sleep, so the first id stays that of the running
    // script.
    bootBundle("sleep 300 &\necho \"$$ $!\" > " + pids + ".tmp\nmv " + pids + ".tmp " + pids +
               "\necho script started\nexec sleep 300\n");
    auto agent = start();
    ASSERT_TRUE(testing::waitForFileText(pids, " ", 30s)) << agent->out();
    std::istringstream in(testing::readFile(pids));
    int script = 0, child = 0;
    in >> script >> child;
    ASSERT_GT(script, 0);
    ASSERT_GT(child, 0);
    // Whatever happens below, nothing of this test is left running.
    struct Reaper {
        // Copies of both ids. Being a local object, it also runs when an ASSERT leaves the test
        // early, and it kills only what has not already ended.
        int a, b;
        ~Reaper() {
            for (int pid : {a, b})
                if (!processEnded(pid)) ::kill(pid, SIGKILL);
        }
    } reaper{script, child};
    // Both must be alive before the signal, otherwise finding them ended afterwards would prove
    // nothing.
    ASSERT_FALSE(processEnded(script));
    ASSERT_FALSE(processEnded(child));

    agent->signal(SIGTERM);
    auto code = agent->wait(30s);
    ASSERT_TRUE(code.has_value()) << agent->out();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(processEnded(script)) << "script " << script << " still runs";
    EXPECT_TRUE(processEnded(child)) << "its child " << child << " still runs";
    const std::string log = agent->out();
    // Two processes but one tree: the background sleep is counted with the script that started it.
    EXPECT_NE(log.find("Ending 1 process tree"), std::string::npos) << log;
    // The runlist never finished, so the saved state is still booting.
    EXPECT_EQ(savedState(), StateBooting);
}

// A restart on the same state file resumes within the same boot, which the boot id
// recorded beside it tells (the system's boot counter on Windows) or, without that
// record, the state file's creation time against the boot time (the tick count on
// Windows); the id of another boot makes the restart a fresh boot.
TEST_F(BootE2E, RestartOnTheSameStateResumesOnlyWithinTheSameBoot) {
    bootBundle("echo booted");
    auto run = [&] {
        auto agent = start();
        EXPECT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
        agent->kill();
        return agent->out();
    };
    run();
    const std::string idFile = stateFile() + ".boot";
    std::string id = testing::readFile(idFile);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    ASSERT_FALSE(id.empty()) << "no boot id recorded beside the state file";
    const std::string resumed =
        "Not running boot bundle because state is already >= StateOperational";
    struct Case {
        const char* name;
        std::optional<std::string> recorded;  // nothing: no record
        bool resumes;
    } cases[] = {
        {"the same boot id", id, true},
        {"no boot id record", std::nullopt, true},
        {"another boot's id", "1" + id, false},
    };
    size_t boots = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.recorded)
            testing::writeFile(idFile, *c.recorded + "\n");
        else
            std::filesystem::remove(idFile);
        std::string out = run();
        EXPECT_EQ(out.find(resumed) != std::string::npos, c.resumes) << out;
        if (!c.resumes) {
            ++boots;
            EXPECT_NE(out.find("State file " + testing::agentPath(stateFile()) +
                               " was written in an earlier boot (boot id 1" + id + ", now " + id +
                               ")\r\n"),
                      std::string::npos)
                << out;
        }
        EXPECT_EQ(sb.requests("api", bootPath).size(), boots);
        EXPECT_EQ(savedState(), StateOperational);
    }
}

}  // namespace
}  // namespace ostrevo
