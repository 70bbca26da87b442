// The state-file tests' fixture: the process log captured, a boot long ago and a
// boot id the test sets.
#pragma once

#include "agent/state.h"
#include "base/log.h"
#include "base/os.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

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

    // Something made at the state path in place of a state file: the start of
    // the line a load logs for it (nullptr leaves the row out), or the kind a
    // save leaves there. Where the agent's open of it could block,
    // unblock(path, wait) lets that open return and waits with wait.
    struct OddPath {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* logged = nullptr;
        std::filesystem::file_type kind = std::filesystem::file_type::none;
        std::function<void(const std::string&, const std::function<void()>&)> unblock = {};
    };
    // Whatever sits at the state path, start-up goes on with a fresh boot: no
    // crash, no endless wait, no reading a huge file into memory.
    void expectFreshBootFrom(const std::vector<OddPath>& cases) {
        int i = 0;
        for (const auto& c : cases) {
            if (!c.logged) continue;
            std::string path = dir_.file("state" + std::to_string(i++));
            c.make(path);
            log_ = std::make_shared<StringWriter>();
            setLogDestination(log_);
            State = orvState{};
            auto done = std::async(std::launch::async, [&] { loadState(path, "cid"); });
            if (!returns(c, path, done, "loading")) continue;
            EXPECT_NO_THROW(done.get()) << c.name;
            EXPECT_EQ(State, freshBootState("cid")) << c.name;
            EXPECT_THAT(log(), ::testing::HasSubstr(std::string(c.logged) + " " + path + ": "))
                << c.name;
            EXPECT_THAT(log(), ::testing::HasSubstr("Acting like a fresh boot")) << c.name;
        }
    }
    // What is not a regular file at the state path is never opened for writing:
    // the save returns at once, leaves it as it was, and StateLock is free.
    void expectSaveRefuses(const std::vector<OddPath>& cases) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            std::string path = dir_.file("odd" + std::to_string(i));
            c.make(path);
            log_ = std::make_shared<StringWriter>();
            setLogDestination(log_);
            State = freshBootState("cid");
            auto done = std::async(std::launch::async, [&] { saveState(path); });
            if (!returns(c, path, done, "saving")) continue;
            EXPECT_TRUE(StateLock.try_lock_shared()) << c.name;
            StateLock.unlock_shared();
            std::error_code ec;
            EXPECT_EQ(std::filesystem::status(path, ec).type(), c.kind) << c.name;
            EXPECT_THAT(log(), ::testing::HasSubstr("Error creating state file " + path + ": "))
                << c.name;
            EXPECT_THAT(log(), ::testing::HasSubstr("This may cause problems if ORV is restarted"))
                << c.name;
            EXPECT_FALSE(fileExists(path + ".tmp")) << c.name;
        }
    }

  private:
    static bool returns(const OddPath& c, const std::string& path, std::future<void>& done,
                        const char* what) {
        if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
        ADD_FAILURE() << c.name << ": " << what << " did not return";
        auto wait = [&] { done.wait(); };
        if (c.unblock)
            c.unblock(path, wait);
        else
            wait();
        return false;
    }

  protected:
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
