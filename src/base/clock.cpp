/*
 * Starts both hooks on the system clock and a thread sleep.
 */
#include "base/clock.h"

#include <thread>

namespace ostrevo {

namespace {

void realSleep(Duration d) {
    std::this_thread::sleep_for(d);
}

}  // namespace

std::function<Time()> timeNow = [] { return Clock::now(); };
std::function<void(Duration)> timeSleep = realSleep;

bool timeSleepIsReal() {
    // Null when timeSleep holds another callable type, such as a lambda.
    auto* fn = timeSleep.target<void (*)(Duration)>();
    return fn && *fn == &realSleep;
}

}  // namespace ostrevo
