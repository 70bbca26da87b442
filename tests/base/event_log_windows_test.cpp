// The Application event log takes the agent's fatal errors under its own source.
#include "base/os.h"

#include <gtest/gtest.h>

namespace ostrevo {
namespace {

TEST(EventLog, AFatalErrorIsReported) {
    EXPECT_FALSE(osReportFatalEvent("Can't create log file C:\\x.log: access denied"));
    // Text outside the ANSI code page goes as it is.
    EXPECT_FALSE(
        osReportFatalEvent("Failed to find and declare self to platform: \xc3\xa9t\xc3\xa9"));
}

}  // namespace
}  // namespace ostrevo
