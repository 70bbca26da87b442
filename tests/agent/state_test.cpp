#include "agent/state_fixture.h"
#include "base/log.h"
#include "base/os.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>

namespace ostrevo {
namespace {

using testing::fullRecord;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::readFile;
using testing::StateFile;
using testing::writeFile;

// Whatever sits at the state path, start-up goes on with a fresh boot: no
// crash, no endless wait, no reading a huge file into memory.
TEST_F(StateFile, UnreadableStatePathsGiveAFreshBootWithoutHanging) {
    const std::string valid = R"({"client_id":"cid","state":1})";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* logged;
    } cases[] = {
        {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
         "Error parsing state file"},
        {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
         "Error parsing state file"},
        {"object followed by more than 1 MiB",
         [&](const std::string& p) { writeFile(p, valid + std::string(MiB, ' ')); },
         "Error parsing state file"},
        {"sparse 1 GiB file",
         [](const std::string& p) {
             int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
             ::close(fd);
         },
         "Error parsing state file"},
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
    };
    int i = 0;
    for (auto& c : cases) {
        if (!c.logged) continue;
        std::string path = dir_.file("state" + std::to_string(i++));
        c.make(path);
        log_ = std::make_shared<StringWriter>();
        setLogDestination(log_);
        State = orvState{};
        auto done = std::async(std::launch::async, [&] { loadState(path, "cid"); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << c.name << ": loading did not return";
            // A writer that comes and goes lets a blocked open of the FIFO return.
            int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            done.wait();
            continue;
        }
        EXPECT_NO_THROW(done.get()) << c.name;
        EXPECT_EQ(State, freshBootState("cid")) << c.name;
        EXPECT_THAT(log(), HasSubstr(std::string(c.logged) + " " + path + ": ")) << c.name;
        EXPECT_THAT(log(), HasSubstr("Acting like a fresh boot")) << c.name;
    }
}

TEST_F(StateFile, FileFromBeforeTheBootIsIgnoredAndReplacedAtTheNextSave) {
    writeFile(path_, R"({"client_id":"cid","state":1})");
    bootTimeSource = [] { return Result<Time>{Clock::now() + std::chrono::hours(1), {}}; };
    loadState(path_, "cid");
    EXPECT_EQ(State.State, StateBooting);
    EXPECT_THAT(log(), HasSubstr("predates boot time"));
    EXPECT_THAT(log(), HasSubstr("Acting like a fresh boot"));

    // A second link keeps the old file alive, so its inode number cannot be reused.
    ASSERT_EQ(::link(path_.c_str(), dir_.file("old").c_str()), 0);
    struct stat before {
    }, after{};
    ::stat(path_.c_str(), &before);
    saveState(path_);
    ::stat(path_.c_str(), &after);
    // A new file, so that its creation time belongs to this boot.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_THAT(readFile(path_), HasSubstr("\"state\":0"));
}

// Each save puts a new owner-only file in place (script variables may be secrets),
// and where the system names no boot, the replaced file's creation time still tells
// a restart from a new boot.
TEST_F(StateFile, SavesReplaceTheFileWholeAndOwnerOnly) {
    ::umask(022);
    loadState(path_, "cid");
    State.State = StateOperational;
    saveState(path_);
    struct stat first {
    }, second{}, boot{};
    ASSERT_EQ(::stat(path_.c_str(), &first), 0);
    ASSERT_EQ(::link(path_.c_str(), dir_.file("held").c_str()), 0);  // keeps the inode taken
    State.ScriptExtraEnv["K"] = "a<b";
    saveState(path_);
    ASSERT_EQ(::stat(path_.c_str(), &second), 0);
    ASSERT_EQ(::stat(bootIdPath(path_).c_str(), &boot), 0);
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_EQ(second.st_mode & 0777, 0600u);
    EXPECT_EQ(boot.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(path_), encodeState(State));
    EXPECT_THAT(readFile(path_), HasSubstr(R"("K":"a\u003cb")"));
    EXPECT_FALSE(testing::fileExists(path_ + ".tmp"));

    bootId_ = "";
    log_ = std::make_shared<StringWriter>();
    setLogDestination(log_);
    State = orvState{};
    loadState(path_, "cid");
    EXPECT_EQ(State.State, StateOperational);
    EXPECT_THAT(log(), Not(HasSubstr("fresh boot")));
}

// A FIFO (or a directory, or a device) at the state path is never opened for
// writing: the save returns at once, leaves it as it was, and StateLock is free.
TEST_F(StateFile, SaveRefusesWhatIsNotARegularFileWithoutBlocking) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        mode_t kind;
    } cases[] = {
        {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, S_IFIFO},
        {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, S_IFDIR},
        {"link to a device", [](const std::string& p) { ::symlink("/dev/null", p.c_str()); },
         S_IFCHR},
    };
    int i = 0;
    for (auto& c : cases) {
        std::string path = dir_.file("odd" + std::to_string(i++));
        c.make(path);
        log_ = std::make_shared<StringWriter>();
        setLogDestination(log_);
        State = freshBootState("cid");
        auto done = std::async(std::launch::async, [&] { saveState(path); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << c.name << ": saving did not return";
            // A reader that comes and goes lets a blocked open of the FIFO return.
            int r = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            done.wait();
            if (r >= 0) ::close(r);
            continue;
        }
        EXPECT_TRUE(StateLock.try_lock_shared()) << c.name;
        StateLock.unlock_shared();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << c.name;
        EXPECT_THAT(log(), HasSubstr("Error creating state file " + path + ": ")) << c.name;
        EXPECT_THAT(log(), HasSubstr("This may cause problems if ORV is restarted")) << c.name;
        EXPECT_FALSE(testing::fileExists(path + ".tmp")) << c.name;
    }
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

TEST(BootId, TheSystemNamesItsBoot) {
    std::string id = osBootId();
    // Linux gives a UUID; it stays the same for the whole boot.
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f-]{36}"));
    EXPECT_EQ(osBootId(), id);
}

}  // namespace
}  // namespace ostrevo
