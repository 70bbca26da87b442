// The platform layer: the few operating-system facilities the agent needs.
// os_windows.cpp holds the Windows code, os_posix.cpp the stand-ins used here.
#pragma once

#include "base/clock.h"
#include "base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo {

// The value of an environment variable; nothing when unset.
std::optional<std::string> osGetEnv(const char* name);
// The process environment as "name=value" entries.
std::vector<std::string> osEnvironment();

// The TEMP directory, home of the agent's own temporary files (Linux: TEMP,
// else TMPDIR, else /tmp).
std::string osTempDir();
// The system's scratch directory, for fallbacks and recipe runs (Linux: TMPDIR,
// else /tmp; Windows: the temporary path the system gives).
std::string osSystemTempDir();
// The ProgramData directory (Linux: ProgramData, else /var/lib).
std::string osProgramDataDir();

// The moment the operating system started.
Result<Time> osBootTime();
// An identifier of the running boot of the operating system, unchanged by
// clock steps; empty where the system offers none.
std::string osBootId();
// The start moment from now and a millisecond count since start-up (the tick count).
inline Time bootTimeFromTickCount(Time now, std::uint64_t ticks) {
    return now - std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ticks));
}

struct FileTimes {
    Time access;
    Time modification;
    Time creation;
};
// Access, modification and creation time of a file.
Result<FileTimes> osFileTimes(const std::string& path);

// The current account's user name; empty when it cannot be determined.
std::string osUserName();
// The computer's host name; empty when it cannot be read.
std::string osHostname();
// Memory the process holds from the operating system (resident set), in bytes.
std::uint64_t osResidentMemory();

// Files by descriptor, for the files the agent writes itself. Failures give -1
// with the reason in errno, as the POSIX calls do; descriptors never pass to
// child processes. What osOpenAppend opens may be renamed or deleted while it is
// open (an administrator rotating a log). On Windows, which has no mode bits, the
// files osOpenAppend makes (logs, recordings, spools) and those osCreateNewFile
// makes with a perm without group or other bits (the state and secret files) get an access list of
// their own: full control for SYSTEM and the administrators, nothing inherited.
int osCreateFile(const std::string& path, int perm);          // write-only, truncated
int osCreateFileNoFollow(const std::string& path, int perm);  // the same, refusing a link
int osOpenForReading(const std::string& path);
// The same without waiting on whatever else may sit at the path (a FIFO, say).
int osOpenForReadingNoWait(const std::string& path);
// The whole content of an open file that must be a regular one of at most limit
// bytes; anything else (a directory, a FIFO, a larger file) and any failing read
// is an error naming path.
Result<std::string> osReadRegularFile(int fd, const std::string& path, size_t limit);
int osOpenAppend(const std::string& path, int perm);  // write-only, created if missing
// The size of an open file; -1 with errno on failure.
std::int64_t osFileSize(int fd);
// Whether path still leads to the open file fd: false once the file was renamed
// away or deleted there (and the path names another file or nothing).
bool osPathIsFile(const std::string& path, int fd);
// A new file from a template ending in XXXXXX, which is replaced in place.
int osCreateTempFile(std::string& pathTemplate);
// A new directory from a template ending in XXXXXX; false with errno on failure.
bool osCreateTempDir(std::string& pathTemplate);
long osWriteFd(int fd, const void* data, size_t size);
int osCloseFd(int fd);
// A second name for an existing file; the error reads "link <existing> <newPath>: why".
Error osHardLink(const std::string& existing, const std::string& newPath);
// Whether anything is at the path, a dangling link included.
bool osPathPresent(const std::string& path);
// Whether the path leads (through links) to a file or directory.
bool osFileExists(const std::string& path);
bool osIsDirectory(const std::string& path);
// Removes a file (not a directory); -1 with errno on failure.
int osRemoveFile(const std::string& path);
// Renames a file or directory, replacing a file at the new path; -1 with errno on failure.
int osRename(const std::string& from, const std::string& to);
// A file that must not exist yet, write-only; a link at the path is refused too.
int osCreateNewFile(const std::string& path, int perm);
// Flushes what was written to an open file down to the disk; -1 with errno on failure.
int osSyncFd(int fd);
// Puts the file from in place of to in one step (whoever opens to finds the old file
// or the new one, never neither) and makes the change itself durable; to's creation
// time is then the moment of the replacement. -1 with errno.
int osReplaceFile(const std::string& from, const std::string& to);
// What a path leads to (through links): nothing, a regular file, or anything else
// (a directory, a FIFO, a device).
enum class PathKind { none, regular, other };
PathKind osPathKind(const std::string& path);

// The relative path under which a name from outside (an archive entry, a recipe, an
// attachment) may live inside a directory: the name with "." and empty elements
// dropped and ".." resolved, its elements joined by "/". An error says why the name
// would leave the directory (absolute, above it) or name no file there; on Windows
// also when it could reach or alias anything else (a drive or share, an alternate
// stream, a device such as CON or nul.txt, a name the system trims of dots and blanks).
Result<std::string> osSafeRelativePath(std::string_view name);
// The resolving both platforms share: name split at any of separators, each element
// first put to elementError (empty for a good element).
Result<std::string> resolveRelativePath(std::string_view name, std::string_view separators,
                                        std::string (*elementError)(std::string_view));

// Waits up to ms for a socket to become readable (or writable): above 0 ready, 0 not
// yet (a timeout or an interruption), below 0 a failure the next socket call reports.
int osWaitSocket(std::uintptr_t socket, bool forWrite, int ms);
// Readies a listening socket before its bind: on Windows the port becomes the
// socket's alone (SO_EXCLUSIVEADDRUSE; SO_REUSEADDR there would let a second
// listener share it), elsewhere reusable at once after a restart (SO_REUSEADDR).
// 0, or the system's error code.
int osPrepareListener(std::uintptr_t socket);
// Whether a socket call's system error code (errno, or the Windows socket error)
// means that the peer refused the connection.
bool osConnectionRefused(long code);

// Raises the process's soft limit of open files to its hard limit, as a server
// holding many connections needs; returns the limit now in force, 0 where the
// system sets none that matters (Windows).
std::uint64_t osRaiseFileLimit();

// Hands memory the allocator holds free back to the system (after large output).
void osReleaseFreeMemory();
// Names the calling thread for operators' tools (ps, top, a debugger); at most
// 15 characters are kept.
void osNameThread(const char* name);

// Puts a fatal error into the system's event log under the agent's own source (on
// Windows the Application log, source "Ostrevo", type error); nothing elsewhere.
Error osReportFatalEvent(const std::string& message);

int osProcessId();
// Standard output and error write their bytes as given: the Windows C runtime
// would add a carriage return before every line feed.
void osBinaryConsole();
// Sets a variable; on Windows an empty value removes it, as the system knows no
// set-but-empty variable (and names there ignore case).
void osSetEnv(const std::string& name, const std::string& value);
void osUnsetEnv(const std::string& name);

struct LocalTime {
    std::tm tm;
    long utcOffset;    // seconds east of UTC
    std::string zone;  // the zone abbreviation ("CET"), or "UTC" or the offset ("+0530")
};
LocalTime osLocalTime(std::time_t t);
// A time in the C library's calendar form, taken as UTC; -1 when out of range.
std::time_t osTimeGm(std::tm* tm);
// Parses text in the strptime format; the end of the parsed text, or null.
const char* osParseTime(const char* text, const char* format, std::tm* tm);

}  // namespace ostrevo
