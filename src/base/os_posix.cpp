// Linux stand-ins for the Windows facilities.
#include "base/os.h"

#include <cstdio>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Puts Linux system calls and glibc behind a set of free functions in ostrevo, covering
// environment, clocks, files, sockets, limits and the heap. Descriptors are plain ints that the
// caller owns and closes, and failures come back as -1, an empty or zero value, or an Error built
// from errno. Some calls are made to be used in sequence: a no-wait open followed by the bounded
// read, or a new file written, synced, closed and then moved into place. Apart from the process's
// own environment and limits, the one lasting state is the allocator tuning, applied during static
// initialisation.
extern "C" char** environ;

namespace ostrevo {

std::optional<std::string> osGetEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::vector<std::string> osEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

namespace {
// A variable that is set but empty counts as unset, so an empty TMPDIR still yields "/tmp".
std::string envOr(const char* name, const std::string& fallback) {
    auto v = osGetEnv(name);
    return v && !v->empty() ? *v : fallback;
}

Time fromStatx(const struct statx_timestamp& ts) {
    // Seconds and nanoseconds are added before the cast, so the fraction survives as far as
    // Clock's resolution allows.
    return Time(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                            std::chrono::nanoseconds(ts.tv_nsec)));
}
}  // namespace

std::string osTempDir() {
    // The inner call supplies the fallback: TEMP wins, then TMPDIR, then /tmp.
    return envOr("TEMP", envOr("TMPDIR", "/tmp"));
}

std::string osSystemTempDir() {
    return envOr("TMPDIR", "/tmp");
}

std::string osProgramDataDir() {
    return envOr("ProgramData", "/var/lib");
}

Result<Time> osBootTime() {
    // CLOCK_BOOTTIME counts from start-up and, unlike the tick count, does not wrap.
    struct timespec ts {};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        return {Time{}, errorf("clock_gettime: {}", std::strerror(errno))};
    auto up = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    // The result is a difference of two clocks read one after the other, so repeated calls can
    // differ slightly, and setting the wall clock shifts it.
    return {Clock::now() - std::chrono::duration_cast<Clock::duration>(up), {}};
}

std::string osBootId() {
    int fd = osOpenForReadingNoWait("/proc/sys/kernel/random/boot_id");
    if (fd < 0) return "";
    auto [text, err] = osReadRegularFile(fd, "boot_id", 256);
    ::close(fd);
    if (err) return "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

Result<FileTimes> osFileTimes(const std::string& path) {
    struct statx st {};
    // Flags of 0 follow a symlink to its target. The mask is only a request; stx_mask in the
    // answer tells which times the file system really supplied.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_ATIME | STATX_MTIME | STATX_BTIME, &st) != 0)
        return {{}, errorf("stat {}: {}", path, std::strerror(errno))};
    FileTimes t;
    t.access = fromStatx(st.stx_atime);
    t.modification = fromStatx(st.stx_mtime);
    // Without a recorded birth time, the last write stands in for the creation.
    t.creation = (st.stx_mask & STATX_BTIME) ? fromStatx(st.stx_btime) : t.modification;
    return {t, {}};
}

std::string osUserName() {
    struct passwd pw {};
    struct passwd* out = nullptr;
    char buf[4096];
    // A missing entry is reported as return value 0 with out left null, hence both tests. The
    // strings of pw point into buf, so the name has to be copied before returning.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &out) != 0 || !out) return "";
    return out->pw_name;
}

std::string osHostname() {
    char buf[256];
    if (::gethostname(buf, sizeof buf) != 0) return "";
    // A name cut to fit the buffer may come back without a terminator.
    buf[sizeof buf - 1] = '\0';
    return buf;
}

std::uint64_t osResidentMemory() {
    // statm: total and resident size in pages.
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    unsigned long long total = 0, resident = 0;
    if (std::sscanf(buf, "%llu %llu", &total, &resident) != 2) return 0;
    // With 4096-byte pages, 2500 resident pages give 10240000 bytes.
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

int osCreateFile(const std::string& path, int perm) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
}

int osCreateFileNoFollow(const std::string& path, int perm) {
    // O_NOFOLLOW concerns the last path component only; symlinks among the parent directories are
    // still followed.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
}

int osOpenForReading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int osOpenForReadingNoWait(const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO return at once even with no writer, so osReadRegularFile
    // can then reject it by type. O_NOCTTY keeps a terminal from becoming the controlling one.
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Checks the open descriptor rather than the path, so what is examined is what gets read. The path
// serves only the messages, and fd stays open for the caller to close.
Result<std::string> osReadRegularFile(int fd, const std::string& path, size_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {"", errorf("read {}: {}", path, std::strerror(errno))};
    if (S_ISDIR(st.st_mode)) return {"", errorf("read {}: is a directory", path)};
    if (!S_ISREG(st.st_mode)) return {"", errorf("read {}: not a regular file", path)};
    auto tooLarge = [&] { return errorf("read {}: larger than {} bytes", path, limit); };
    if (static_cast<unsigned long long>(st.st_size) > limit) return {"", tooLarge()};
    // The size may change under the reader, so the read itself stops one byte past the limit.
    std::string data(std::min<size_t>(static_cast<size_t>(st.st_size), limit) + 1, '\0');
    size_t got = 0;
    for (;;) {
        // The buffer holds one byte more than the expected size, so a full buffer means the file
        // outgrew its stated size. Files under /proc state size 0: with limit 256 the buffer grows
        // 1, 2, 4 and so on up to 257, and filling the 257th byte proves the file too large.
        if (got == data.size()) {
            if (got > limit) return {"", tooLarge()};
            data.resize(std::min(limit + 1, data.size() * 2));
        }
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {"", errorf("read {}: {}", path, std::strerror(errno))};
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return {std::move(data), {}};
}

int osOpenAppend(const std::string& path, int perm) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, perm);
}

std::int64_t osFileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

// Device and inode together identify a file, so this turns false once the path has been renamed
// away or replaced while fd stays open on the old file.
bool osPathIsFile(const std::string& path, int fd) {
    struct stat open {};
    struct stat named {};
    if (::fstat(fd, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

int osCreateTempFile(std::string& pathTemplate) {
    // The template must end in XXXXXX; those characters are overwritten in place, so the caller
    // reads the final name from its own string.
    return ::mkostemp(pathTemplate.data(), O_CLOEXEC);
}

bool osCreateTempDir(std::string& pathTemplate) {
    return ::mkdtemp(pathTemplate.data()) != nullptr;
}

long osWriteFd(int fd, const void* data, size_t size) {
    // May write fewer bytes than asked, so callers must continue with the remainder.
    return ::write(fd, data, size);
}

int osCloseFd(int fd) {
    return ::close(fd);
}

Error osHardLink(const std::string& existing, const std::string& newPath) {
    if (::link(existing.c_str(), newPath.c_str()) != 0)
        return errorf("link {} {}: {}", existing, newPath, std::strerror(errno));
    return {};
}

bool osPathPresent(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling symlink counts as present here but not in
    // osFileExists.
    return ::lstat(path.c_str(), &st) == 0;
}

bool osFileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool osIsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int osRemoveFile(const std::string& path) {
    return ::unlink(path.c_str());
}

int osRename(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str());
}

int osCreateNewFile(const std::string& path, int perm) {
    // O_EXCL makes the call fail with EEXIST if the name is taken, even by a dangling symlink.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
}

int osSyncFd(int fd) {
    return ::fsync(fd);
}

// Only the rename is made durable here; the contents of the source file need osSyncFd beforehand.
int osReplaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return -1;
    // The new name lives in the directory: without this a power loss may bring back
    // the old file, or none.
    auto slash = to.find_last_of('/');
    // "/var/lib/a" gives "/var/lib", "/a" keeps the slash and gives "/", and a bare "a" gives ".".
    std::string dir = slash == std::string::npos ? "." : to.substr(0, slash == 0 ? 1 : slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    return 0;
}

Result<std::string> osSafeRelativePath(std::string_view name) {
    // Here only "/" separates, and every other byte but NUL may stand in a name.
    return resolveRelativePath(name, "/", [](std::string_view) { return std::string(); });
}

PathKind osPathKind(const std::string& path) {
    struct stat st {};
    // Any stat failure yields none, including a path that exists but cannot be reached for lack of
    // permission.
    if (::stat(path.c_str(), &st) != 0) return PathKind::none;
    return S_ISREG(st.st_mode) ? PathKind::regular : PathKind::other;
}

Error osReportFatalEvent(const std::string&) {
    // No system event log here: the process log has the line.
    return {};
}

int osProcessId() {
    return static_cast<int>(::getpid());
}

void osSetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void osUnsetEnv(const std::string& name) {
    ::unsetenv(name.c_str());
}

LocalTime osLocalTime(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // The offset is in seconds east of UTC, for example 7200 for UTC+2.
    return {tm, tm.tm_gmtoff, tm.tm_zone ? tm.tm_zone : ""};
}

std::time_t osTimeGm(std::tm* tm) {
    return ::timegm(tm);
}

const char* osParseTime(const char* text, const char* format, std::tm* tm) {
    // Returns the first unparsed character, or null on a mismatch, so callers can detect trailing
    // text.
    return ::strptime(text, format, tm);
}

std::uint64_t osRaiseFileLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    if (files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        // If raising fails, files keeps the old soft limit, and that is what gets reported.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    // 0 stands for both unlimited and unknown, so callers must not take it as a limit of no files.
    return files.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(files.rlim_cur);
}

bool osConnectionRefused(long code) {
    return code == ECONNREFUSED;
}

int osWaitSocket(std::uintptr_t socket, bool forWrite, int ms) {
    pollfd p{};
    p.fd = static_cast<int>(socket);
    p.events = forWrite ? POLLOUT : POLLIN;
    int rc = ::poll(&p, 1, ms);
    // An interrupted wait looks like a timeout, possibly before ms has passed. A positive result
    // can also mean an error or hang-up on the socket.
    return rc < 0 && errno == EINTR ? 0 : rc;
}

namespace {
// A mostly idle agent has no use for the default of eight arenas per core, but
// threads that allocate at once (local connections, each forwarding requests)
// queue on a shared arena's lock: one arena per core, at most 16. An arena costs
// only the pages its thread touches (about 0.3 MiB idle for the whole agent).
// Buffers of audit text (up to a few MiB each) should go back to the system when
// freed rather than raise the threshold and stay in the heap. Set before main runs.
const bool mallocTuned = [] {
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The lower bound of 2 also covers a single core and a sysconf result of -1; 64 cores give 16.
    mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 2L, 16L)));
    // Setting this explicitly also turns off glibc's automatic raising of the threshold, so blocks
    // from 256 KiB up keep being mapped separately and are unmapped when freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    return true;
}();
}  // namespace

void osBinaryConsole() {}

int osPrepareListener(std::uintptr_t socket) {
    int on = 1;
    // Has to be set before bind; it lets a restarted process take the port while old connections
    // linger in TIME_WAIT.
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return errno;
    return 0;
}

void osReleaseFreeMemory() {
    (void)mallocTuned;
    malloc_trim(0);
}

void osNameThread(const char* name) {
    // Linux limits thread names to 15 characters plus the terminator and rejects longer ones, so
    // the name is cut first.
    char cut[16];
    std::snprintf(cut, sizeof cut, "%s", name);
    (void)pthread_setname_np(pthread_self(), cut);
}

}  // namespace ostrevo
