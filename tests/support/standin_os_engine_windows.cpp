#include "support/standin_os_engine.h"

#include "support/standin_pipe_engine.h"

#include <fmt/format.h>

#include <windows.h>

#include <atomic>

namespace ostrevo::testing {

namespace {

// Pipe names are machine-wide: this process's id keeps them apart from those
// of the test programs running at the same time.
std::string pipeName(const char* what) {
    static std::atomic<int> count{0};
    return fmt::format("orv-{}-{}-{}", what, GetCurrentProcessId(), ++count);
}

}  // namespace

std::unique_ptr<StandInAnswers> startStandInEngine(const TempDir&) {
    return std::make_unique<StandInPipeEngine>(pipeName("engine"));
}

std::string localEngineScheme() {
    return "npipe";
}

AbsentEngine absentEngine(const TempDir&) {
    std::string name = pipeName("absent");
    return {"npipe:////./pipe/" + name,
            "Get \"http://localhost/v1.41/info\": open \\\\.\\pipe\\" + name + ": "};
}

}  // namespace ostrevo::testing
