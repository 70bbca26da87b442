// Runlists whose scripts need a POSIX shell: an interpreter line, the norr
// option's environment dump.
#include "e2e/run_bundle_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrevo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(RunBundle, ShebangGetsItsSpace) {
    // "#!x" would not name an interpreter for the launcher; the runner inserts the blank.
    ASSERT_FALSE(
        run(sandbox::quilletBundle("s", "", {{"A", "#!/bin/sh\necho shebang ok"}}), false));
    EXPECT_THAT(entry().detail, HasSubstr("shebang ok\n"));
}

// The dump is a bash script, whatever the platform.
TEST_F(RunBundle, NorrDumpsTheEnvironmentInsteadOfRunning) {
    opts.norr = true;
    ASSERT_FALSE(run(sandbox::quilletBundle("n", "", {{"A", "echo not run"}}), false));
    auto detail = entry().detail;
    EXPECT_THAT(detail, Not(HasSubstr("not run")));
    EXPECT_THAT(detail, HasSubstr("QX_SELF_HREF=" + SelfHref() + "\n"));
    EXPECT_THAT(detail, HasSubstr("QX_ATTACH_DIR=" + scriptSpoolDir + "/orv-"));
}

}  // namespace
}  // namespace ostrevo::testing
