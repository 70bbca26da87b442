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

std::atomic<int> polling{0};
// Until then nobody polls: a poller was put off its core.
std::atomic<SpinWait::clock::rep> quietUntil{0};
constexpr auto quietFor = std::chrono::milliseconds(50);

// At most half the cores, so that the peers polled for keep cores to answer on.
int limit() {
    static const int n = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
    return n;
}

}  // namespace

long SpinWait::enter() {
    auto t = clock::now().time_since_epoch().count();
    if (t < quietUntil.load(std::memory_order_relaxed)) return -1;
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
    if (osThreadPreemptions() != preemptedBefore)
        quietUntil.store((clock::now() + quietFor).time_since_epoch().count(),
                         std::memory_order_relaxed);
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
