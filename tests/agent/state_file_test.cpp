// State-file cases that hold on every platform.
#include "agent/state_fixture.h"

#include <chrono>
#include <cstdint>

namespace ostrevo {
namespace {

using testing::fullRecord;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::readFile;
using testing::StateFile;
using testing::writeFile;

TEST_F(StateFile, EncodingIsExactAndRoundTrips) {
    orvState s = freshBootState("cid");
    s.State = StateOperational;
    s.ShutdownKind = "reboot";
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
    State = orvState{};
    loadState(path_, "cid");
    EXPECT_EQ(State.State, StateOperational);
    EXPECT_EQ(State.Port, 999);
    EXPECT_THAT(log(), HasSubstr("No state file: this is a fresh boot"));
    EXPECT_THAT(log(), HasSubstr("OV10 state loaded from " + path_ + ": {\"client_id\":\"cid\""));
}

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
        log_ = std::make_shared<StringWriter>();
        setLogDestination(log_);
        writeFile(path_, c.content);
        State = orvState{};
        loadState(path_, "cid");
        EXPECT_EQ(State, freshBootState("cid")) << c.name;
        EXPECT_THAT(log(), HasSubstr(c.logged)) << c.name;
    }
}

// The largest file that still loads: exactly 1 MiB.
TEST_F(StateFile, FileOfExactlyOneMiBLoads) {
    std::string record = R"({"client_id":"cid","state":1})";
    writeFile(path_, record + std::string(MiB - record.size(), ' '));
    loadState(path_, "cid");
    EXPECT_EQ(State.State, StateOperational);
}

TEST_F(StateFile, LoadCompletesMissingFieldsAndIgnoresTrailingText) {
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

// A clock stepped forward after the file was written (a late time sync) moves
// the computed boot time past the file's creation. The boot id written beside
// the file shows it is still the same boot; a new boot id means a new boot
// whatever the times say. Without a boot id the times decide, as before.
TEST_F(StateFile, BootIdDecidesOverTimesStretchedByAClockStep) {
    const std::string written = R"({"client_id":"cid","state":1})";
    auto stepForward = [] {
        bootTimeSource = [] { return Result<Time>{Clock::now() + std::chrono::hours(3), {}}; };
    };
    struct Case {
        const char* name;
        std::function<void()> then;  // what happened between the save and the restart
        int want;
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
             osRemoveFile(bootIdPath(path_));
             stepForward();
         },
         StateBooting, "predates boot time"},
    };
    for (auto& c : cases) {
        bootId_ = "9c1e0d52-boot-one";
        bootTimeSource = [] { return Result<Time>{Clock::now() - std::chrono::hours(24), {}}; };
        osRemoveFile(path_);
        osRemoveFile(bootIdPath(path_));
        loadState(path_, "cid");
        State.State = StateOperational;
        saveState(path_);
        // The state file keeps its format; the boot is named in a file of its own.
        EXPECT_EQ(readFile(path_), encodeState(State)) << c.name;
        EXPECT_EQ(readFile(bootIdPath(path_)), "9c1e0d52-boot-one\n") << c.name;

        c.then();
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
    loadState(path_, "cid");
    EXPECT_THAT(log(), HasSubstr("was written in an earlier boot"));
    saveState(path_);
    EXPECT_EQ(readFile(bootIdPath(path_)), "second-boot\n");
    log_ = std::make_shared<StringWriter>();
    setLogDestination(log_);
    loadState(path_, "cid");
    EXPECT_THAT(log(), Not(HasSubstr("fresh boot")));
}

TEST_F(StateFile, WriteFailuresAreLoggedWithTheHint) {
    State = freshBootState("cid");
    saveState(dir_.file("missing/dir/state"));
    EXPECT_THAT(log(), HasSubstr("Error creating state file"));
    EXPECT_THAT(log(), HasSubstr("This may cause problems if ORV is restarted"));
}

TEST_F(StateFile, OtherIncarnationIsOverwrittenWithTheNewClientId) {
    writeFile(path_, R"({"client_id":"old","state":1})");
    loadState(path_, "new");
    saveState(path_);
    EXPECT_THAT(readFile(path_), HasSubstr(R"({"client_id":"new","state":0)"));
}

// Uptimes beyond the 2^32 ms of a 32-bit tick count (about 49.7 days) must
// not move the boot later.
TEST(BootTime, TickCountsBeyondThirtyTwoBits) {
    Time now = Clock::now();
    for (std::uint64_t days : {1ULL, 49ULL, 50ULL, 60ULL, 400ULL, 3650ULL}) {
        std::uint64_t ticks = days * 86400000ULL + 1234;
        EXPECT_EQ(bootTimeFromTickCount(now, ticks),
                  now - std::chrono::hours(24 * days) - std::chrono::milliseconds(1234))
            << days << " days";
    }
}

TEST_F(StateFile, LogLevelAndDebug) {
    State = freshBootState("cid");
    EXPECT_FALSE(debugEnabled());
    setLogLevel(1);
    EXPECT_TRUE(debugEnabled());
    setLogLevel(0);
}

}  // namespace
}  // namespace ostrevo
