// Windows facilities: TEMP and ProgramData, the tick count, file attribute data.
#include "os.h"

#include <windows.h>

#include <cstdlib>

namespace ostrevo {

namespace {
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

Time fromFiletime(const FILETIME& ft) {
    // 100-nanosecond intervals since 1601-01-01 UTC.
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    constexpr unsigned long long epochDiff = 116444736000000000ULL;
    auto since1970 = std::chrono::nanoseconds((u.QuadPart - epochDiff) * 100);
    return Time(std::chrono::duration_cast<Clock::duration>(since1970));
}
}  // namespace

std::string osTempDir() {
    return envOr("TEMP", "");
}

std::string osProgramDataDir() {
    return envOr("ProgramData", "");
}

Result<Time> osBootTime() {
    // The 32-bit tick count wraps after about 49.7 days; the result is then later than the boot.
    DWORD ticks = GetTickCount();
    return {Clock::now() - std::chrono::milliseconds(ticks), {}};
}

Result<FileTimes> osFileTimes(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return {{}, errorf("Could not read Win32FileAttributeData for {}", path)};
    return {{fromFiletime(data.ftLastAccessTime), fromFiletime(data.ftLastWriteTime),
             fromFiletime(data.ftCreationTime)},
            {}};
}

std::string osUserName() {
    char buf[256];
    DWORD n = sizeof buf;
    if (!GetUserNameA(buf, &n)) return "";
    return std::string(buf, n > 0 ? n - 1 : 0);
}

}  // namespace ostrevo
