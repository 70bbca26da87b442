// Figures of running processes from /proc, for tests that bound what the agent
// holds or leaves behind.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Processes of the process group pgid that are still alive (a zombie waits for its reaper).
inline int livingGroupMembers(int pgid) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z') ++n;
    }
    return n;
}

}  // namespace ostrevo::testing
