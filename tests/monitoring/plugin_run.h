// Real plugin processes through the PowerShell stand-in, each plugin written for
// the platform (testing::writePluginScript).
#pragma once

#include "monitoring/mon.h"
#include "monitoring/plugin.h"

#include "base/os.h"
#include "support/log_capture.h"
#include "support/platform_script.h"
#include "support/scoped_env.h"
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrevo::monitoring {

inline std::vector<std::string> drain(Plugin& p) {
    std::vector<std::string> out;
    while (auto l = p.output.tryReceive()) out.push_back(*l);
    return out;
}

inline size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

class PluginRun : public ::testing::Test {
  protected:
    std::string script(const std::string& name, const testing::PlatformText& text) {
        return testing::writePluginScript(dir, name, text);
    }
    // A file for a plugin to print.
    std::string data(const std::string& name, const std::string& content) {
        std::string path = dir.file(name);
        testing::writeFile(path, content);
        return path;
    }
    // What the daemon hands its plugins: the stand-ins' search path (and on
    // Windows the system's folder, which its programs need).
    std::map<std::string, std::string> baseEnv() {
        std::map<std::string, std::string> e = {{"PATH", pathValue}};
        if (auto root = osGetEnv("SystemRoot")) e["SystemRoot"] = *root;
        return e;
    }
    std::vector<std::string> env() {
        std::vector<std::string> e = {"COLLECTD_HOSTNAME=AB-12345678", "COLLECTD_INTERVAL=20"};
        for (const auto& [k, v] : baseEnv()) e.push_back(k + "=" + v);
        return e;
    }
    // A running daemon at level 3 whose posts all succeed. Make it after the test's
    // clock: the daemon must go before the clock does.
    std::unique_ptr<Daemon> startedDaemon() {
        auto d = std::make_unique<Daemon>(
            std::chrono::seconds(20), "ACC", "AB-12345678",
            [](const std::string&, const std::string&, const std::string&) {
                return std::pair<int, std::string>{204, ""};
            },
            baseEnv(), std::vector<CollectorPtr>{});
        d->Features = 3;
        d->Start();
        return d;
    }
    testing::TempDir dir;
    std::string pathValue =
        testing::standinsDir() + testing::pathListSeparator + osGetEnv("PATH").value_or("");
    testing::ScopedEnv path{"PATH", pathValue};
    testing::LogCapture log;
};

}  // namespace ostrevo::monitoring
