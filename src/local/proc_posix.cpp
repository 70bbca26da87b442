#include "local/proc.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ostrevo {

Result<std::string> osExecutablePath() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {"", errorf("readlink /proc/self/exe: {}", std::strerror(errno))};
        if (static_cast<size_t>(n) < buf.size()) return {std::string(buf.data(), n), {}};
        if (buf.size() >= 1 << 20) return {"", Error("readlink /proc/self/exe: path too long")};
        buf.resize(buf.size() * 2);
    }
}

}  // namespace ostrevo
