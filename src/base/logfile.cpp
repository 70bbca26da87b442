#include "base/logfile.h"

#include "base/log.h"
#include "base/os.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ostrevo {

namespace {

constexpr size_t keptLimit = 1 << 20;

bool parseCount(const std::string& text, std::int64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

std::pair<LogFileLimits, std::vector<std::string>> logFileLimitsFromEnv() {
    LogFileLimits limits;
    std::vector<std::string> problems;
    if (auto v = osGetEnv("ORV_LOG_MAX_BYTES"); v && !v->empty()) {
        std::int64_t n = 0;
        if (parseCount(*v, n)) {
            limits.maxBytes = n;
        } else {
            problems.push_back(fmt::format("Ignoring ORV_LOG_MAX_BYTES={}: not a byte count", *v));
        }
    }
    if (auto v = osGetEnv("ORV_LOG_FILES"); v && !v->empty()) {
        std::int64_t n = 0;
        if (parseCount(*v, n) && n >= 1 && n <= 1000) {
            limits.files = static_cast<int>(n);
        } else {
            problems.push_back(
                fmt::format("Ignoring ORV_LOG_FILES={}: not a file count from 1 to 1000", *v));
        }
    }
    return {limits, problems};
}

Result<std::shared_ptr<RotatingLogFile>> RotatingLogFile::Open(const std::string& path,
                                                               unsigned perm, LogFileLimits limits,
                                                               ReportFunc report) {
    auto [file, err] = openAppend(path, perm);
    if (err) return {nullptr, err};
    if (!report) report = [](const std::string& line) { logLine(line); };
    return {std::make_shared<RotatingLogFile>(path, perm, limits, std::move(report), file), {}};
}

RotatingLogFile::RotatingLogFile(std::string path, unsigned perm, LogFileLimits limits,
                                 ReportFunc report, std::shared_ptr<FdWriter> file)
    : path_(std::move(path)),
      perm_(perm),
      limits_(limits),
      report_(std::move(report)),
      file_(std::move(file)),
      size_(std::max<std::int64_t>(0, osFileSize(file_->Fd()))),
      rotateAt_(limits_.maxBytes),
      lastCheck_(timeNow()) {}

void RotatingLogFile::noteOnce(std::string& note, std::string text) {
    if (reported_) return;
    reported_ = true;
    note = std::move(text);
}

// Opens the path afresh in place of the file at hand, which stays on failure.
bool RotatingLogFile::reopen(std::string& note) {
    auto [file, err] = openAppend(path_, perm_);
    if (err) {
        noteOnce(note, fmt::format("Log file {} cannot be opened again, writing on to the old "
                                   "file: {}",
                                   path_, err));
        return false;
    }
    (void)file_->Close();
    file_ = std::move(file);
    size_ = std::max<std::int64_t>(0, osFileSize(file_->Fd()));
    rotateAt_ = limits_.maxBytes;
    reported_ = false;
    return true;
}

void RotatingLogFile::rotate(std::string& note) {
    // Older files move up first; a missing one is no failure.
    for (int k = limits_.files - 2; k >= 1; --k) {
        std::string from = fmt::format("{}.{}", path_, k);
        if (osRename(from, fmt::format("{}.{}", path_, k + 1)) != 0 && errno != ENOENT)
            noteOnce(note, fmt::format("Log file rotation cannot move {}: {}", from,
                                       std::strerror(errno)));
    }
    // With one file only the old one goes too, but once closed: Windows keeps the
    // name of a file deleted while open until then.
    std::string to = fmt::format("{}.1", path_);
    if (osRename(path_, to) != 0) {
        noteOnce(note,
                 fmt::format("Log file rotation failed, appending to {} still: rename {} {}: {}",
                             path_, path_, to, std::strerror(errno)));
        rotateAt_ = size_ + limits_.maxBytes;
        return;
    }
    if (!reopen(note)) {
        rotateAt_ = size_ + limits_.maxBytes;
    } else if (limits_.files == 1) {
        (void)osRemoveFile(to);
    }
}

Result<size_t> RotatingLogFile::Write(std::string_view data) {
    std::string note;
    Result<size_t> result{0, {}};
    {
        std::lock_guard lock(mu_);
        if (!file_) return {0, Error("write on closed file")};
        if (Time now = timeNow(); now - lastCheck_ >= limits_.checkEvery) {
            lastCheck_ = now;
            if (!osPathIsFile(path_, file_->Fd())) reopen(note);
        }
        // A write never straddles two files, so no line is split.
        if (limits_.maxBytes > 0 && size_ > 0 &&
            size_ + static_cast<std::int64_t>(data.size()) > rotateAt_)
            rotate(note);
        result = file_->Write(data);
        size_ += static_cast<std::int64_t>(result.value);
    }
    if (!note.empty()) report_(note);
    return result;
}

Error RotatingLogFile::Close() {
    std::lock_guard lock(mu_);
    if (!file_) return {};
    Error err = file_->Close();
    file_.reset();
    return err;
}

Result<size_t> StartupLogCopy::Write(std::string_view data) {
    std::unique_lock lock(mu_);
    if (file_) {
        auto file = file_;
        lock.unlock();
        return file->Write(data);
    }
    if (keeping_ && kept_.size() + data.size() <= keptLimit) kept_.append(data);
    return console_->Write(data);
}

Error StartupLogCopy::SwitchTo(std::shared_ptr<Writer> file) {
    std::lock_guard lock(mu_);
    Error err;
    if (!kept_.empty()) err = file->Write(kept_).err;
    kept_ = std::string();
    keeping_ = false;
    file_ = std::move(file);
    return err;
}

void StartupLogCopy::StopKeeping() {
    std::lock_guard lock(mu_);
    kept_ = std::string();
    keeping_ = false;
}

}  // namespace ostrevo
