// The shutdown signals on Windows: console Ctrl-C and Ctrl-Break.
#include "lifecycle/lifecycle.h"

#include "base/chan.h"
#include "base/task.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace ostrevo {

// Windows has no broken-pipe signal; the number only keeps the dispatch alike.
int brokenPipeSignal() {
    return 13;
}

namespace {

// Console Ctrl-C and Ctrl-Break, handed to the watcher as the interrupt signal.
Chan<int> consoleSignals(1);
std::atomic<bool> watcherInstalled{false};

BOOL WINAPI consoleHandler(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    deliverInterrupt();
    return TRUE;
}

}  // namespace

bool deliverInterrupt() {
    if (!watcherInstalled) return false;
    consoleSignals.trySend(SIGINT);
    return true;
}

// Console events reach only the handler, so there is nothing to block.
void blockShutdownSignals() {}

void setupShutdownSignal() {
    watcherInstalled = true;
    SetConsoleCtrlHandler(consoleHandler, TRUE);
    agentTasks().start("signals", [] {
        while (auto sig = consoleSignals.receive()) handleShutdownSignal(*sig);
    });
}

}  // namespace ostrevo
