// The state file's POSIX cases: FIFOs, links to what is no file, file modes and
// the file-size limit.
#include "agent/state_fixture.h"
#include "base/log.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace ostrevo {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using testing::StateFile;
using testing::writeFile;
namespace fs = std::filesystem;

TEST_F(StateFile, UnreadablePosixPathsGiveAFreshBootWithoutHanging) {
    const std::string valid = R"({"client_id":"cid","state":1})";
    expectFreshBootFrom({
        {"fifo",
         [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
         "Error parsing state file",
         {},
         // A writer that comes and goes lets a blocked open of the FIFO return.
         [](const std::string& p, const std::function<void()>& wait) {
             int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
             if (w >= 0) ::close(w);
             wait();
         }},
        // Opens fine, yet every read fails (EIO at address 0).
        {"file whose reads fail",
         [](const std::string& p) { ASSERT_EQ(::symlink("/proc/self/mem", p.c_str()), 0); },
         "Error parsing state file"},
        // Root reads whatever the mode says, so this row only holds for other users.
        {"file without read permission",
         [&](const std::string& p) {
             writeFile(p, valid);
             ::chmod(p.c_str(), 0);
         },
         ::geteuid() == 0 ? nullptr : "Error opening state file"},
    });
}

// Script variables may be secrets: each save's file is the owner's only, as is
// the boot id beside it, whatever the umask.
TEST_F(StateFile, SavesAreOwnerOnly) {
    ::umask(022);
    loadState(path_, "cid");
    State.ScriptExtraEnv["K"] = "secret";
    saveState(path_);
    struct stat state {
    }, boot{};
    ASSERT_EQ(::stat(path_.c_str(), &state), 0);
    ASSERT_EQ(::stat(bootIdPath(path_).c_str(), &boot), 0);
    EXPECT_EQ(state.st_mode & 0777, 0600u);
    EXPECT_EQ(boot.st_mode & 0777, 0600u);
}

TEST_F(StateFile, SaveRefusesAFifoOrADeviceWithoutBlocking) {
    expectSaveRefuses({
        {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, nullptr,
         fs::file_type::fifo,
         // A reader that comes and goes lets a blocked open of the FIFO return.
         [](const std::string& p, const std::function<void()>& wait) {
             int r = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
             wait();
             if (r >= 0) ::close(r);
         }},
        {"link to a device", [](const std::string& p) { ::symlink("/dev/null", p.c_str()); },
         nullptr, fs::file_type::character},
    });
}

// A write that fails halfway (here the file-size limit, which cuts writes short
// the way a full disk does) leaves the earlier record whole, logs once however
// often it fails again, and the first save that works says so.
TEST_F(StateFile, FailedWriteKeepsTheEarlierRecord) {
    loadState(path_, "cid");
    State.State = StateOperational;
    State.ScriptExtraEnv["KEEP"] = "me";
    saveState(path_);
    const std::string before = readFile(path_);
    ASSERT_GT(before.size(), 100u);

    auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit savedLimit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &savedLimit), 0);
    struct rlimit small = savedLimit;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    State.ScriptExtraEnv["NEW"] = "value";
    saveState(path_);
    State.ScriptExtraEnv["NEWER"] = "value";
    saveState(path_);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &savedLimit), 0);
    std::signal(SIGXFSZ, savedSignal);

    EXPECT_EQ(readFile(path_), before);
    EXPECT_FALSE(testing::fileExists(path_ + ".tmp"));
    std::string logged = log();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t p = logged.find(what); p != std::string::npos; p = logged.find(what, p + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Error writing state file " + path_ + ": write " + path_ + ".tmp: "), 1u)
        << logged;
    EXPECT_EQ(count("This may cause problems if ORV is restarted"), 1u) << logged;

    saveState(path_);
    EXPECT_THAT(log(), HasSubstr("State file " + path_ + " saved again"));
    State = orvState{};
    loadState(path_, "cid");
    EXPECT_EQ(State.State, StateOperational);
    EXPECT_EQ(State.ScriptExtraEnv.at("NEWER"), "value");
}

}  // namespace
}  // namespace ostrevo
