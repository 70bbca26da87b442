// Test doubles for the process-wide replaceable values: any global swapped while
// in scope, and a fake clock behind timeNow and timeSleep.
#pragma once

#include "base/clock.h"

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostrevo::testing {

// Replaces a global while in scope and puts the old value back afterwards.
template <typename T>
class ScopedOverride {
  public:
    ScopedOverride(T& target, T value) : target_(target), saved_(target) {
        target_ = std::move(value);
    }
    // Only saves: whatever the test assigns later is undone at the end.
    explicit ScopedOverride(T& target) : target_(target), saved_(target) {}
    ~ScopedOverride() { target_ = std::move(saved_); }
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

  private:
    T& target_;
    T saved_;
};

// Installs itself as timeNow and timeSleep: a sleep records its length and moves
// the clock on by it at once. onSleep runs after each sleep; realSleep lets other
// threads make progress while a loop sleeps.
class FakeClock {
  public:
    explicit FakeClock(Time start = Time{})
        : now_(start),
          nowOverride_(timeNow, [this] { return now(); }),
          sleepOverride_(timeSleep, [this](Duration d) { sleep(d); }) {}
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    Time now() const {
        std::lock_guard lock(mu_);
        return now_;
    }
    void advance(Duration d) {
        std::lock_guard lock(mu_);
        now_ += std::chrono::duration_cast<Clock::duration>(d);
    }
    // Sets the time and forgets the sleeps so far.
    void reset(Time start = Time{}) {
        std::lock_guard lock(mu_);
        now_ = start;
        sleeps_.clear();
    }
    std::vector<Duration> sleeps() const {
        std::lock_guard lock(mu_);
        return sleeps_;
    }

    std::function<void(Duration)> onSleep;
    Duration realSleep{0};

  private:
    void sleep(Duration d) {
        {
            std::lock_guard lock(mu_);
            sleeps_.push_back(d);
            now_ += std::chrono::duration_cast<Clock::duration>(d);
        }
        if (onSleep) onSleep(d);
        if (realSleep.count() > 0) std::this_thread::sleep_for(realSleep);
    }

    mutable std::mutex mu_;
    Time now_;
    std::vector<Duration> sleeps_;
    ScopedOverride<std::function<Time()>> nowOverride_;
    ScopedOverride<std::function<void(Duration)>> sleepOverride_;
};

}  // namespace ostrevo::testing
