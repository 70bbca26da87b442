// There is no service manager here: the agent always runs as a console program.
#include "lifecycle/service.h"

namespace ostrevo {

std::optional<int> runAsService(int, char**, int (*)(int, char**)) {
    return std::nullopt;
}

void serviceRunning() {}

}  // namespace ostrevo
