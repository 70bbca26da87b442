/*
 * Hands out one process-wide mutex, built on the first call.
 */
#include "base/process_launch.h"

namespace ostrevo {

std::mutex& processLaunchMutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace ostrevo
