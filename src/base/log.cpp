#include "base/log.h"

#include "base/misc.h"

#include <atomic>
#include <mutex>

namespace ostrevo {

namespace {
std::mutex destMu;
std::shared_ptr<Writer> dest;
}  // namespace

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
