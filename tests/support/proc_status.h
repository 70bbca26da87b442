// Figures of a running process from /proc/<pid>/status, for tests that bound what
// the agent holds.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace ostrevo::testing {

// The number after "key:" ("VmRSS" in KiB, "Threads"); -1 when the process or line is missing.
inline long procStatusField(const std::string& process, const std::string& key) {
    std::ifstream in("/proc/" + process + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == ':')
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

inline long procStatusField(int pid, const std::string& key) {
    return procStatusField(std::to_string(pid), key);
}

}  // namespace ostrevo::testing
