#include "base/log.h"

#include "base/misc.h"
#include "base/os.h"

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

// A service's console is seen by nobody: the event log is where an administrator
// looks first for why it did not start.
std::function<void(const std::string&)> fatalEvent = [](const std::string& message) {
    (void)osReportFatalEvent(message);
};

void fatalErrorText(const std::string& message) {
    std::string line = selfCheckMode ? "Self-check failed: " + message : message;
    logLine(line);
    fatalEvent(line);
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

namespace {

// The time prefix of the last line this thread wrote: busy threads write many
// lines a second, and turning the time into local time takes the C library's
// time-zone lock. Plain storage: a thread_local with a destructor makes the
// MinGW runtime delete a thread key at exit, which deadlocks with a thread
// ending at the same time.
void appendLogTimePrefix(std::string& line, Time t) {
    thread_local std::time_t second = -1;
    thread_local char text[32];
    thread_local size_t size = 0;
    std::time_t now = Clock::to_time_t(t);
    if (now != second) {
        std::string s = formatLogTime(t);
        if (s.size() > sizeof text) {
            line += s;
            return;
        }
        s.copy(text, s.size());
        size = s.size();
        second = now;
    }
    line.append(text, size);
}

}  // namespace

void logLine(std::string_view message) {
    std::string line;
    line.reserve(20 + message.size() + 1);
    appendLogTimePrefix(line, timeNow());
    line += ' ';
    line.append(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    // A log that cannot be written has nowhere to say so.
    (void)logDestination()->Write(line);
}

}  // namespace ostrevo
