#include "base/spin_wait.h"

#include "base/os.h"

#include <algorithm>
#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ostrevo {

namespace {

using rep = SpinWait::clock::rep;

std::atomic<int> polling{0};
// Pollers put off their cores within the current window. One now and then is
// nothing (a peer woken onto the poller's own core, a kernel thread); as many as
// may poll at once, and other threads are short of cores.
std::atomic<rep> windowStart{0};
std::atomic<int> putOffInWindow{0};
constexpr auto window = std::chrono::milliseconds(10);
// Until then nobody polls.
std::atomic<rep> quietUntil{0};
constexpr auto quietFor = std::chrono::milliseconds(50);

rep ticks(SpinWait::clock::duration d) {
    return d.count();
}

// At most half the cores, so that the peers polled for keep cores to answer on.
int limit() {
    static const int n = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
    return n;
}

}  // namespace

long SpinWait::enter() {
    if (ticks(clock::now().time_since_epoch()) < quietUntil.load(std::memory_order_relaxed))
        return -1;
    int now = polling.load(std::memory_order_relaxed);
    do {
        if (now >= limit()) return -1;
    } while (!polling.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    long preempted = osThreadPreemptions();
    if (preempted < 0) polling.fetch_sub(1, std::memory_order_relaxed);
    return preempted;
}

void SpinWait::leave(long preemptedBefore) {
    polling.fetch_sub(1, std::memory_order_relaxed);
    if (osThreadPreemptions() == preemptedBefore) return;
    rep now = ticks(clock::now().time_since_epoch());
    rep start = windowStart.load(std::memory_order_relaxed);
    int n = 0;
    if (now - start > ticks(window) &&
        windowStart.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
        putOffInWindow.store(n = 1, std::memory_order_relaxed);
    } else {
        n = putOffInWindow.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    if (n >= limit()) quietUntil.store(now + ticks(quietFor), std::memory_order_relaxed);
}

void SpinWait::relax() {
    // About a microsecond between looks: the core's sibling thread keeps its share.
    for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        __asm__ __volatile__("yield");
#endif
    }
}

}  // namespace ostrevo
