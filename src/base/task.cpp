#include "base/task.h"

#include "base/os.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>

namespace ostrevo {

namespace {

// Every task thread of the process, with its stop, while it runs.
struct Registry {
    struct Live {
        std::string name;
        std::stop_source stop;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::list<Live> live;
};

// Never destroyed: task threads may still end while the process exits.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// Plain values only: a thread_local with a destructor can hang the exit on Windows.
thread_local bool taskThread = false;
thread_local const Registry::Live* taskEntry = nullptr;

// Starts fn on a new thread counted in the registry; onEnd runs on that thread
// once fn returned and the thread no longer counts.
std::thread startCounted(std::string name, std::stop_source stop, TaskFn fn,
                         std::function<void()> onEnd) {
    // One started by a task that is asked to stop (on its way out, say) is asked too.
    if (taskEntry && taskEntry->stop.stop_requested()) stop.request_stop();
    auto& r = registry();
    std::list<Registry::Live>::iterator it;
    {
        std::lock_guard lock(r.mu);
        it = r.live.insert(r.live.end(), {name, stop});
    }
    auto unregister = [&r, it] {
        // Notified under the lock: a waiter cannot see the count drop and
        // go before the notification is done.
        std::lock_guard lock(r.mu);
        r.live.erase(it);
        r.cv.notify_all();
    };
    try {
        return std::thread([it, name = std::move(name), token = stop.get_token(),
                            fn = std::move(fn), onEnd = std::move(onEnd), unregister]() mutable {
            taskThread = true;
            taskEntry = &*it;
            osNameThread(name.c_str());
            fn(token);
            fn = nullptr;  // drop what the task holds before its owner may go
            taskEntry = nullptr;
            unregister();
            if (onEnd) onEnd();
        });
    } catch (...) {
        unregister();
        throw;
    }
}

}  // namespace

Task::Task(std::string name, TaskFn fn, int) {
    thread_ = startCounted(std::move(name), stop_, std::move(fn), nullptr);
}

Task& Task::operator=(Task&& other) noexcept {
    if (this != &other) {
        stop();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void Task::stop() {
    requestStop();
    join();
}

void Task::join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        agentTasks().adopt(std::move(thread_));
    else
        thread_.join();
}

TaskGroup::TaskGroup(std::string name) : name_(std::move(name)) {}

TaskGroup::~TaskGroup() {
    stop();
}

void TaskGroup::startFn(std::string name, TaskFn fn) {
    std::lock_guard lock(mu_);
    auto it = running_.insert(running_.end(), Entry{name, {}, {}});
    // One started while the group stops is asked at once, and the stop waits for it too.
    if (stopRequested_) it->stop.request_stop();
    try {
        // The entry's thread is set under the lock, before the task can end.
        auto work = [this, it, fn = std::move(fn)](std::stop_token st) mutable {
            fn(st);
            fn = nullptr;
            std::lock_guard doneLock(mu_);
            it->done = true;
        };
        it->thread =
            startCounted(std::move(name), it->stop, std::move(work), [this, it] { ended(it); });
    } catch (...) {
        running_.erase(it);
        throw;
    }
}

void TaskGroup::ended(std::list<Entry>::iterator it) {
    std::thread previous;
    {
        std::lock_guard lock(mu_);
        previous = std::exchange(ended_, std::move(it->thread));
        running_.erase(it);
        cv_.notify_all();
    }
    // The one before has ended its task already; joining it here keeps at most
    // one ended thread per group unjoined.
    if (previous.joinable()) previous.join();
}

void TaskGroup::adopt(std::thread t) {
    std::thread previous;
    {
        std::lock_guard lock(mu_);
        previous = std::exchange(ended_, std::move(t));
    }
    if (previous.joinable()) previous.join();
}

std::thread TaskGroup::takeEnded() {
    std::lock_guard lock(mu_);
    return std::move(ended_);
}

void TaskGroup::requestStop() {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
    for (auto& e : running_) e.stop.request_stop();
}

void TaskGroup::stop() {
    requestStop();
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return othersRunningLocked() == 0; });
    }
    joinEnded();
}

bool TaskGroup::stopFor(Duration grace) {
    requestStop();
    bool ended;
    {
        std::unique_lock lock(mu_);
        ended = cv_.wait_for(lock, grace, [&] { return othersRunningLocked() == 0; });
    }
    joinEnded();
    return ended;
}

size_t TaskGroup::othersRunningLocked() const {
    // The calling task itself cannot end while it waits; it is left to its own end.
    auto self = std::this_thread::get_id();
    size_t n = 0;
    for (auto& e : running_)
        if (e.thread.get_id() != self) ++n;
    return n;
}

size_t TaskGroup::live() const {
    std::lock_guard lock(mu_);
    return running_.size();
}

bool TaskGroup::waitLive(size_t n, Duration timeout) {
    bool reached;
    {
        std::unique_lock lock(mu_);
        reached = cv_.wait_for(lock, timeout, [&] { return running_.size() <= n; });
    }
    joinEnded();
    return reached;
}

void TaskGroup::joinEnded() {
    std::thread last = takeEnded();
    if (!last.joinable()) return;
    if (last.get_id() == std::this_thread::get_id()) {
        adopt(std::move(last));  // a task's own thread, ending with it
        return;
    }
    last.join();
}

void TaskGroup::joinEndedAtExit(Duration grace) {
    {
        std::unique_lock lock(mu_);
        // A thread that hands itself over after the join below would be left unjoined.
        cv_.wait_for(lock, grace, [&] {
            return std::none_of(running_.begin(), running_.end(),
                                [](const Entry& e) { return e.done; });
        });
    }
    joinEnded();
}

TaskGroup& agentTasks() {
    static auto* group = [] {
        auto* g = new TaskGroup("agent");
        std::atexit([] { agentTasks().joinEndedAtExit(exitGrace); });
        return g;
    }();
    return *group;
}

size_t liveTasks() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    return r.live.size();
}

bool waitLiveTasks(size_t n, Duration timeout) {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    return r.cv.wait_for(lock, timeout, [&] { return r.live.size() <= n; });
}

bool waitOtherTasks(Duration timeout) {
    return waitLiveTasks(taskThread ? 1 : 0, timeout);
}

std::vector<std::string> liveTaskNames() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    std::vector<std::string> names;
    for (auto& l : r.live)
        if (&l != taskEntry) names.push_back(l.name);
    return names;
}

void requestStopAllTasks() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& l : r.live) l.stop.request_stop();
}

bool onTaskThread() {
    return taskThread;
}

std::stop_token taskStopToken() {
    // The entry stays while the task's function runs.
    return taskEntry ? taskEntry->stop.get_token() : std::stop_token();
}

bool sleepFor(Duration d, const std::stop_token& st) {
    if (!timeSleepIsReal()) {
        timeSleep(d);
        return !st.stop_requested();
    }
    return sleepForReal(d, st);
}

bool sleepForReal(Duration d, const std::stop_token& st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, st, d, [] { return false; });
    return !st.stop_requested();
}

}  // namespace ostrevo
