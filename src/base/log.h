// The process log: every line starts with the local date and time. Its
// destination is replaceable (standard output, a file, the log audit entry).
#pragma once

#include "base/error.h"
#include "base/streams.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostrevo {

void setLogDestination(std::shared_ptr<Writer> w);
std::shared_ptr<Writer> logDestination();

// Writes one whole line: time prefix, message, a line feed unless it ends with one.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// True at log level 1 (debug); the state record sets it whenever its level changes.
bool debugEnabled();
void setDebugEnabled(bool on);

template <typename... Args>
void debugf(fmt::format_string<Args...> format, Args&&... args) {
    if (debugEnabled()) logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Builds an error and writes its text to the process log at once.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Error err(fmt::format(format, std::forward<Args>(args)...));
    logLine(err.message());
    return err;
}

// Set once while the options are read; fatalError prefixes its message then.
extern bool selfCheckMode;

// Ends the process with status 1 after logging one line; replaceable for tests.
extern std::function<void(int)> fatalExit;
// Where the fatal line goes besides the log: the system's event log
// (osReportFatalEvent); replaceable for tests.
extern std::function<void(const std::string&)> fatalEvent;
[[noreturn]] void fatalErrorText(const std::string& message);

template <typename... Args>
[[noreturn]] void fatalError(fmt::format_string<Args...> format, Args&&... args) {
    fatalErrorText(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ostrevo
