// Thread starts on Windows. The MinGW runtime's threads (winpthreads) hand a
// thread's record out twice when the thread ends before pthread_detach
// returns: another thread then runs with it, and one of the two is lost or
// calls through a null pointer. On a loaded machine that happens whenever the
// starting thread is held up between the start and the detach. The agent's
// threads are joined by their owners (base/task.h) now; a thread that ends
// before its join begins waits here for it just the same.
//
// So every thread started here ends only once whoever started it has detached
// it or begun to join it. The link wraps pthread_create, pthread_detach and
// pthread_join with the functions below (-Wl,--wrap=..., see CMakeLists.txt),
// which also covers the calls inside libstdc++.
#include <pthread.h>
#include <windows.h>

#include <new>
#include <unordered_set>

extern "C" {
int __real_pthread_create(pthread_t* th, const pthread_attr_t* attr, void* (*fn)(void*), void* arg);
int __real_pthread_detach(pthread_t th);
int __real_pthread_join(pthread_t th, void** result);
int __wrap_pthread_create(pthread_t* th, const pthread_attr_t* attr, void* (*fn)(void*), void* arg);
int __wrap_pthread_detach(pthread_t th);
int __wrap_pthread_join(pthread_t th, void** result);
}

namespace {

// Plain Windows primitives: the ones of winpthreads are what is being wrapped.
SRWLOCK releaseLock = SRWLOCK_INIT;
CONDITION_VARIABLE releaseCv = CONDITION_VARIABLE_INIT;
// Threads whose starter has detached them or begins to join them; each entry is
// taken by its thread as it ends. Never destroyed: threads may end after exit
// has begun.
std::unordered_set<pthread_t>& released() {
    static auto* set = new std::unordered_set<pthread_t>;
    return *set;
}

void release(pthread_t th) {
    AcquireSRWLockExclusive(&releaseLock);
    released().insert(th);
    ReleaseSRWLockExclusive(&releaseLock);
    WakeAllConditionVariable(&releaseCv);
}

void waitForRelease() {
    pthread_t self = pthread_self();
    AcquireSRWLockExclusive(&releaseLock);
    while (released().erase(self) == 0)
        SleepConditionVariableSRW(&releaseCv, &releaseLock, INFINITE, 0);
    ReleaseSRWLockExclusive(&releaseLock);
}

struct Start {
    void* (*fn)(void*);
    void* arg;
};

void* startThread(void* p) {
    Start start = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    void* result = start.fn(start.arg);
    waitForRelease();
    return result;
}

}  // namespace

int __wrap_pthread_create(pthread_t* th, const pthread_attr_t* attr, void* (*fn)(void*),
                          void* arg) {
    auto* start = new (std::nothrow) Start{fn, arg};
    if (!start) return EAGAIN;
    int rc = __real_pthread_create(th, attr, startThread, start);
    if (rc != 0) delete start;
    return rc;
}

int __wrap_pthread_detach(pthread_t th) {
    int rc = __real_pthread_detach(th);
    // Only now may the thread end.
    release(th);
    return rc;
}

int __wrap_pthread_join(pthread_t th, void** result) {
    release(th);
    return __real_pthread_join(th, result);
}
