// The fixture of the stand-in tests: scripts written as the runner writes them
// and launched through the PowerShell stand-in first on the search path.
#pragma once

#include "agent/defaults.h"
#include "agent/options.h"
#include "base/log.h"
#include "base/task.h"
#include "runs/exec_os.h"

#include "support/log_capture.h"
#include "support/platform_script.h"
#include "support/scoped_env.h"
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ostrevo::testing {

// The stand-ins first, then the system's programs.
inline std::string standinSearchPath() {
    return standinsDir() + pathListSeparator + osGetEnv("PATH").value_or("/usr/bin:/bin");
}

class StandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        processEnv_.set("PATH", standinSearchPath());
        work = dir.file("work");
        std::filesystem::create_directory(work);
        env = {"PATH=" + standinSearchPath(), "ORV_POWERSHELL_LOG=" + dir.file("pslog")};
    }
    void TearDown() override {
        // Background children a script left behind, recorded by pid.
        if (fileExists(dir.file("bgpid"))) {
            int pid = std::atoi(readFile(dir.file("bgpid")).c_str());
            if (pid > 0) killProcess(pid);
        }
        // Their output copies end with them; none may still be ending as the test exits.
        EXPECT_TRUE(waitOtherTasks(std::chrono::seconds(30)));
    }
    // Writes a Quillet as the runner does and runs it; the entry collects its output.
    Error run(const std::string& name, const std::string& text) {
        std::string path = work + "/" + name;
        EXPECT_FALSE(osWriteScript(path, text));
        return osExecQuillet(path, env, work, entry);
    }
    std::vector<std::string> lastArgs() {
        std::string log = readFile(dir.file("pslog"));
        auto end = log.rfind('\n');
        auto begin = log.rfind('\n', end == 0 ? 0 : end - 1);
        begin = begin == std::string::npos || begin >= end ? 0 : begin + 1;
        return splitNul(log.substr(begin, end - begin));
    }

    TempDir dir;
    std::string work;
    std::vector<std::string> env;
    std::shared_ptr<StringWriter> entry = std::make_shared<StringWriter>();
    LogCapture log;
    ScopedEnv processEnv_;
};

}  // namespace ostrevo::testing
