// A short poll before a thread sleeps on a socket. Waking a sleeping thread costs
// tens of microseconds on a virtual machine (the idle core has to be woken too),
// more than a local peer often takes to answer: a local connection's thread that
// polls for a little while catches the answer running, and every proxied request
// saves two such wake-ups. Polling is bounded in time, taken only while the peer
// has been answering within it and by a few threads at once, and it stops for a
// while once pollers keep being put off their cores: then other threads want the
// cores, and polling would only take their time. Where the system does not say
// so (Windows), nothing polls.
#pragma once

#include <chrono>

namespace ostrevo {

class SpinWait {
  public:
    using clock = std::chrono::steady_clock;

    // budget zero: never polls.
    explicit SpinWait(std::chrono::microseconds budget) : budget_(budget) {}

    // Polls ready() until it returns true or the budget is spent; false when the
    // caller should sleep instead.
    template <class Ready>
    bool poll(Ready&& ready) {
        if (budget_.count() <= 0 || !worth_) return false;
        long preempted = enter();
        if (preempted < 0) return false;
        auto end = clock::now() + budget_;
        bool got = false;
        for (;;) {
            if (ready()) {
                got = true;
                break;
            }
            if (clock::now() >= end) break;
            relax();
        }
        leave(preempted);
        return got;
    }

    // Where a wait that began at start has ended: a peer that answers within the
    // budget keeps being polled for, a slower one gets the thread asleep at once
    // until it answers quickly again.
    void ended(clock::time_point start) { worth_ = clock::now() - start <= budget_ * 2; }

  private:
    // The thread's preemption count when it may poll now, -1 when it may not.
    static long enter();
    static void leave(long preemptedBefore);
    static void relax();

    std::chrono::microseconds budget_;
    bool worth_ = true;
};

}  // namespace ostrevo
