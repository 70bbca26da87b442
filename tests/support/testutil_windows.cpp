/*
 * Gives the shared helpers their Windows side, and also serves tests that run under Wine
 * themselves. A Windows process is reached through a handle opened from its pid for one call and
 * closed again. A Unix program has no such handle, so LinuxPeer finds it through Wine's path
 * translation and follows it by its pid file: the destructor waits for the file, runs the Unix
 * kill and waits until the file is gone. Without Wine the translation yields an empty path, so no
 * Unix program is found or started.
 */
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <winsock2.h>
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/windows/default_launcher.hpp>

#include <aclapi.h>
#include <psapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

namespace ostrevo::testing {

const char pathListSeparator = ';';

boost::process::v2::process launchTestProcess(boost::asio::any_io_executor exec,
                                              const std::string& path,
                                              const std::vector<std::string>& args,
                                              boost::process::v2::process_stdio stdio,
                                              const std::vector<std::string>& envLines) {
    return boost::process::v2::windows::default_launcher{}(
        exec, path, args, std::move(stdio), boost::process::v2::process_environment(envLines));
}

void signalProcess(int pid, int) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    // A process that is gone, or may not be opened, is left as it is.
    if (!h) return;
    // The 1 becomes the exit code that whoever waits for the process sees.
    TerminateProcess(h, 1);
    CloseHandle(h);
}

void killProcess(int pid) {
    signalProcess(pid, 0);
}

void killProcessTree(int pid) {
    killProcess(pid);
}

std::optional<bool> listensExclusively(int port) {
    // Socket handles are kernel handles, multiples of four; a test process holds
    // few. Any other handle is no socket to getsockopt.
    for (uintptr_t h = 4; h < (1u << 16); h += 4) {
        auto s = static_cast<SOCKET>(h);
        BOOL listening = FALSE;
        int len = sizeof listening;
        if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len) !=
                0 ||
            !listening)
            continue;
        // Only an IPv4 listener on this port is asked for its exclusive use, and the first one
        // found decides.
        sockaddr_in addr{};
        int alen = sizeof addr;
        if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 ||
            addr.sin_family != AF_INET || ntohs(addr.sin_port) != port)
            continue;
        BOOL exclusive = FALSE;
        len = sizeof exclusive;
        if (getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive),
                       &len) != 0)
            return std::nullopt;
        return exclusive != FALSE;
    }
    return std::nullopt;
}

std::string missingFileText() {
    char* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the address of buf and the cast. LocalFree releases it.
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
    std::string text = n && buf ? std::string(buf, n) : "";
    if (buf) LocalFree(buf);
    // System messages end in a line break, so "not found.\r\n" becomes "not found.".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

long threadCount() {
    // A thread snapshot covers the whole system whatever pid is passed, so the loop below picks
    // out this process's threads by their owner.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    DWORD self = GetCurrentProcessId();
    long n = 0;
    THREADENTRY32 t{};
    // Thread32First fails unless the size is set beforehand.
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
        if (t.th32OwnerProcessID == self) ++n;
    CloseHandle(snap);
    return n;
}

// gtest's own regular expressions on Windows have no bracket expressions.
std::string bootIdPattern() {
    return "\\d+";
}

bool directoriesOpenForReading() {
    return false;
}

long reactorOwnThreads() {
    return 1;
}

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Only Wine's ntdll exports this function.
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

long peakResidentKiB() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
    // The system counts in bytes: 10485760 becomes 10240 KiB.
    return static_cast<long>(pmc.PeakWorkingSetSize / 1024);
}

namespace {

// The Windows path of a Unix file, through Wine's own translation; empty without Wine.
std::wstring unixPath(const std::string& path) {
    using toDos = WCHAR*(CDECL*)(const char*);
    // An extension of Wine's kernel32. Elsewhere the lookup gives null and the result is an empty
    // path.
    auto convert = reinterpret_cast<toDos>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    WCHAR* dos = convert ? convert(path.c_str()) : nullptr;
    if (!dos) return L"";
    std::wstring out = dos;
    // Wine allocates the string on the process heap and leaves freeing it to the caller, after the
    // copy above is made.
    HeapFree(GetProcessHeap(), 0, dos);
    return out;
}

std::string unixFile(const std::string& path) {
    return std::filesystem::path(unixPath(path)).string();
}

// A Unix program in the system's program directories; empty when there is none.
std::wstring unixProgram(const std::string& name) {
    // The first directory that has the program wins; PATH is not consulted.
    for (const char* dir : {"/usr/local/bin/", "/usr/bin/", "/bin/", "/usr/sbin/"}) {
        std::wstring path = unixPath(dir + name);
        // A path can be translated although no file is there, so the attributes decide.
        if (!path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return path;
    }
    return L"";
}

// Starts a Unix program in dir with its output to NUL. Wine forks and executes it
// outside the Windows processes: there is no handle to keep.
bool startUnixProgram(const std::string& name, const std::vector<std::string>& args,
                      const std::string& dir) {
    std::wstring path = unixProgram(name);
    if (path.empty()) return false;
    std::wstring cmd = L"\"" + path + L"\"";
    // Each argument is put in quotes but nothing inside it is escaped, so it must not contain a
    // double quote or end in a backslash. For -TERM and 12 the line goes on with "-TERM" "12".
    for (const auto& a : args) cmd += L" \"" + std::filesystem::path(a).wstring() + L"\"";
    // The child gets the NUL handle only because it is marked inheritable here and CreateProcessW
    // is told to pass handles on.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    PROCESS_INFORMATION pi{};
    std::wstring wdir = std::filesystem::path(dir).wstring();
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    BOOL ok = CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             wdir.c_str(), &si, &pi);
    // pi starts zeroed, so after a failed start both handles are null and nothing is closed.
    if (pi.hProcess) CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    return ok != FALSE;
}

}  // namespace

std::string systemCaBundleFile() {
    return unixFile("/etc/ssl/certs/ca-certificates.crt");
}

// dir should hold no pid file from an earlier program: the destructor would take the pid in it for
// this one's.
LinuxPeer::LinuxPeer(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir, const std::string& pidFile)
    : started_(startUnixProgram(program, args, dir)), pidPath_(dir + "/" + pidFile) {}

LinuxPeer::~LinuxPeer() {
    using namespace std::chrono_literals;
    // A program that never started would keep the destructor waiting the full ten seconds for its
    // pid file.
    if (!started_) return;
    // It may still be starting: its pid file, a line, comes before it listens.
    std::string pid;
    if (!waitFor(
            [&] {
                pid = fileExists(pidPath_) ? readFile(pidPath_) : "";
                // The line feed shows that the pid is complete. A file caught half written, with
                // "12" of "1234\n", is read again at the next test.
                return pid.ends_with('\n');
            },
            10s))
        return;
    pid.pop_back();
    if (!startUnixProgram("kill", {"-TERM", pid}, ".")) return;
    // It removes the file as it ends.
    waitFor([&] { return !fileExists(pidPath_); }, 10s);
}

std::string fileAccessList(const std::string& path) {
    // dacl points into the block that sd owns, so only sd is freed, and only after the last entry
    // has been read.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &sd);
    // Nothing has been allocated at this point, so there is nothing to free.
    if (rc != ERROR_SUCCESS) return fmt::format("GetNamedSecurityInfo {}: error {}", path, rc);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    std::string out = control & SE_DACL_PROTECTED ? "protected" : "inherits";
    // A file without an access list gives just the first word.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) break;
        auto* header = static_cast<ACE_HEADER*>(ace);
        // A plain deny entry has the same layout as an allowing one, so its mask and SID are read
        // correctly and it is listed as "other".
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        char* sid = nullptr;
        // The SID begins at SidStart and runs on past the end of the struct. If it cannot be
        // converted, sid stays null and is shown as "?".
        ConvertSidToStringSidA(&allowed->SidStart, &sid);
        // One entry makes the result, for example, "protected allow S-1-5-18 1f01ff".
        out += fmt::format(
            " {} {} {:x}{}", header->AceType == ACCESS_ALLOWED_ACE_TYPE ? "allow" : "other",
            sid ? sid : "?", allowed->Mask, header->AceFlags & INHERITED_ACE ? " inherited" : "");
        if (sid) LocalFree(sid);
    }
    LocalFree(sd);
    return out;
}

bool processEnded(int pid) {
    // SYNCHRONIZE is the right that the wait below needs.
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                           static_cast<DWORD>(pid));
    // Any other error, such as access denied, means that the process exists.
    if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    // An ended process can still be opened while someone holds a handle to it. Its handle is then
    // signalled, which a wait of zero milliseconds reports without blocking.
    bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

}  // namespace ostrevo::testing
