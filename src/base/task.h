// Owned threads. Every thread the agent starts has an owner that can ask it to
// stop and join it: a service holds its Task, short tasks (a message, an
// upgrade step, an audit worker) run in a TaskGroup that joins each one as it
// ends. Live counts let tests and the shutdown wait for threads to end.
#pragma once

#include "base/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrevo {

using TaskFn = std::function<void(std::stop_token)>;

// How long the process's exit waits for ended tasks to hand their threads over:
// a task whose work is done does so at once, so the bound matters only on a
// starved machine.
inline constexpr Duration exitGrace = std::chrono::seconds(10);

// Adapts a function that takes no stop token.
template <class F>
TaskFn taskFn(F&& fn) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>)
        return TaskFn(std::forward<F>(fn));
    else
        return [f = std::forward<F>(fn)](std::stop_token) mutable { f(); };
}

// One named thread; the destructor asks it to stop and joins it.
class Task {
  public:
    Task() = default;
    // Throws std::system_error when no thread can be started.
    template <class F>
    Task(std::string name, F&& fn) : Task(std::move(name), taskFn(std::forward<F>(fn)), 0) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept;
    ~Task() { stop(); }

    void requestStop() { stop_.request_stop(); }
    // Asks the thread to stop and joins it.
    void stop();
    // Called on the task's own thread, hands the thread to the process's group,
    // which joins it once it has ended.
    void join();
    bool joinable() const { return thread_.joinable(); }

  private:
    Task(std::string name, TaskFn fn, int);
    std::stop_source stop_;
    std::thread thread_;
};

// Short tasks with one owner. A task's thread is joined soon after it ends (by
// the next start, a wait or the stop), so ended threads do not pile up.
class TaskGroup {
  public:
    explicit TaskGroup(std::string name);
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Throws std::system_error when no thread can be started.
    template <class F>
    void start(std::string name, F&& fn) {
        startFn(std::move(name), taskFn(std::forward<F>(fn)));
    }
    // Like start, with the failure as an error text instead ("" on success).
    template <class F>
    std::string tryStart(std::string name, F&& fn) {
        try {
            start(std::move(name), std::forward<F>(fn));
        } catch (const std::system_error& e) {
            return e.what();
        }
        return "";
    }

    // Asks every task to stop, and those started later too.
    void requestStop();
    // Asks every task to stop and joins them all (not the calling task itself),
    // those started meanwhile included.
    void stop();
    // Like stop, but gives up after grace and leaves what still runs to the
    // process's exit; true when every task ended.
    bool stopFor(Duration grace);
    size_t live() const;
    // Waits until at most n tasks of the group run, joining those that ended;
    // false on timeout.
    bool waitLive(size_t n, Duration timeout);
    // Joins the thread of the task that ended last, which otherwise waits for
    // the next task to end.
    void joinEnded();
    // For the process's exit: waits up to grace for tasks whose work is done to
    // hand their threads over, then joins the last one.
    void joinEndedAtExit(Duration grace);
    const std::string& name() const { return name_; }

  private:
    friend class Task;
    struct Entry {
        std::string name;
        std::stop_source stop;
        std::thread thread;
        bool done = false;  // its work returned, its thread not yet handed over
    };
    void startFn(std::string name, TaskFn fn);
    void ended(std::list<Entry>::iterator it);
    std::thread takeEnded();
    // Takes a thread that is about to end as the last ended one.
    void adopt(std::thread t);
    size_t othersRunningLocked() const;

    const std::string name_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::list<Entry> running_;
    // The thread whose task ended last; the next one to end joins it.
    std::thread ended_;
    bool stopRequested_ = false;
};

// The process's own group for the short tasks that have no other owner. Never
// destroyed: its tasks may still run while the process exits, which joins the
// one that ended last.
TaskGroup& agentTasks();

// Threads started through Task and TaskGroup that still run, process-wide.
size_t liveTasks();
// Waits until at most n of them run; false on timeout.
bool waitLiveTasks(size_t n, Duration timeout);
// Waits until no task but the calling one runs; false on timeout.
bool waitOtherTasks(Duration timeout);
// The names of the tasks still running but the calling one, for diagnostics.
std::vector<std::string> liveTaskNames();
// Asks every task of the process to stop (services and groups alike).
void requestStopAllTasks();
// True on a thread started by Task or TaskGroup.
bool onTaskThread();
// The calling task's stop token; one that never stops on other threads.
std::stop_token taskStopToken();

// Sleeps for d or until the stop is requested; false when stopped. Sleeps
// through timeSleep when tests have replaced it.
bool sleepFor(Duration d, const std::stop_token& st);
// Like sleepFor, in real time whatever timeSleep is.
bool sleepForReal(Duration d, const std::stop_token& st);

}  // namespace ostrevo
