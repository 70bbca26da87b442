#include "support/testutil.h"
#include "support/testutil_os.h"

#include <winsock2.h>
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/windows/default_launcher.hpp>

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

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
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
