// Runlist execution and the per-thread bundle queues: bundles of one thread run
// one at a time in arrival order, different threads side by side.
#pragma once

#include "chan.h"
#include "error.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrevo {

// Creates the script spool directory (falling back to a fresh temporary one).
Error initScriptSpoolDir();

// True for the name of a Quillet's run directory: "orv-" and up to ten digits.
bool isScriptRunDirName(std::string_view name);

// Something a queue runs: an executable bundle.
class QueueItem {
  public:
    virtual ~QueueItem() = default;
    virtual Error Run(bool boot) = 0;
    virtual std::string Thread() const = 0;
};

using ErrorChan = std::shared_ptr<Chan<Error>>;

struct execBundleQ {
    std::shared_ptr<QueueItem> queueItem;
    bool boot = false;
    ErrorChan errChan;  // capacity 1: exactly one outcome
};

inline constexpr size_t execBundleQueueCapacity = 100;

extern std::map<std::string, std::shared_ptr<Chan<execBundleQ>>> execBundleQueues;
extern std::mutex execBundleMutex;

// Queues the item on its thread and returns at once the channel on which its one
// outcome arrives.
ErrorChan EnqueueBundle(std::shared_ptr<QueueItem> item, bool boot);

// The number of live queues; zero when no bundle is running or waiting.
size_t execBundleQueueCount();

}  // namespace ostrevo
