// File operations of the script launcher on Linux.
#include "exec_os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrevo {

Error osWriteScript(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) return errorf("open {}: {}", path, std::strerror(errno));
    std::string data;
    if (text.substr(0, byteOrderMark.size()) != byteOrderMark) data = byteOrderMark;
    data.append(text);
    size_t done = 0;
    Error err;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errorf("write {}: {}", path, std::strerror(errno));
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && !err) err = errorf("close {}: {}", path, std::strerror(errno));
    return err;
}

Error osCheckScriptExecutable(const std::string& path) {
    // Plugins run through PowerShell, so existence is all that matters, as on Windows.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errorf("stat {}: {}", path, std::strerror(errno));
    return {};
}

}  // namespace ostrevo
