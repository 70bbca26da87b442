#include "runs/bundle_queue.h"
#include "base/os.h"
#include "base/task.h"

#include "base/log.h"

#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace ostrevo {

std::atomic<bool> sigtermReceived{false};

namespace {

struct execBundleQ {
    std::shared_ptr<QueueItem> queueItem;
    bool boot = false;
    ErrorChan errChan;  // capacity 1: exactly one outcome
};

constexpr size_t execBundleQueueCapacity = 100;

std::map<std::string, std::shared_ptr<Chan<execBundleQ>>> execBundleQueues;
std::mutex execBundleMutex;
// Declared after the queues, so it joins the workers before the queues go.
TaskGroup queueWorkers("bundle-queues");

// The next entry of the thread's queue; an empty queue is removed under the same
// lock that EnqueueBundle holds, so no entry can slip in unserved.
std::optional<execBundleQ> getExecBundleQItem(const std::string& thread) {
    std::lock_guard lock(execBundleMutex);
    auto it = execBundleQueues.find(thread);
    if (it == execBundleQueues.end()) return std::nullopt;
    auto next = it->second->tryReceive();
    if (!next) {
        it->second->close();
        execBundleQueues.erase(it);
    }
    return next;
}

void processExecBundleQueue(const std::string& thread) {
    while (auto entry = getExecBundleQItem(thread)) {
        if (!sigtermReceived.load() || thread == "decommission") {
            entry->errChan->trySend(entry->queueItem->Run(entry->boot));
        } else {
            logf(
                "Ostrevo is shutting down. Skipping execution of any additional scripts for "
                "thread '{}'\n",
                thread);
            entry->errChan->trySend(Error());
        }
    }
}

}  // namespace

std::function<Error(std::function<void()>)> startQueueWorker = [](std::function<void()> work) {
    std::string err = queueWorkers.tryStart("bundle-queue", std::move(work));
    return err.empty() ? Error() : Error(err);
};

ErrorChan EnqueueBundle(std::shared_ptr<QueueItem> item, bool boot) {
    std::lock_guard lock(execBundleMutex);
    auto errChan = std::make_shared<Chan<Error>>(1);
    std::string thread = item->Thread();
    execBundleQ entry{std::move(item), boot, errChan};
    if (auto it = execBundleQueues.find(thread); it != execBundleQueues.end()) {
        if (it->second->trySend(std::move(entry))) {
            logf("Executable bundle enqueued for thread {}", thread);
        } else {
            Error err = errorf("Queue for thread {} full, dropping executable bundle", thread);
            logf("{}", err);
            errChan->trySend(err);
        }
        return errChan;
    }
    auto queue = std::make_shared<Chan<execBundleQ>>(execBundleQueueCapacity);
    queue->trySend(std::move(entry));
    execBundleQueues[thread] = queue;
    // The worker's first step waits for this lock, so the log line still comes first.
    Error err = startQueueWorker([thread] {
        osNameThread("runlist");
        processExecBundleQueue(thread);
    });
    if (err) {
        // A queue without a worker would hold every later bundle of the thread for ever.
        queue->close();
        execBundleQueues.erase(thread);
        errChan->trySend(errorf("Starting the worker for thread {} failed: {}", thread, err));
        return errChan;
    }
    logf("Executable bundle for thread {} is at head of queue", thread);
    return errChan;
}

size_t execBundleQueueCount() {
    std::lock_guard lock(execBundleMutex);
    return execBundleQueues.size();
}

}  // namespace ostrevo
