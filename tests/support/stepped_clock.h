// A clock and sleep for the monitoring tests: every sleep is recorded, moves
// the clock on, and waits until the test lets it return.
#pragma once

#include "base/misc.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace ostrevo::testing {

class SteppedClock {
  public:
    explicit SteppedClock(Time start = Time(std::chrono::seconds(1480000000)))
        : now_(start), prevNow_(timeNow), prevSleep_(timeSleep) {
        timeNow = [this] { return now(); };
        timeSleep = [this](Duration d) { sleep(d); };
    }
    ~SteppedClock() {
        releaseAll();
        timeNow = prevNow_;
        timeSleep = prevSleep_;
    }

    Time now() {
        std::lock_guard lock(mu_);
        now_ += autoStep_;
        return now_;
    }
    void advance(Duration d) {
        std::lock_guard lock(mu_);
        now_ += d;
    }
    // Every reading of the clock moves it on by d (for waits that look at the clock).
    void autoStep(Duration d) {
        std::lock_guard lock(mu_);
        autoStep_ = d;
    }

    // Lets n more sleeps return.
    void release(int n = 1) {
        {
            std::lock_guard lock(mu_);
            allowed_ += n;
        }
        cv_.notify_all();
    }
    // Every sleep from now on returns at once.
    void releaseAll() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Waits (bounded, real time) until n sleeps have begun.
    bool waitSleeps(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return sleeps_.size() >= n; });
    }
    std::vector<Duration> sleeps() {
        std::lock_guard lock(mu_);
        return sleeps_;
    }
    int maxSleepers() {
        std::lock_guard lock(mu_);
        return maxSleepers_;
    }

  private:
    void sleep(Duration d) {
        std::unique_lock lock(mu_);
        sleeps_.push_back(d);
        ++sleepers_;
        if (sleepers_ > maxSleepers_) maxSleepers_ = sleepers_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return allowed_ > 0 || released_; });
        if (allowed_ > 0) --allowed_;
        --sleepers_;
        now_ += d;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    Time now_;
    Duration autoStep_{0};
    std::vector<Duration> sleeps_;
    int allowed_ = 0;
    int sleepers_ = 0;
    int maxSleepers_ = 0;
    bool released_ = false;
    std::function<Time()> prevNow_;
    std::function<void(Duration)> prevSleep_;
};

}  // namespace ostrevo::testing
