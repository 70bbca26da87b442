// The process-wide clock and sleep. Every wait the agent makes goes through
// them, so tests replace the pair and run without real waiting.
#pragma once

#include <chrono>
#include <functional>

namespace ostrevo {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

extern std::function<Time()> timeNow;
extern std::function<void(Duration)> timeSleep;
// True while timeSleep is the real sleep (no test has replaced it).
bool timeSleepIsReal();

}  // namespace ostrevo
