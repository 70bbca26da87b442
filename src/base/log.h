// The process log: every line starts with the local date and time. Its
// destination is replaceable (standard output, a file, the log audit entry).
#pragma once

#include "base/streams.h"

#include <fmt/format.h>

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

// True at log level 1 (debug); the state record owns the level.
bool debugEnabled();

template <typename... Args>
void debugf(fmt::format_string<Args...> format, Args&&... args) {
    if (debugEnabled()) logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ostrevo
