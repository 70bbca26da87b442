// Linux stand-ins for the Windows facilities.
#include "os.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ostrevo {

namespace {
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty falls back just like an unset one.
    return v && *v ? std::string(v) : fallback;
}

Time fromStatx(const struct statx_timestamp& ts) {
    return Time(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                            std::chrono::nanoseconds(ts.tv_nsec)));
}
}  // namespace

std::string osTempDir() {
    // The inner call supplies the fallback, which gives the order TEMP, TMPDIR, /tmp.
    return envOr("TEMP", envOr("TMPDIR", "/tmp"));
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
    // Start time is now minus uptime, worked out afresh on each call, so two results can differ
    // slightly and follow changes to the clock.
    return {Clock::now() - std::chrono::duration_cast<Clock::duration>(up), {}};
}

Result<FileTimes> osFileTimes(const std::string& path) {
    struct statx st {};
    // With no flags, statx follows symbolic links, so the times are those of the target.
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
    // A user without an entry gives a return of 0 with out left null, so both are tested. The name
    // lives in buf and is copied into the returned string before buf goes away.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &out) != 0 || !out) return "";
    return out->pw_name;
}

}  // namespace ostrevo
