// Shared utilities: the replaceable clock and sleep, fatal start-up errors,
// retries with back-off, bounded reads and small writers.
#pragma once

#include "error.h"
#include "streams.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostrevo {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// The process-wide clock and sleep; tests replace them as a pair.
extern std::function<Time()> timeNow;
extern std::function<void(Duration)> timeSleep;

// Set once while the options are read; fatalError prefixes its message then.
extern bool selfCheckMode;

// Ends the process with status 1 after logging one line; replaceable for tests.
extern std::function<void(int)> fatalExit;
[[noreturn]] void fatalErrorText(const std::string& message);

template <typename... Args>
[[noreturn]] void fatalError(fmt::format_string<Args...> format, Args&&... args) {
    fatalErrorText(fmt::format(format, std::forward<Args>(args)...));
}

// Runs op until it succeeds or attempts are used up, sleeping 1 s, 2 s, 4 s ...
// (at most 60 s) after each failure, the last one included.
Error withBackOff(int attempts, const std::function<Error()>& op);

// Reads until end of stream or limit bytes; reaching the limit is no error.
Result<std::string> ReadLimited(Reader& reader, size_t limit);

inline constexpr size_t MiB = 1048576;

// Masks the password of proxy URLs: "http://user:pw@host" -> "http://user:...@host".
std::string replacePassword(std::string_view text);

// Writes through to another writer with every line feed turned into CR LF.
class carriageReturnAdder : public WriteCloser {
  public:
    explicit carriageReturnAdder(std::shared_ptr<WriteCloser> inner) : inner_(std::move(inner)) {}
    Result<size_t> Write(std::string_view data) override;
    Error Close() override { return inner_->Close(); }

  private:
    std::shared_ptr<WriteCloser> inner_;
};

// Creates dir (0700, with parents); on failure a fresh "<prefix>*" directory in
// the system's temporary directory takes its place. Logs "<label>: <dir>".
Error initSpoolDir(std::string& dir, const std::string& prefix, const std::string& label);

// True when name has something before marker and ends in marker followed by
// the six letters or digits that a name template's XXXXXX becomes.
bool hasTemplateSuffix(std::string_view name, std::string_view marker);

// Removes the entries of dir (files, or directories with their content) that
// isLeftover picks by name and kind, logging each; links are removed, never
// followed.
void removeSpoolLeftovers(const std::string& dir,
                          const std::function<bool(std::string_view name, bool isDir)>& isLeftover);

// Creates a directory and its missing parents with the given permission.
Error mkdirAll(const std::string& dir, unsigned perm);

// The system's temporary directory (TMPDIR, else /tmp).
std::string systemTempDir();

// Joins path elements with the platform's separator.
std::string pathJoin(std::string_view a, std::string_view b);

// Local time as 2006/01/02 15:04:05 (the process log's prefix).
std::string formatLogTime(Time t);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the zone offset.
std::string formatRFC3339Nano(Time t);

// Full form with date, time, zone offset and zone name: 2006-01-02 15:04:05.999 -0700 MST.
std::string formatTimeFull(Time t);

// Escapes text for a form field: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte "%XX" with upper-case hex digits.
std::string formEscape(std::string_view s);

// The SHA-1 digest of data in lower-case hex, as agent ids carry it.
std::string sha1Hex(std::string_view data);

}  // namespace ostrevo
