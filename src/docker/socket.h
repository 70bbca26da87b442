#pragma once

#include <string>

namespace ostrevo::docker {

// Why a connection to the engine's unix socket at path fails, in the system's
// words (empty when it connects), for errors the transport only reports as
// "couldn't connect".
std::string socketProbe(const std::string& path);

}  // namespace ostrevo::docker
