#include "support/testutil.h"
#include "support/testutil_os.h"

#include <winsock2.h>
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <windows.h>

namespace ostrevo::testing {

void signalProcess(int pid, int) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!h) return;
    TerminateProcess(h, 1);
    CloseHandle(h);
}

void killProcess(int pid) {
    signalProcess(pid, 0);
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
