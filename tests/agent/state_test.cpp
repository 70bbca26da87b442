#include "agent/state_fixture.h"
#include "base/log.h"
#include "base/os.h"
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace ostrevo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::readFile;
using testing::StateFile;
using testing::writeFile;
namespace fs = std::filesystem;

TEST_F(StateFile, UnreadableStatePathsGiveAFreshBootWithoutHanging) {
    const std::string valid = R"({"client_id":"cid","state":1})";
    expectFreshBootFrom({
        {"directory", [](const std::string& p) { fs::create_directory(p); },
         testing::directoriesOpenForReading() ? "Error parsing state file"
                                              : "Error opening state file"},
        {"object followed by more than 1 MiB",
         [&](const std::string& p) { writeFile(p, valid + std::string(MiB, ' ')); },
         "Error parsing state file"},
        {"sparse 1 GiB file",
         [](const std::string& p) {
             writeFile(p, "");
             fs::resize_file(p, std::uintmax_t(1) << 30);
         },
         "Error parsing state file"},
    });
}

TEST_F(StateFile, FileFromBeforeTheBootIsIgnoredAndReplacedAtTheNextSave) {
    writeFile(path_, R"({"client_id":"cid","state":1})");
    bootTimeSource = [] { return Result<Time>{Clock::now() + std::chrono::hours(1), {}}; };
    loadState(path_, "cid");
    EXPECT_EQ(State.State, StateBooting);
    EXPECT_THAT(log(), HasSubstr("predates boot time"));
    EXPECT_THAT(log(), HasSubstr("Acting like a fresh boot"));

    // A second link to the old file: a save in place would show through it.
    fs::create_hard_link(path_, dir_.file("old"));
    saveState(path_);
    // A new file, so that its creation time belongs to this boot.
    EXPECT_EQ(readFile(dir_.file("old")), R"({"client_id":"cid","state":1})");
    EXPECT_THAT(readFile(path_), HasSubstr("\"state\":0"));
}

// Each save puts a new file in place, and where the system names no boot, the
// replaced file's creation time still tells a restart from a new boot.
TEST_F(StateFile, SavesReplaceTheFileWhole) {
    loadState(path_, "cid");
    State.State = StateOperational;
    saveState(path_);
    const std::string first = readFile(path_);
    fs::create_hard_link(path_, dir_.file("held"));
    State.ScriptExtraEnv["K"] = "a<b";
    saveState(path_);
    EXPECT_EQ(readFile(dir_.file("held")), first);
    EXPECT_EQ(readFile(path_), encodeState(State));
    EXPECT_THAT(readFile(path_), HasSubstr(R"("K":"a\u003cb")"));
    EXPECT_TRUE(testing::fileExists(bootIdPath(path_)));
    EXPECT_FALSE(testing::fileExists(path_ + ".tmp"));

    bootId_ = "";
    log_ = std::make_shared<StringWriter>();
    setLogDestination(log_);
    State = orvState{};
    loadState(path_, "cid");
    EXPECT_EQ(State.State, StateOperational);
    EXPECT_THAT(log(), Not(HasSubstr("fresh boot")));
}

TEST_F(StateFile, SaveRefusesWhatIsNotARegularFileWithoutBlocking) {
    expectSaveRefuses({
        {"directory", [](const std::string& p) { fs::create_directory(p); }, nullptr,
         fs::file_type::directory},
    });
}

TEST(BootId, TheSystemNamesItsBoot) {
    std::string id = osBootId();
    // Linux gives a UUID, Windows its boot counter; it stays the same for the whole boot.
    EXPECT_THAT(id, ::testing::MatchesRegex(testing::bootIdPattern()));
    EXPECT_EQ(osBootId(), id);
}

}  // namespace
}  // namespace ostrevo
