// The process log's file: rotated by size, and followed to a fresh file when an
// administrator renames or deletes it; and the console copy that hands the
// start-up lines over to it.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/streams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo {

struct LogFileLimits {
    std::int64_t maxBytes = 10 * 1024 * 1024;  // size that starts a new file; 0: never
    int files = 5;                             // kept in all, the current one among them
    // How often a write checks that the path still names the file (a rename or
    // delete from outside); zero: at every write.
    Duration checkEvery = std::chrono::seconds(1);
};

// The limits from ORV_LOG_MAX_BYTES and ORV_LOG_FILES; a value that is no number
// (or no file count) keeps the default and gets a log line in the second part.
std::pair<LogFileLimits, std::vector<std::string>> logFileLimitsFromEnv();

// Appends whole writes (the log's lines) to a file. A write that would take the
// file past maxBytes first moves it to <path>.1 (older ones up to <path>.<files-1>,
// the oldest beyond that goes) and starts a new file. When the path no longer
// names the file, the next write after checkEvery opens the path afresh. A failed
// rename or open keeps appending to the file at hand and is reported once (after
// the write, without the lock: the report usually is a log line itself).
class RotatingLogFile : public WriteCloser {
  public:
    using ReportFunc = std::function<void(const std::string&)>;
    static Result<std::shared_ptr<RotatingLogFile>> Open(const std::string& path, unsigned perm,
                                                         LogFileLimits limits,
                                                         ReportFunc report = nullptr);
    RotatingLogFile(std::string path, unsigned perm, LogFileLimits limits, ReportFunc report,
                    std::shared_ptr<FdWriter> file);
    Result<size_t> Write(std::string_view data) override;
    Error Close() override;

  private:
    bool reopen(std::string& note);
    void rotate(std::string& note);
    void noteOnce(std::string& note, std::string text);

    const std::string path_;
    const unsigned perm_;
    const LogFileLimits limits_;
    const ReportFunc report_;
    std::mutex mu_;
    std::shared_ptr<FdWriter> file_;  // null once closed
    std::int64_t size_ = 0;
    std::int64_t rotateAt_ = 0;  // past maxBytes after a failed rotation, so it is tried less
    Time lastCheck_{};
    bool reported_ = false;  // a failure was reported and nothing succeeded since
};

// The log's copy on the console until the log file takes over. It keeps what it
// passes on (up to 1 MiB), so that the file can begin with the lines the console
// had; from SwitchTo on everything goes to the file alone.
class StartupLogCopy : public WriteCloser {
  public:
    explicit StartupLogCopy(std::shared_ptr<Writer> console) : console_(std::move(console)) {}
    Result<size_t> Write(std::string_view data) override;
    Error Close() override { return {}; }
    // Writes the kept text to file, which takes the console's place.
    Error SwitchTo(std::shared_ptr<Writer> file);
    // No file comes: the kept text goes.
    void StopKeeping();

  private:
    std::mutex mu_;
    std::shared_ptr<Writer> console_;
    std::shared_ptr<Writer> file_;
    std::string kept_;
    bool keeping_ = true;
};

}  // namespace ostrevo
