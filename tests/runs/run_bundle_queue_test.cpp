#include "agent/defaults.h"
#include "base/log.h"
#include "runs/bundle_queue.h"
#include "support/log_capture.h"
#include "support/overrides.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Records the order in which items ran; an item can be held until released.
struct Journal {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> started, finished;
    std::set<std::string> held;

    void hold(const std::string& n) {
        std::lock_guard l(mu);
        held.insert(n);
    }
    void release(const std::string& n) {
        std::lock_guard l(mu);
        held.erase(n);
        cv.notify_all();
    }
    bool waitStarted(const std::string& n) {
        std::unique_lock l(mu);
        return cv.wait_for(
            l, 5s, [&] { return std::find(started.begin(), started.end(), n) != started.end(); });
    }
};

struct Item : QueueItem {
    Item(Journal& j, std::string name, std::string thread, Error result = {})
        : j_(j), name_(std::move(name)), thread_(std::move(thread)), result_(result) {}
    Error Run(bool) override {
        std::unique_lock l(j_.mu);
        j_.started.push_back(name_);
        j_.cv.notify_all();
        j_.cv.wait(l, [&] { return !j_.held.count(name_); });
        j_.finished.push_back(name_);
        return result_;
    }
    std::string Thread() const override { return thread_; }
    Journal& j_;
    std::string name_, thread_;
    Error result_;
};

class Queues : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.emplace();
        sigtermReceived = false;
    }
    void TearDown() override {
        for (int i = 0; i < 500 && execBundleQueueCount() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        sigtermReceived = false;
        log_.reset();
    }
    std::optional<testing::LogCapture> log_;
    Journal j;
};

TEST_F(Queues, OneThreadRunsInOrderWhileAnotherRunsAlongside) {
    j.hold("a1");
    auto a1 = EnqueueBundle(std::make_shared<Item>(j, "a1", "t1"), false);
    auto a2 = EnqueueBundle(std::make_shared<Item>(j, "a2", "t1", Error("boom")), false);
    ASSERT_TRUE(j.waitStarted("a1"));
    auto b1 = EnqueueBundle(std::make_shared<Item>(j, "b1", "t2"), false);
    ASSERT_TRUE(j.waitStarted("b1"));  // t2 is not held up by t1
    EXPECT_EQ(b1->receiveFor(5s), Error());
    {
        std::lock_guard l(j.mu);
        EXPECT_EQ(std::count(j.started.begin(), j.started.end(), "a2"), 0);
    }
    j.release("a1");
    EXPECT_EQ(a1->receiveFor(5s), Error());
    auto r2 = a2->receiveFor(5s);
    ASSERT_TRUE(r2 && *r2);
    EXPECT_EQ(r2->message(), "boom");
    EXPECT_THAT(log_->text(), HasSubstr("Executable bundle for thread t1 is at head of queue"));
    EXPECT_THAT(log_->text(), HasSubstr("Executable bundle enqueued for thread t1"));
}

TEST_F(Queues, FullQueueRefusesAtOnceAndTheWaitingStillRun) {
    j.hold("first");
    auto first = EnqueueBundle(std::make_shared<Item>(j, "first", "t"), false);
    ASSERT_TRUE(j.waitStarted("first"));
    std::vector<ErrorChan> waiting;
    for (int i = 0; i < 100; ++i)
        waiting.push_back(
            EnqueueBundle(std::make_shared<Item>(j, "w" + std::to_string(i), "t"), false));
    auto refused = EnqueueBundle(std::make_shared<Item>(j, "extra", "t"), false);
    auto r = refused->tryReceive();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(r->message(), "Queue for thread t full, dropping executable bundle");
    j.release("first");
    for (auto& w : waiting) EXPECT_EQ(w->receiveFor(5s), Error());
    std::lock_guard l(j.mu);
    EXPECT_EQ(j.finished.size(), 101u);
    EXPECT_EQ(j.finished[1], "w0");
    EXPECT_EQ(j.finished[100], "w99");
}

TEST_F(Queues, QueueDisappearsWhenDrainedAndComesBack) {
    EXPECT_EQ(EnqueueBundle(std::make_shared<Item>(j, "x", "solo"), false)->receiveFor(5s),
              Error());
    for (int i = 0; i < 500 && execBundleQueueCount() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(execBundleQueueCount(), 0u);
    EnqueueBundle(std::make_shared<Item>(j, "y", "solo"), false)->receiveFor(5s);
    std::string log = log_->text();
    auto first = log.find("Executable bundle for thread solo is at head of queue");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("Executable bundle for thread solo is at head of queue", first + 1),
              std::string::npos);
}

TEST_F(Queues, HaltSkipsWaitingBundlesExceptOnTheDecommissionThread) {
    j.hold("a");
    j.hold("d1");
    auto a = EnqueueBundle(std::make_shared<Item>(j, "a", "t1"), false);
    auto b = EnqueueBundle(std::make_shared<Item>(j, "b", "t1", Error("never")), false);
    auto d1 = EnqueueBundle(std::make_shared<Item>(j, "d1", "decommission"), false);
    auto d2 = EnqueueBundle(std::make_shared<Item>(j, "d2", "decommission"), false);
    ASSERT_TRUE(j.waitStarted("a"));
    ASSERT_TRUE(j.waitStarted("d1"));
    sigtermReceived = true;
    j.release("a");
    j.release("d1");
    EXPECT_EQ(a->receiveFor(5s), Error());
    EXPECT_EQ(b->receiveFor(5s), Error());  // skipped: no error for the caller
    EXPECT_EQ(d2->receiveFor(5s), Error());
    std::lock_guard l(j.mu);
    EXPECT_THAT(j.finished, ::testing::UnorderedElementsAre("a", "d1", "d2"));
    EXPECT_THAT(log_->text(), HasSubstr("Ostrevo is shutting down. Skipping execution of any "
                                        "additional scripts for thread 't1'\n"));
}

TEST_F(Queues, WorkerThatCannotStartLeavesNoQueueBehind) {
    {
        testing::ScopedOverride<std::function<Error(std::function<void()>)>> noThreads{
            startQueueWorker, [](std::function<void()>) { return Error("Resource unavailable"); }};
        auto refused = EnqueueBundle(std::make_shared<Item>(j, "lost", "t"), false);
        auto r = refused->tryReceive();
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(r->message(), "Starting the worker for thread t failed: Resource unavailable");
        EXPECT_EQ(execBundleQueueCount(), 0u);
        EXPECT_THAT(log_->text(), Not(HasSubstr("is at head of queue")));
    }
    // The thread is not stuck behind a queue nobody serves.
    EXPECT_EQ(EnqueueBundle(std::make_shared<Item>(j, "next", "t"), false)->receiveFor(5s),
              Error());
    std::lock_guard l(j.mu);
    EXPECT_EQ(j.finished, std::vector<std::string>{"next"});
}

}  // namespace
}  // namespace ostrevo
