// The agent as a Windows service: the service manager's dispatcher, status
// reports, and its stop and shutdown controls handed to the signal watcher.
#pragma once

#include <optional>

namespace ostrevo {

// When the service manager started this process, runs agent(argc, argv) as the
// service and ends the process once the service has stopped. Returns nullopt at
// once when no service manager started it (a console; a system without one).
std::optional<int> runAsService(int argc, char** argv, int (*agent)(int, char**));
// The local part of start-up is done: the service reports running and takes
// stop and shutdown from now on. Nothing outside a service.
void serviceRunning();

}  // namespace ostrevo
