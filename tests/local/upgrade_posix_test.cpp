// The self-check's refusals that only POSIX paths have.
#include "local/upgrade.h"

#include <gtest/gtest.h>

namespace ostrevo {
namespace {

// A device is no program; on Windows the file functions see no devices at all.
TEST(SelfCheckPosix, ADeviceIsNotARegularFile) {
    Error e = runSelfCheck("/dev/null", nullptr, nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "/dev/null is not a regular file");
}

}  // namespace
}  // namespace ostrevo
