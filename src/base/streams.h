// Small byte-stream interfaces shared by the log, audit entries and script output.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace ostrevo {

// Returned by Reader::Read at the end of the stream.
extern const Error ioEOF;

class Writer {
  public:
    virtual ~Writer() = default;
    // Writes all of data or reports why not; the count is what reached the sink.
    virtual Result<size_t> Write(std::string_view data) = 0;
};

class WriteCloser : public Writer {
  public:
    virtual Error Close() = 0;
};

class Reader {
  public:
    virtual ~Reader() = default;
    // Reads up to n bytes; ioEOF once nothing is left.
    virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A writer on a file descriptor; closes it on Close only when it owns it.
class FdWriter : public WriteCloser {
  public:
    FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FdWriter() override;
    Result<size_t> Write(std::string_view data) override;
    Error Close() override;
    int Fd() const { return fd_; }  // -1 once closed

  private:
    // Shared by writes of one piece (the log's lines, from many threads at once),
    // which the system keeps whole; held alone by longer writes and Close.
    std::shared_mutex mu_;
    int fd_;
    bool owned_;
};

std::shared_ptr<FdWriter> stdoutWriter();
std::shared_ptr<FdWriter> stderrWriter();

// Opens a file for appending (created with perm when missing).
Result<std::shared_ptr<FdWriter>> openAppend(const std::string& path, unsigned perm);

class StringReader : public Reader {
  public:
    explicit StringReader(std::string data) : data_(std::move(data)) {}
    Result<size_t> Read(char* buf, size_t n) override;

  private:
    std::string data_;
    size_t pos_ = 0;
};

// Collects everything written, for tests and in-memory sinks.
class StringWriter : public WriteCloser {
  public:
    Result<size_t> Write(std::string_view data) override;
    Error Close() override { return {}; }
    std::string str() const;

  private:
    mutable std::mutex mu_;
    std::string data_;
};

}  // namespace ostrevo
