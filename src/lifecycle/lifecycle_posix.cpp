// The shutdown signals on Linux: real signals, taken by one watcher thread.
#include "base/os.h"
#include "base/task.h"
#include "lifecycle/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace ostrevo {

int brokenPipeSignal() {
    return SIGPIPE;
}

namespace {

sigset_t shutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGPIPE);
    return set;
}

// Until the watcher of the start-up sequence is installed, the signals keep
// their usual effect: an agent still starting up (waiting for a token, say)
// ends on Ctrl-C or a terminate signal as it would without the watcher.
std::atomic<bool> shutdownWatcherInstalled{false};

void defaultSignalAction(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
}

void startSignalThread() {
    static std::once_flag started;
    std::call_once(started, [] {
        agentTasks().start("signals", [] {
            sigset_t set = shutdownSignals();
            for (;;) {
                int sig = 0;
                if (::sigwait(&set, &sig) != 0) continue;
                if (!shutdownWatcherInstalled.load()) {
                    defaultSignalAction(sig);
                    continue;
                }
                handleShutdownSignal(sig);
            }
        });
    });
}

}  // namespace

void blockShutdownSignals() {
    sigset_t set = shutdownSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    startSignalThread();
}

bool deliverInterrupt() {
    if (!shutdownWatcherInstalled) return false;
    ::kill(::getpid(), SIGINT);
    return true;
}

void setupShutdownSignal() {
    // Blocking again covers a caller that skipped it; threads started before
    // keep their own mask, which is why main blocks first.
    blockShutdownSignals();
    shutdownWatcherInstalled = true;
}

}  // namespace ostrevo
