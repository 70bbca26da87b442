// The per-thread bundle queues: bundles of one thread run one at a time in
// arrival order, different threads side by side.
#pragma once

#include "base/chan.h"
#include "base/error.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace ostrevo {

// Something a queue runs: an executable bundle.
class QueueItem {
  public:
    virtual ~QueueItem() = default;
    virtual Error Run(bool boot) = 0;
    virtual std::string Thread() const = 0;
};

using ErrorChan = std::shared_ptr<Chan<Error>>;

// Set once a terminate signal starts the shutdown; from then on the queues run
// only the bundles of the "decommission" thread.
extern std::atomic<bool> sigtermReceived;

// Starts a queue's worker task running work; an error when no task could be
// started. Replaceable so tests can make the start fail.
extern std::function<Error(std::function<void()> work)> startQueueWorker;

// Queues the item on its thread and returns at once the channel on which its one
// outcome arrives. When the thread's worker cannot start, the new queue is removed
// again and the error arrives on the channel.
ErrorChan EnqueueBundle(std::shared_ptr<QueueItem> item, bool boot);

// The number of live queues; zero when no bundle is running or waiting.
size_t execBundleQueueCount();

}  // namespace ostrevo
