#include "base/log.h"

#include "base/misc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ostrevo {

namespace {
std::mutex destMu;
std::shared_ptr<Writer> dest;
std::atomic<bool> debugOn{false};
}  // namespace

bool selfCheckMode = false;
// Background tasks (authentication, websocket) may be running: static
// destructors must not run under them.
std::function<void(int)> fatalExit = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
};

void fatalErrorText(const std::string& message) {
    logLine(selfCheckMode ? "Self-check failed: " + message : message);
    fatalExit(1);
    std::abort();  // a replaced fatalExit must not return
}

bool debugEnabled() {
    return debugOn.load();
}

void setDebugEnabled(bool on) {
    debugOn = on;
}

void setLogDestination(std::shared_ptr<Writer> w) {
    std::lock_guard lock(destMu);
    dest = std::move(w);
}

std::shared_ptr<Writer> logDestination() {
    std::lock_guard lock(destMu);
    if (!dest) dest = stdoutWriter();
    return dest;
}

void logLine(std::string_view message) {
    std::string line = formatLogTime(timeNow());
    line += ' ';
    line.append(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    logDestination()->Write(line);
}

}  // namespace ostrevo
