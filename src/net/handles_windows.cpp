// The thread's handle lives in a fiber-local slot, whose callback closes it as
// the thread ends. Not a thread_local with a destructor: with MinGW that makes
// the runtime delete a thread key at exit, which deadlocks with a thread ending
// at the same time.
#include "net/handles_impl.h"

#include <openssl/crypto.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>

namespace ostrevo::net {

namespace {

// Set once the process exits: OpenSSL's own clean-up at exit may have run by
// then, so a handle left at that point stays to the process's end.
std::atomic<bool> exiting{false};

void WINAPI closeAtThreadEnd(void* p) {
    auto* easy = static_cast<threadEasy*>(p);
    if (!easy || exiting) return;
    easy->closeHandle();
    delete easy;
    // A static OpenSSL frees a thread's state (error queue, random generators)
    // only when asked to.
    OPENSSL_thread_stop();
}

DWORD slot() {
    static const DWORD s = [] {
        // After libcurl's set-up, so that this runs before OpenSSL's clean-up at exit.
        curlGlobalInit();
        std::atexit([] { exiting = true; });
        return FlsAlloc(closeAtThreadEnd);
    }();
    return s;
}

}  // namespace

threadEasy& ofThread() {
    DWORD s = slot();
    if (s != FLS_OUT_OF_INDEXES) {
        auto* easy = static_cast<threadEasy*>(FlsGetValue(s));
        if (!easy) {
            easy = new threadEasy();
            if (FlsSetValue(s, easy)) return *easy;
            delete easy;
        } else {
            return *easy;
        }
    }
    // No slot: a handle per transfer, as one kept here would never be closed.
    thread_local threadEasy none;
    none.busy = true;
    return none;
}

}  // namespace ostrevo::net
