// The state-file tests' fixture: the process log captured, a boot long ago and a
// boot id the test sets.
#pragma once

#include "agent/state.h"
#include "base/log.h"
#include "base/os.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace ostrevo::testing {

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
        bootIdSource = [this] { return bootId_; };
        path_ = dir_.file("state");
    }
    void TearDown() override {
        setLogDestination(savedLog_);
        bootTimeSource = savedBoot_;
        bootIdSource = savedBootId_;
    }
    std::string log() const { return log_->str(); }

    TempDir dir_;
    std::string path_;
    std::shared_ptr<StringWriter> log_;
    std::shared_ptr<Writer> savedLog_;
    std::function<Result<Time>()> savedBoot_;
    std::function<std::string()> savedBootId_;
    std::string bootId_ = "9c1e0d52-boot-one";
};

inline const char* fullRecord =
    "{\"client_id\":\"cid\",\"state\":1,\"shutdown_kind\":\"reboot\","
    "\"script_extra_env\":{\"A\":\"1\",\"B\":\"x\\u003cy\\u003e\\u0026\"},"
    "\"tss_hostname\":\"tss.example\",\"tss_id\":\"T1\","
    "\"tss_plugins\":{\"p1\":{\"executable\":\"c:\\\\p.ps1\",\"arguments\":[\"-a\",\"b\"]},"
    "\"p2\":{\"executable\":\"q\"}},"
    "\"port\":4321,\"ip_addr\":\"127.0.0.1\",\"mon_features\":\"util\",\"docker_features\":2,"
    "\"docker_host\":\"unix:///var/run/docker.sock\",\"enable_login\":\"on\",\"log_level\":1}\n";

}  // namespace ostrevo::testing
