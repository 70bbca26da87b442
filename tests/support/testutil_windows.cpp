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
#include <sddl.h>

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
    if (!h) return;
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
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
    std::string text = n && buf ? std::string(buf, n) : "";
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

long threadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    DWORD self = GetCurrentProcessId();
    long n = 0;
    THREADENTRY32 t{};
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
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string fileAccessList(const std::string& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return fmt::format("GetNamedSecurityInfo {}: error {}", path, rc);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    std::string out = control & SE_DACL_PROTECTED ? "protected" : "inherits";
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) break;
        auto* header = static_cast<ACE_HEADER*>(ace);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        char* sid = nullptr;
        ConvertSidToStringSidA(&allowed->SidStart, &sid);
        out += fmt::format(
            " {} {} {:x}{}", header->AceType == ACCESS_ALLOWED_ACE_TYPE ? "allow" : "other",
            sid ? sid : "?", allowed->Mask, header->AceFlags & INHERITED_ACE ? " inherited" : "");
        if (sid) LocalFree(sid);
    }
    LocalFree(sd);
    return out;
}

bool processEnded(int pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                           static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

}  // namespace ostrevo::testing
