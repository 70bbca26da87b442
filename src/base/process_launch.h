// What every launcher of child processes shares, on both platforms.
#pragma once

#include <mutex>

namespace ostrevo {

// Held by every launcher of child processes with pipes while the child is
// created, where the platform cannot keep pipe handles out of other children.
std::mutex& processLaunchMutex();

}  // namespace ostrevo
