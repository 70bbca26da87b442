// Shared utilities: retries with back-off, bounded reads, small writers, paths
// and the time formats of the log and the platform.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/streams.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostrevo {

// Runs op until it succeeds or attempts are used up, sleeping 1 s, 2 s, 4 s ...
// (at most 60 s) after each failure, the last one included.
Error withBackOff(int attempts, const std::function<Error()>& op);

// Reads until end of stream or limit bytes; reaching the limit is no error.
Result<std::string> ReadLimited(Reader& reader, size_t limit);

inline constexpr size_t MiB = 1048576;

// The most a log line carries of text from outside (a reply body, a parse error that
// quotes one): enough to tell what came, never megabytes per line.
inline constexpr size_t logExcerptLimit = 4096;
// text itself when it fits in limit bytes; else its start, cut before a partial UTF-8
// character, followed by "... (N bytes)" with the whole size.
std::string logExcerpt(std::string_view text, size_t limit = logExcerptLimit);

// ASCII letters compared without regard to case.
bool equalFold(std::string_view a, std::string_view b);
bool hasPrefixFold(std::string_view s, std::string_view prefix);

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

// True when name has something before marker and ends in marker followed by
// the six letters or digits that a name template's XXXXXX becomes.
bool hasTemplateSuffix(std::string_view name, std::string_view marker);

// Creates a directory and its missing parents with the given permission.
Error mkdirAll(const std::string& dir, unsigned perm);

// Why replaceFile failed: before anything was written (the new file could not be
// made, or something other than a file sits at the path) or after.
struct ReplaceFileError {
    Error err;  // empty on success
    bool creating = false;
    explicit operator bool() const { return static_cast<bool>(err); }
};
// Writes content to "<path>.tmp" (perm for a new file), flushes it to the disk and
// puts it in path's place in one step: a reader, or the next start after a crash or
// a full disk, finds the old content whole or the new. Anything but a regular file
// at path is refused without being opened. The temporary file never stays behind.
// Callers of one path take turns.
ReplaceFileError replaceFile(const std::string& path, std::string_view content, int perm);

// Joins path elements with the platform's separator.
std::string pathJoin(std::string_view a, std::string_view b);

// Local time as 2006/01/02 15:04:05 (the process log's prefix).
std::string formatLogTime(Time t);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the zone offset.
std::string formatRFC3339Nano(Time t);

// UTC to the second, RFC 3339: 2006-01-02T15:04:05Z.
std::string formatRFC3339UTC(Time t);

// Full form with date, time, zone offset and zone name: 2006-01-02 15:04:05.999 -0700 MST.
std::string formatTimeFull(Time t);

// Local time to the second and the zone abbreviation: 2016-05-04 13:02:01 UTC.
std::string formatTimeZone(std::time_t t);

// Escapes text for a form field: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte "%XX" with upper-case hex digits.
std::string formEscape(std::string_view s);
// The same, appended to out.
void formEscapeAppend(std::string& out, std::string_view s);

// JSON text with <, > and & written as \u003c, \u003e and \u0026, as the platform's
// encoder writes them.
std::string escapeHTML(std::string_view json);

// The SHA-1 digest of data in lower-case hex, as agent ids carry it.
std::string sha1Hex(std::string_view data);

}  // namespace ostrevo
