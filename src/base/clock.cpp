#include "base/clock.h"

#include <thread>

namespace ostrevo {

std::function<Time()> timeNow = [] { return Clock::now(); };
std::function<void(Duration)> timeSleep = [](Duration d) { std::this_thread::sleep_for(d); };

}  // namespace ostrevo
