// The fixture of the Docker control tests: a fresh state, a recorded engine
// behind the client factory, a restart that is only counted.
#pragma once

#include "agent/options.h"
#include "agent/state.h"
#include "docker/fakes.h"
#include "local/docker_control.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/testutil.h"
#include "tag/tagger.h"
#include "tss/tss.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ostrevo {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::FakeTags;

class DockerControl : public ::testing::Test {
  protected:
    // The lock taken here is held to the end of SetUp, so the whole replacement of State happens
    // under it.
    void SetUp() override {
        opts.boot = dir.file("state");
        tag::selfCollection = tags;
        std::unique_lock lock(StateLock);
        State = freshBootState("c");
    }
    // The watcher is stopped before the globals it may use are cleared. A test that never got a
    // watcher skips the stop.
    void TearDown() override {
        if (auto w = dockerWatcher()) w->StopAndWait();
        setDockerWatcher(nullptr);
        setMonitoringDaemon(nullptr);
        tag::selfCollection = nullptr;
        opts.boot.clear();
    }
    int storedLevel() {
        std::shared_lock lock(StateLock);
        return State.DockerFeatures;
    }
    std::string storedHost() {
        std::shared_lock lock(StateLock);
        return State.DockerHost;
    }

    testing::TempDir dir;
    testing::LogCapture log;
    // Each pause becomes 5 ms whatever duration is asked for, so loops turn quickly but still
    // yield.
    testing::ScopedOverride<std::function<void(Duration)>> pause{
        timeSleep, [](Duration) { std::this_thread::sleep_for(5ms); }};
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeTags> tags = std::make_shared<FakeTags>();
    std::vector<std::string> hostsAsked;
    Error engineError;
    // The host is recorded before engineError is looked at, so a refused attempt counts in
    // hostsAsked too. Being declared after the members its lambda uses, the override is destroyed
    // before them.
    testing::ScopedOverride<std::function<Result<docker::EnginePtr>(const std::string&)>> factory{
        docker::newEngineClient, [this](const std::string& host) -> Result<docker::EnginePtr> {
            hostsAsked.push_back(host);
            if (engineError) return {nullptr, engineError};
            return {engine, {}};
        }};
    std::atomic<int> restarts{0};
    std::string restartReason;
    // The reason is written before the atomic count goes up, so a test that has seen restarts
    // reach 1 can read restartReason from another thread.
    testing::ScopedOverride<std::function<void(const std::string&)>> restart{
        dockerRestart, [this](const std::string& reason) {
            restartReason = reason;
            restarts++;
        }};
};

}  // namespace ostrevo
