#include "state.h"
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

using ::testing::HasSubstr;
using ::testing::Not;
using testing::readFile;
using testing::writeFile;

// The log destination and the two boot sources are global, so TearDown must put them back; the
// lambdas set here capture the fixture and must not outlive it. State is global too but is not
// reset here, so a test that depends on its old value has to load or assign it first.
class StateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        savedLog_ = logDestination();
        log_ = std::make_shared<StringWriter>();
        setLogDestination(log_);
        savedBoot_ = bootTimeSource;
        // A boot long ago, so freshly written files are of this boot.
        bootTimeSource = [] { return Result<Time>{Clock::now() - std::chrono::hours(24), {}}; };
        savedBootId_ = bootIdSource;
        // The member is read at each call, so a test plays a reboot by assigning bootId_.
        bootIdSource = [this] { return bootId_; };
        path_ = dir_.file("state");
    }
    void TearDown() override {
        setLogDestination(savedLog_);
        bootTimeSource = savedBoot_;
        bootIdSource = savedBootId_;
    }
    std::string log() const { return log_->str(); }

    testing::TempDir dir_;
    std::string path_;
    std::shared_ptr<StringWriter> log_;
    std::shared_ptr<Writer> savedLog_;
    std::function<Result<Time>()> savedBoot_;
    std::function<std::string()> savedBootId_;
    std::string bootId_ = "9c1e0d52-boot-one";
};

const char* fullRecord =
    "{\"client_id\":\"cid\",\"state\":1,\"shutdown_kind\":\"reboot\","
    "\"script_extra_env\":{\"A\":\"1\",\"B\":\"x\\u003cy\\u003e\\u0026\"},"
    "\"tss_hostname\":\"tss.example\",\"tss_id\":\"T1\","
    "\"tss_plugins\":{\"p1\":{\"executable\":\"c:\\\\p.ps1\",\"arguments\":[\"-a\",\"b\"]},"
    "\"p2\":{\"executable\":\"q\"}},"
    "\"port\":4321,\"ip_addr\":\"127.0.0.1\",\"mon_features\":\"util\",\"docker_features\":2,"
    "\"docker_host\":\"unix:///var/run/docker.sock\",\"enable_login\":\"on\",\"log_level\":1}\n";

TEST_F(StateFile, EncodingIsExactAndRoundTrips) {
    orvState s = freshBootState("cid");
    s.State = StateOperational;
    s.ShutdownKind = "reboot";
    // B is given before A, and p2 before p1 below, while the expected text has both maps in sorted
    // order.
    s.ScriptExtraEnv = {{"B", "x<y>&"}, {"A", "1"}};
    s.TSSHostname = "tss.example";
    s.TSSId = "T1";
    s.TSSPlugins["p2"] = {"q", {}};
    s.TSSPlugins["p1"] = {"c:\\p.ps1", {"-a", "b"}};
    s.Port = 4321;
    s.MonFeatures = "util";
    s.DockerFeatures = 2;
    s.DockerHost = "unix:///var/run/docker.sock";
    s.EnableLogin = "on";
    s.LogLevel = 1;
    EXPECT_EQ(encodeState(s), fullRecord);
    auto [back, err] = decodeState(encodeState(s));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(back, s);
}

TEST_F(StateFile, FreshRecordEncodesWithEmptyObjects) {
    // Unlike the empty arguments of a plugin, empty maps are written out, as {}.
    EXPECT_EQ(encodeState(freshBootState("c")),
              "{\"client_id\":\"c\",\"state\":0,\"shutdown_kind\":\"\",\"script_extra_env\":{},"
              "\"tss_hostname\":\"\",\"tss_id\":\"\",\"tss_plugins\":{},\"port\":0,"
              "\"ip_addr\":\"127.0.0.1\",\"mon_features\":\"none\",\"docker_features\":0,"
              "\"docker_host\":\"\",\"enable_login\":\"off\",\"log_level\":0}\n");
}

TEST_F(StateFile, SaveThenLoadResumes) {
    loadState(path_, "cid");
    {
        std::unique_lock lock(StateLock);
        State.State = StateOperational;
        State.Port = 999;
    }
    saveState(path_);
    // Memory is cleared so that the values checked below can only have come from the file.
    State = orvState{};
    loadState(path_, "cid");
    EXPECT_EQ(State.State, StateOperational);
    EXPECT_EQ(State.Port, 999);
    EXPECT_THAT(log(), HasSubstr("No state file: this is a fresh boot"));
    EXPECT_THAT(log(), HasSubstr("OV10 state loaded from " + path_ + ": {\"client_id\":\"cid\""));
}

// One bad field rejects the whole record: with state 1 and a port given as text, the state is not
// kept either, and State must equal a complete fresh record.
TEST_F(StateFile, BadFilesGiveAFreshBoot) {
    struct Case {
        const char* name;
        std::string content;
        const char* logged;
    } cases[] = {
        {"damaged", "{\"client_id\":\"cid\",", "Error parsing state file"},
        {"empty", "", "Error parsing state file"},
        {"not an object", "[1,2]", "Error parsing state file"},
        {"port as text", R"({"client_id":"cid","state":1,"port":"80"})",
         "Error parsing state file"},
        {"fractional state", R"({"client_id":"cid","state":1.5})", "Error parsing state file"},
        {"huge port", R"({"client_id":"cid","state":1,"port":99999999999})",
         "Error parsing state file"},
        {"env of numbers", R"({"client_id":"cid","state":1,"script_extra_env":{"a":1}})",
         "Error parsing state file"},
        {"other incarnation", R"({"client_id":"other","state":1})",
         "has a client_id from a different incarnation: other"},
    };
    for (auto& c : cases) {
        // Each row gets a new log, or a message from an earlier row could satisfy the check.
        log_ = std::make_shared<StringWriter>();
        setLogDestination(log_);
        writeFile(path_, c.content);
        State = orvState{};
        loadState(path_, "cid");
        EXPECT_EQ(State, freshBootState("cid")) << c.name;
        EXPECT_THAT(log(), HasSubstr(c.logged)) << c.name;
    }
}

// Whatever sits at the state path, start-up goes on with a fresh boot: no
// crash, no endless wait, no reading a huge file into memory.
TEST_F(StateFile, UnreadableStatePathsGiveAFreshBootWithoutHanging) {
    const std::string valid = R"({"client_id":"cid","state":1})";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        // Null skips the row.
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
             // This sets the length to 2^30 bytes without writing any data, so the file takes up
             // next to no disk space.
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
        // Each row has its own path, since mkdir, mkfifo and symlink fail where an earlier row has
        // left something.
        std::string path = dir_.file("state" + std::to_string(i++));
        c.make(path);
        log_ = std::make_shared<StringWriter>();
        setLogDestination(log_);
        State = orvState{};
        // Loading runs in its own thread so that a hang, such as an open of the FIFO that waits
        // for a writer, becomes a failed check after 10 seconds.
        auto done = std::async(std::launch::async, [&] { loadState(path, "cid"); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << c.name << ": loading did not return";
            // A writer that comes and goes lets a blocked open of the FIFO return.
            int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            // The load must end before the next row: it still uses path and State, and the future
            // from std::async would block in its destructor anyway.
            done.wait();
            continue;
        }
        // An exception thrown in the loading thread comes out here, through get().
        EXPECT_NO_THROW(done.get()) << c.name;
        EXPECT_EQ(State, freshBootState("cid")) << c.name;
        EXPECT_THAT(log(), HasSubstr(std::string(c.logged) + " " + path + ": ")) << c.name;
        EXPECT_THAT(log(), HasSubstr("Acting like a fresh boot")) << c.name;
    }
}

// The largest file that still loads: exactly 1 MiB.
TEST_F(StateFile, FileOfExactlyOneMiBLoads) {
    std::string record = R"({"client_id":"cid","state":1})";
    // The record has 29 bytes, so 1048547 spaces bring the file to 1048576. The row above that
    // adds a full MiB of spaces to the record goes over the limit and is refused.
    writeFile(path_, record + std::string(MiB - record.size(), ' '));
    loadState(path_, "cid");
    EXPECT_EQ(State.State, StateOperational);
}

TEST_F(StateFile, LoadCompletesMissingFieldsAndIgnoresTrailingText) {
    // Decoding ends at the brace that closes the object, so the text after it does no harm, and
    // the unknown key is passed over. The two features missing here get their defaults, "none" and
    // "off".
    writeFile(path_, R"({"client_id":"cid","state":2,"unknown":[1]} and then garbage)");
    loadState(path_, "cid");
    EXPECT_EQ(State.State, StateStranded);
    EXPECT_EQ(State.MonFeatures, "none");
    EXPECT_EQ(State.EnableLogin, "off");
    EXPECT_TRUE(State.ScriptExtraEnv.empty());
    EXPECT_EQ(State.IpAddr, "");  // an absent address stays empty
    EXPECT_THAT(log(), Not(HasSubstr("fresh boot")));
}

TEST_F(StateFile, EmptyPathNeverReadsOrWrites) {
    loadState("", "cid");
    saveState("");
    EXPECT_THAT(log(), HasSubstr("Not using state: acting like a fresh boot"));
}

TEST_F(StateFile, FileFromBeforeTheBootIsIgnoredAndReplacedAtTheNextSave) {
    writeFile(path_, R"({"client_id":"cid","state":1})");
    // A boot one hour in the future makes the file just written look older than the boot.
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
    // The fresh record has replaced the old one, whose state was 1.
    EXPECT_THAT(readFile(path_), HasSubstr("\"state\":0"));
}

// A clock stepped forward after the file was written (a late time sync) moves
// the computed boot time past the file's creation. The boot id written beside
// the file shows it is still the same boot; a new boot id means a new boot
// whatever the times say. Without a boot id the times decide, as before.
TEST_F(StateFile, BootIdDecidesOverTimesStretchedByAClockStep) {
    const std::string written = R"({"client_id":"cid","state":1})";
    // Three hours ahead of now lies after the creation of any file made here, so by the times
    // alone every such file would be too old.
    auto stepForward = [] {
        bootTimeSource = [] { return Result<Time>{Clock::now() + std::chrono::hours(3), {}}; };
    };
    struct Case {
        const char* name;
        std::function<void()> then;  // what happened between the save and the restart
        int want;
        // Null means that the record must be resumed, with no word of a fresh boot in the log.
        const char* logged;
    } cases[] = {
        {"clock stepped forward, same boot", stepForward, StateOperational, nullptr},
        {"new boot, times look the same", [this] { bootId_ = "4f7a-boot-two"; }, StateBooting,
         "was written in an earlier boot (boot id 9c1e0d52-boot-one, now 4f7a-boot-two)"},
        {"new boot and clock stepped",
         [&] {
             bootId_ = "4f7a-boot-two";
             stepForward();
         },
         StateBooting, "was written in an earlier boot"},
        {"no boot id on this system",
         [&] {
             bootId_ = "";
             stepForward();
         },
         StateBooting, "predates boot time"},
        {"no boot id recorded yet",
         [&] {
             ::unlink(bootIdPath(path_).c_str());
             // With the id file gone there is nothing to compare with the current id, so the times
             // decide and reject the file.
             stepForward();
         },
         StateBooting, "predates boot time"},
    };
    for (auto& c : cases) {
        // Rows change the boot id and the time source, so both are set again and both files
        // removed before each one. The row then saves an operational state under the first boot
        // id, applies its change and loads as a restarted agent would.
        bootId_ = "9c1e0d52-boot-one";
        bootTimeSource = [] { return Result<Time>{Clock::now() - std::chrono::hours(24), {}}; };
        ::unlink(path_.c_str());
        ::unlink(bootIdPath(path_).c_str());
        loadState(path_, "cid");
        State.State = StateOperational;
        saveState(path_);
        // The state file keeps its format; the boot is named in a file of its own.
        EXPECT_EQ(readFile(path_), encodeState(State)) << c.name;
        EXPECT_EQ(readFile(bootIdPath(path_)), "9c1e0d52-boot-one\n") << c.name;

        c.then();
        // The first load found no file and logged a fresh boot itself, so that log must go before
        // the absence of those words can be checked.
        log_ = std::make_shared<StringWriter>();
        setLogDestination(log_);
        State = orvState{};
        loadState(path_, "cid");
        EXPECT_EQ(State.State, c.want) << c.name << "\n" << log();
        if (c.logged) {
            EXPECT_THAT(log(), HasSubstr(c.logged)) << c.name;
            EXPECT_THAT(log(), HasSubstr("Acting like a fresh boot")) << c.name;
        } else {
            EXPECT_THAT(log(), Not(HasSubstr("fresh boot"))) << c.name;
        }
    }
}

// After a new boot the next save starts a new state file and names the new boot.
TEST_F(StateFile, NewBootRecordsItsOwnIdAtTheNextSave) {
    loadState(path_, "cid");
    saveState(path_);
    bootId_ = "second-boot";
    // The id file still names the first boot, so this load turns the record down. The save that
    // follows writes the new id, and the last load then resumes.
    loadState(path_, "cid");
    EXPECT_THAT(log(), HasSubstr("was written in an earlier boot"));
    saveState(path_);
    EXPECT_EQ(readFile(bootIdPath(path_)), "second-boot\n");
    // The log holds fresh boot lines from the earlier loads, which would break the last check.
    log_ = std::make_shared<StringWriter>();
    setLogDestination(log_);
    loadState(path_, "cid");
    EXPECT_THAT(log(), Not(HasSubstr("fresh boot")));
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

TEST_F(StateFile, WriteFailuresAreLoggedWithTheHint) {
    State = freshBootState("cid");
    // The parent directories do not exist and saveState does not make them, so creating the file
    // fails.
    saveState(dir_.file("missing/dir/state"));
    EXPECT_THAT(log(), HasSubstr("Error creating state file"));
    EXPECT_THAT(log(), HasSubstr("This may cause problems if ORV is restarted"));
}

TEST_F(StateFile, OtherIncarnationIsOverwrittenWithTheNewClientId) {
    writeFile(path_, R"({"client_id":"old","state":1})");
    // The foreign record yields a fresh state under the id "new", and the save puts that over the
    // old record, so its state 1 is not carried along.
    loadState(path_, "new");
    saveState(path_);
    EXPECT_THAT(readFile(path_), HasSubstr(R"({"client_id":"new","state":0)"));
}

// Uptimes beyond the 2^32 ms of a 32-bit tick count (about 49.7 days) must
// not move the boot later.
TEST(BootTime, TickCountsBeyondThirtyTwoBits) {
    Time now = Clock::now();
    for (std::uint64_t days : {1ULL, 49ULL, 50ULL, 60ULL, 400ULL, 3650ULL}) {
        // A day has 86400000 ms. 49 days still fit into 32 bits, but 50 days give 4320001234,
        // which is beyond 4294967296; cut to 32 bits that would leave 25033938 ms, about 7 hours,
        // and the boot would seem far too recent. The extra 1234 ms show that parts of a day count
        // as well.
        std::uint64_t ticks = days * 86400000ULL + 1234;
        EXPECT_EQ(bootTimeFromTickCount(now, ticks),
                  now - std::chrono::hours(24 * days) - std::chrono::milliseconds(1234))
            << days << " days";
    }
}

TEST(BootId, TheSystemNamesItsBoot) {
    std::string id = osBootId();
    // Linux gives a UUID; it stays the same for the whole boot.
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f-]{36}"));
    EXPECT_EQ(osBootId(), id);
}

TEST_F(StateFile, LogLevelAndDebug) {
    // A fresh record has log level 0, so debug output starts switched off.
    State = freshBootState("cid");
    EXPECT_FALSE(debugEnabled());
    setLogLevel(1);
    EXPECT_TRUE(debugEnabled());
    // TearDown does not restore the level, so it is set back here for the tests that follow.
    setLogLevel(0);
}

}  // namespace
}  // namespace ostrevo
