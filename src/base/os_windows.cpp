// Windows facilities: TEMP and ProgramData, the tick count, file attribute data.
#include "base/os.h"

#include "base/zone.h"

#include <winsock2.h>
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <windows.h>

#include <psapi.h>
#include <sddl.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <process.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <locale>
#include <random>
#include <sstream>

namespace ostrevo {

// Copies the value at once, since the pointer from getenv may not outlive a later osSetEnv or
// osUnsetEnv.
std::optional<std::string> osGetEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::vector<std::string> osEnvironment() {
    std::vector<std::string> out;
    for (char** e = _environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

namespace {
// A variable that is set but empty counts as missing and gives the fallback too.
std::string envOr(const char* name, const std::string& fallback) {
    auto v = osGetEnv(name);
    return v && !v->empty() ? *v : fallback;
}

// Shifts the count to start at 1970, then scales it to nanoseconds: 116444736010000000 leaves
// 10000000 intervals, times 100 is 1000000000 ns, one second after the epoch.
Time fromFiletime(const FILETIME& ft) {
    // 100-nanosecond intervals since 1601-01-01 UTC.
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    constexpr unsigned long long epochDiff = 116444736000000000ULL;
    auto since1970 = std::chrono::nanoseconds((u.QuadPart - epochDiff) * 100);
    return Time(std::chrono::duration_cast<Clock::duration>(since1970));
}

// Not inherited: the CRT's counterpart of close-on-exec.
constexpr int privateFile = _O_BINARY | _O_NOINHERIT;

// Win32 calls report through GetLastError, while callers here read errno. Call this right after
// the failure, before another Win32 call replaces the code; codes not listed become EIO.
void setErrnoFromLastError() {
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            errno = ENOENT;
            break;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            errno = EEXIST;
            break;
        case ERROR_ACCESS_DENIED:
            errno = EACCES;
            break;
        default:
            errno = EIO;
    }
}

// UTF-8 to the system's wide names, so that paths outside the ANSI code page work too.
std::wstring widen(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Replaces the trailing XXXXXX of a template with random letters.
bool fillTemplate(std::string& pathTemplate) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded on first use, so no lock is needed.
    static thread_local std::mt19937 rng(std::random_device{}());
    // The length is tested first, because size() - 6 would wrap around for a shorter string.
    if (pathTemplate.size() < 6 ||
        pathTemplate.compare(pathTemplate.size() - 6, 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return false;
    }
    // sizeof letters counts the closing NUL, so the index runs over the 36 characters, 0 to 35.
    for (size_t i = pathTemplate.size() - 6; i < pathTemplate.size(); ++i)
        pathTemplate[i] = letters[rng() % (sizeof letters - 1)];
    return true;
}
}  // namespace

std::string osTempDir() {
    return envOr("TEMP", "");
}

std::string osSystemTempDir() {
    char buf[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof buf, buf);
    // Success gives the length without the NUL; a buffer that is too small gives the size needed,
    // which must not be used as a length.
    if (n == 0 || n > sizeof buf) return envOr("TEMP", "");
    std::string dir(buf, n);
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
}

std::string osProgramDataDir() {
    return envOr("ProgramData", "");
}

Result<Time> osBootTime() {
    // The 64-bit count: the 32-bit one wraps after about 49.7 days, which moved the boot later.
    return {bootTimeFromTickCount(Clock::now(), GetTickCount64()), {}};
}

std::string osBootId() {
    // The boot counter the system keeps in the registry; it counts every start.
    DWORD id = 0;
    DWORD size = sizeof id;
    // The type flag makes a value that is not a DWORD fail, so id is used only when it was really
    // filled.
    if (RegGetValueA(HKEY_LOCAL_MACHINE,
                     "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory "
                     "Management\\PrefetchParameters",
                     "BootId", RRF_RT_REG_DWORD, nullptr, &id, &size) != ERROR_SUCCESS)
        return "";
    return std::to_string(id);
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
    // On success n includes the NUL: "bob" gives 4, and 3 characters are kept. GetComputerNameExA
    // in osHostname leaves the NUL out, so n is used there as it is.
    return std::string(buf, n > 0 ? n - 1 : 0);
}

std::string osHostname() {
    char buf[256];
    DWORD n = sizeof buf;
    if (!GetComputerNameExA(ComputerNameDnsHostname, buf, &n)) return "";
    return std::string(buf, n);
}

std::uint64_t osResidentMemory() {
    PROCESS_MEMORY_COUNTERS pmc{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
    return pmc.WorkingSetSize;
}

int osCreateFile(const std::string& path, int) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | privateFile, _S_IREAD | _S_IWRITE);
}

int osCreateFileNoFollow(const std::string& path, int perm) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    // The attributes are those of the link itself, not its target. Junctions are refused as well
    // as symbolic links; a path that does not exist goes on to be created.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = ELOOP;
        return -1;
    }
    return osCreateFile(path, perm);
}

int osOpenForReading(const std::string& path) {
    return _open(path.c_str(), _O_RDONLY | privateFile);
}

int osOpenForReadingNoWait(const std::string& path) {
    // No FIFOs at file paths here; a directory fails to open.
    return osOpenForReading(path);
}

// Checks the open descriptor, not the path, so the tests apply to the very file that is read; path
// only serves the messages. Reading starts at the descriptor's current position, and the caller
// still has to close it.
Result<std::string> osReadRegularFile(int fd, const std::string& path, size_t limit) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0) return {"", errorf("read {}: {}", path, std::strerror(errno))};
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) return {"", errorf("read {}: is a directory", path)};
    if ((st.st_mode & _S_IFMT) != _S_IFREG)
        return {"", errorf("read {}: not a regular file", path)};
    auto tooLarge = [&] { return errorf("read {}: larger than {} bytes", path, limit); };
    if (static_cast<unsigned long long>(st.st_size) > limit) return {"", tooLarge()};
    // The size may change under the reader, so the read itself stops one byte past the limit.
    std::string data(std::min<size_t>(static_cast<size_t>(st.st_size), limit) + 1, '\0');
    size_t got = 0;
    for (;;) {
        // The spare byte lets an unchanged file end without growing the buffer: 10 bytes get a
        // buffer of 11, and the next read returns 0. A full buffer means the file grew, so it
        // doubles to 22, capped at limit + 1; filling that proves the file too large.
        if (got == data.size()) {
            if (got > limit) return {"", tooLarge()};
            data.resize(std::min(limit + 1, data.size() * 2));
        }
        // _read takes an unsigned int and returns an int, so each request stays at 1 GiB or less.
        // It is never zero here, which would look like the end of the file.
        size_t want = std::min<size_t>(data.size() - got, 0x40000000);
        int n = _read(fd, data.data() + got, static_cast<unsigned int>(want));
        if (n < 0) return {"", errorf("read {}: {}", path, std::strerror(errno))};
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return {std::move(data), {}};
}

int osCreateTempFile(std::string& pathTemplate) {
    std::string base = pathTemplate;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Each attempt starts from the original template; the last one overwrote the XXXXXX, and
        // fillTemplate would reject it.
        pathTemplate = base;
        if (!fillTemplate(pathTemplate)) return -1;
        // _O_EXCL checks and creates in one step, so two processes cannot both get the same name.
        int fd = _open(pathTemplate.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | privateFile,
                       _S_IREAD | _S_IWRITE);
        // Only a name already taken is worth another try. On success pathTemplate holds the name
        // that was created.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool osCreateTempDir(std::string& pathTemplate) {
    std::string base = pathTemplate;
    for (int attempt = 0; attempt < 100; ++attempt) {
        pathTemplate = base;
        if (!fillTemplate(pathTemplate)) return false;
        // _mkdir fails on an existing name, so success means that this call made the directory.
        if (_mkdir(pathTemplate.c_str()) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

long osWriteFd(int fd, const void* data, size_t size) {
    // The CRT writes at most an unsigned int at a time; callers loop over the rest.
    unsigned int chunk = size > 0x40000000 ? 0x40000000u : static_cast<unsigned int>(size);
    return _write(fd, data, chunk);
}

int osCloseFd(int fd) {
    return _close(fd);
}

Error osHardLink(const std::string& existing, const std::string& newPath) {
    if (CreateHardLinkW(widen(newPath).c_str(), widen(existing).c_str(), nullptr)) return {};
    setErrnoFromLastError();
    return errorf("link {} {}: {}", existing, newPath, std::strerror(errno));
}

// Whatever has the name counts, a directory or a link with a missing target included.
bool osPathPresent(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool osFileExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool osIsDirectory(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass for a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int osRemoveFile(const std::string& path) {
    return _unlink(path.c_str());
}

int osRename(const std::string& from, const std::string& to) {
    // Without the flag an existing target would make the move fail. Copying is not allowed, so a
    // move of a file to another volume fails.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    setErrnoFromLastError();
    return -1;
}

namespace {

// A handle to a file created with an access list of its own: full control for SYSTEM
// and the administrators, and nothing the directory hands down (ProgramData lets
// every user read). The list applies only when the file is new.
HANDLE createPrivateFile(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;SY)(A;;FA;;;BA)",
                                                              SDDL_REVISION_1, &sd, nullptr)) {
        setErrnoFromLastError();
        return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};  // not inherited by children
    HANDLE h =
        CreateFileA(path.c_str(), access, share, &sa, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD createError = GetLastError();
    LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) {
        SetLastError(createError);
        setErrnoFromLastError();
    }
    return h;
}

int descriptorOf(HANDLE h, int flags) {
    if (h == INVALID_HANDLE_VALUE) return -1;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
}

}  // namespace

int osOpenAppend(const std::string& path, int) {
    // What is appended to is the agent's own (its log, the recording, the audit spools):
    // private whatever the POSIX mode, which may let others read the log there. Shared
    // for deleting too, so that an administrator can rename or delete the log (and the
    // agent rotate it) while it is open.
    return descriptorOf(
        createPrivateFile(path, GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS),
        _O_WRONLY | _O_APPEND);
}

std::int64_t osFileSize(int fd) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool osPathIsFile(const std::string& path, int fd) {
    HANDLE open = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (open == INVALID_HANDLE_VALUE) return false;
    // No access asked: only the file's identity is read, whoever else holds it.
    HANDLE named =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    bool same = GetFileInformationByHandle(open, &a) && GetFileInformationByHandle(named, &b) &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}

int osCreateNewFile(const std::string& path, int perm) {
    // _O_EXCL (CREATE_NEW below) fails on anything already there, a reparse point included.
    if (perm & 077)
        return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | privateFile,
                     _S_IREAD | _S_IWRITE);
    return descriptorOf(createPrivateFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW),
                        _O_WRONLY);
}

int osSyncFd(int fd) {
    return _commit(fd);  // FlushFileBuffers underneath
}

int osReplaceFile(const std::string& from, const std::string& to) {
    // Narrow names like every other file call here: the temporary file was made by
    // _open from the same bytes, so a wide reading of them could miss it.
    // Write-through: the call returns once the move is on the disk.
    if (!MoveFileExA(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        setErrnoFromLastError();
        return -1;
    }
    // NTFS hands a name reused within seconds the creation time of the file that had
    // it, so a file replaced at every save would keep its first one for ever; the
    // state file's creation time must be that of its last save.
    HANDLE h = CreateFileA(to.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        SetFileTime(h, &now, nullptr, nullptr);
        CloseHandle(h);
    }
    return 0;
}

namespace {

// Why Windows would not keep one element of a relative name as a file of its own in
// the directory; empty when it would.
std::string windowsElementError(std::string_view element) {
    for (unsigned char c : element) {
        // ':' is a drive ("C:x") or an alternate stream ("x:stream"); the others are
        // wildcards, redirections or refused by the file system.
        if (c < 0x20 ||
            std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return "holds a character Windows reserves";
    }
    // "x." and "x " open "x".
    if (element.back() == '.' || element.back() == ' ') return "ends in a dot or blank";
    // A device name opens the device in every directory, with any extension and in
    // any case: "CON", "nul.txt", "Com1 .log".
    std::string_view base = element.substr(0, element.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper(base);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* d : devices)
        if (upper == d) return "names a device";
    if (upper.size() >= 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0)) {
        std::string_view digit = std::string_view(upper).substr(3);
        // The digits, and the superscript ones the system counts too.
        if ((digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
            digit == "\xC2\xB2" || digit == "\xC2\xB3")
            return "names a device";
    }
    return "";
}

}  // namespace

Result<std::string> osSafeRelativePath(std::string_view name) {
    // "\\server\share" and "\\?\C:\x" begin with a separator, "C:x" holds a ':'.
    return resolveRelativePath(name, "/\\", windowsElementError);
}

PathKind osPathKind(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::none;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return PathKind::other;
    return PathKind::regular;
}

Error osReportFatalEvent(const std::string& message) {
    // Without a registered message file the viewer shows the text as the event's
    // only insertion string, which is all it needs.
    HANDLE source = RegisterEventSourceW(nullptr, L"Ostrevo");
    if (!source) {
        setErrnoFromLastError();
        return errorf("RegisterEventSource: {}", std::strerror(errno));
    }
    std::wstring text = widen(message);
    LPCWSTR strings[] = {text.c_str()};
    BOOL ok = ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DWORD reportError = GetLastError();
    DeregisterEventSource(source);
    if (!ok) {
        SetLastError(reportError);
        setErrnoFromLastError();
        return errorf("ReportEvent: {}", std::strerror(errno));
    }
    return {};
}

int osProcessId() {
    return _getpid();
}

// An empty value removes the variable, which is how osUnsetEnv works.
void osSetEnv(const std::string& name, const std::string& value) {
    _putenv_s(name.c_str(), value.c_str());
}

void osUnsetEnv(const std::string& name) {
    _putenv_s(name.c_str(), "");
}

LocalTime osLocalTime(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    std::tm asUtc = tm;
    long offset = static_cast<long>(_mkgmtime(&asUtc) - t);
    // The C runtime names the zone in full ("Coordinated Universal Time"),
    // translated; logs and audit text carry the abbreviation Linux prints.
    char zone[128] = "";
    std::strftime(zone, sizeof zone, "%Z", &tm);
    return {tm, offset, zoneAbbreviation(zone, offset)};
}

std::time_t osTimeGm(std::tm* tm) {
    return _mkgmtime(tm);
}

const char* osParseTime(const char* text, const char* format, std::tm* tm) {
    // The C++ parser takes %d with or without a leading space, which is what %e means.
    std::string f = format;
    for (size_t at; (at = f.find("%e")) != std::string::npos;) f.replace(at, 2, "%d");
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::get_time(tm, f.c_str());
    if (in.fail()) return nullptr;
    // At the end of the input tellg() reports failure instead of a position, so the whole length
    // is taken. Otherwise the result points at the first character not parsed.
    auto consumed =
        in.eof() ? std::char_traits<char>::length(text) : static_cast<size_t>(in.tellg());
    return text + consumed;
}

std::uint64_t osRaiseFileLimit() {
    // Sockets are kernel handles here, bounded only by memory.
    return 0;
}

bool osConnectionRefused(long code) {
    return code == WSAECONNREFUSED;
}

int osWaitSocket(std::uintptr_t socket, bool forWrite, int ms) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(socket);
    p.events = forWrite ? POLLWRNORM : POLLRDNORM;
    return WSAPoll(&p, 1, ms);
}

void osBinaryConsole() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

int osPrepareListener(std::uintptr_t socket) {
    BOOL on = TRUE;
    if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return WSAGetLastError();
    return 0;
}

void osReleaseFreeMemory() {
    _heapmin();
}

void osNameThread(const char* name) {
    // Looked up at run time: older systems lack it, and names are only a help.
    using setDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto fn = reinterpret_cast<setDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!fn) return;
    std::wstring wide;
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (const char* p = name; *p && wide.size() < 15; ++p)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    fn(GetCurrentThread(), wide.c_str());
}

}  // namespace ostrevo
