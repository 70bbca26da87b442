#include "base/streams.h"

#include "base/os.h"

#include <cerrno>
#include <cstring>

namespace ostrevo {

const Error ioEOF("EOF");

FdWriter::~FdWriter() {
    if (owned_ && fd_ >= 0) osCloseFd(fd_);
}

Result<size_t> FdWriter::Write(std::string_view data) {
    // Up to this size one write() is not interleaved with another's, to a pipe as to
    // a file: such writes share the lock, since a contended one puts the writer to sleep.
    constexpr size_t onePiece = 4096;
    size_t done = 0;
    if (data.size() <= onePiece) {
        std::shared_lock lock(mu_);
        if (fd_ < 0) return {0, Error("write on closed file")};
        long n = osWriteFd(fd_, data.data(), data.size());
        if (n == static_cast<long>(data.size())) return {data.size(), {}};
        if (n < 0 && errno != EINTR) return {0, Error(std::strerror(errno))};
        // Cut short (a signal, a full disk): the rest under the lock held alone.
        if (n > 0) done = static_cast<size_t>(n);
    }
    std::lock_guard lock(mu_);
    while (done < data.size()) {
        if (fd_ < 0) return {done, Error("write on closed file")};
        long n = osWriteFd(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {done, Error(std::strerror(errno))};
        }
        done += static_cast<size_t>(n);
    }
    return {done, {}};
}

Error FdWriter::Close() {
    std::lock_guard lock(mu_);
    if (!owned_ || fd_ < 0) return {};
    int rc = osCloseFd(fd_);
    fd_ = -1;
    if (rc != 0) return Error(std::strerror(errno));
    return {};
}

std::shared_ptr<FdWriter> stdoutWriter() {
    static auto w = std::make_shared<FdWriter>(1, false);
    return w;
}

std::shared_ptr<FdWriter> stderrWriter() {
    static auto w = std::make_shared<FdWriter>(2, false);
    return w;
}

Result<std::shared_ptr<FdWriter>> openAppend(const std::string& path, unsigned perm) {
    int fd = osOpenAppend(path, static_cast<int>(perm));
    if (fd < 0) return {nullptr, errorf("open {}: {}", path, std::strerror(errno))};
    return {std::make_shared<FdWriter>(fd, true), {}};
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
    if (pos_ >= data_.size()) return {0, ioEOF};
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
}

Result<size_t> StringWriter::Write(std::string_view data) {
    std::lock_guard lock(mu_);
    data_.append(data);
    return {data.size(), {}};
}

std::string StringWriter::str() const {
    std::lock_guard lock(mu_);
    return data_;
}

}  // namespace ostrevo
