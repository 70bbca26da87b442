#include "state.h"
#include "base/log.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrevo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::readFile;
using testing::writeFile;

class StateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        savedLog_ = logDestination();
        log_ = std::make_shared<StringWriter>();
        setLogDestination(log_);
        savedBoot_ = bootTimeSource;
        // A boot long ago, so freshly written files are of this boot.
        bootTimeSource = [] { return Result<Time>{Clock::now() - std::chrono::hours(24), {}}; };
        path_ = dir_.file("state");
    }
    void TearDown() override {
        setLogDestination(savedLog_);
        bootTimeSource = savedBoot_;
    }
    std::string log() const { return log_->str(); }

    testing::TempDir dir_;
    std::string path_;
    std::shared_ptr<StringWriter> log_;
    std::shared_ptr<Writer> savedLog_;
    std::function<Result<Time>()> savedBoot_;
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

TEST_F(StateFile, SavesRewriteTheSameFileInPlace) {
    loadState(path_, "cid");
    saveState(path_);
    struct stat first {
    }, second{};
    ::stat(path_.c_str(), &first);
    State.ScriptExtraEnv["K"] = "a<b";
    saveState(path_);
    ::stat(path_.c_str(), &second);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_THAT(readFile(path_), HasSubstr(R"("K":"a\u003cb")"));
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

TEST_F(StateFile, LogLevelAndDebug) {
    State = freshBootState("cid");
    EXPECT_FALSE(debugEnabled());
    setLogLevel(1);
    EXPECT_TRUE(debugEnabled());
    setLogLevel(0);
}

}  // namespace
}  // namespace ostrevo
