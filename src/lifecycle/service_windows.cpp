// The agent under the service manager. The service's thread runs the whole
// start-up as the console does; the controls that end it become the console's
// interrupt, so a stop flushes and saves exactly as Ctrl-C does.
#include "lifecycle/service.h"

#include "base/log.h"
#include "lifecycle/lifecycle.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ostrevo {

namespace {

using namespace std::chrono_literals;

// A pending state promises progress within the hint; the checkpoint moves on
// well inside it while start-up or shutdown goes on.
constexpr DWORD pendingWaitHint = 30000;
constexpr auto checkpointEvery = 5s;

struct Service {
    std::mutex mu;
    std::condition_variable changed;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
};

Service& service() {
    static Service s;
    return s;
}

int (*agentEntry)(int, char**) = nullptr;
int agentArgc = 0;
char** agentArgv = nullptr;

bool isPending(DWORD state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
}

// Reports state (and, when stopped, the agent's exit status); the caller holds mu.
void reportLocked(Service& s, DWORD state, int exitStatus = 0) {
    SERVICE_STATUS& st = s.status;
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCheckPoint = !isPending(state) ? 0 : st.dwCurrentState == state ? st.dwCheckPoint + 1 : 1;
    st.dwCurrentState = state;
    st.dwControlsAccepted =
        state == SERVICE_RUNNING
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN
            : 0;
    st.dwWaitHint = isPending(state) ? pendingWaitHint : 0;
    st.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = DWORD(exitStatus);
    if (!SetServiceStatus(s.handle, &st))
        logf("Service status report failed: error {}", GetLastError());
    s.changed.notify_all();
}

void report(DWORD state, int exitStatus = 0) {
    Service& s = service();
    std::lock_guard lock(s.mu);
    if (s.status.dwCurrentState == SERVICE_STOPPED) return;  // stopped is final
    reportLocked(s, state, exitStatus);
}

// Moves the checkpoint on while a pending state lasts; sleeps otherwise.
void pacer() {
    Service& s = service();
    std::unique_lock lock(s.mu);
    for (;;) {
        DWORD state = s.status.dwCurrentState;
        if (state == SERVICE_STOPPED) return;
        auto moved = [&s, state] { return s.status.dwCurrentState != state; };
        if (!isPending(state)) {
            s.changed.wait(lock, moved);
        } else if (!s.changed.wait_for(lock, checkpointEvery, moved)) {
            reportLocked(s, state);
        }
    }
}

DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
    switch (code) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
        case SERVICE_CONTROL_PRESHUTDOWN:
            report(SERVICE_STOP_PENDING);
            // Before the watcher listens, Ctrl-C would end a console agent at once.
            if (!deliverInterrupt()) osExit(0);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The service key's Environment value (REG_MULTI_SZ, NAME=value strings) into
// this process's environment. The service manager hands it over on Windows;
// Wine's does not, and setting it again changes nothing.
void loadServiceEnvironment(const std::wstring& name) {
    std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
    DWORD size = 0;
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ,
                              nullptr, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return;
    std::wstring block(size / sizeof(wchar_t) + 1, L'\0');
    if (rc == ERROR_SUCCESS)
        rc = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ,
                          nullptr, block.data(), &size);
    if (rc != ERROR_SUCCESS) {
        logf("Reading the service's environment failed: error {}", rc);
        return;
    }
    for (size_t at = 0; at < block.size() && block[at] != L'\0';) {
        size_t end = block.find(L'\0', at);
        std::wstring entry = block.substr(at, end - at);
        at = end + 1;
        // "=C:=C:\\" style entries name no variable.
        size_t eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        _wputenv_s(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str());
    }
}

// A stop ends the process through osExit; the service manager hears of it
// first. A fatal start-up error does not report: to the service manager the
// process has failed, and its recovery actions restart it.
std::function<void(int)> stoppedFirst(std::function<void(int)> exit) {
    return [exit = std::move(exit)](int status) {
        report(SERVICE_STOPPED, status);
        exit(status);
    };
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
    std::wstring name = argc > 0 && argv[0] ? argv[0] : L"ostrevo";
    Service& s = service();
    {
        std::lock_guard lock(s.mu);
        s.handle = RegisterServiceCtrlHandlerExW(name.c_str(), control, nullptr);
        if (!s.handle) return;
        reportLocked(s, SERVICE_START_PENDING);
    }
    std::thread(pacer).detach();
    loadServiceEnvironment(name);
    osExit = stoppedFirst(osExit);
    // Returns only when start-up ends early (an option error, -version).
    int status = agentEntry(agentArgc, agentArgv);
    std::fflush(nullptr);
    report(SERVICE_STOPPED, status);
}

// Whether the service manager started this process: its parent is
// services.exe. Asking the dispatcher instead would cost a console start ten
// seconds under Wine, whose dispatcher waits for the last service's pipe.
bool startedByServiceManager() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return true;  // the dispatcher decides
    DWORD parent = 0;
    std::wstring parentName;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
        if (e.th32ProcessID == GetCurrentProcessId()) parent = e.th32ParentProcessID;
    for (BOOL ok = Process32FirstW(snap, &e); ok && parent; ok = Process32NextW(snap, &e))
        if (e.th32ProcessID == parent) parentName = e.szExeFile;
    CloseHandle(snap);
    return _wcsicmp(parentName.c_str(), L"services.exe") == 0;
}

}  // namespace

std::optional<int> runAsService(int argc, char** argv, int (*agent)(int, char**)) {
    if (!startedByServiceManager()) return std::nullopt;
    agentEntry = agent;
    agentArgc = argc;
    agentArgv = argv;
    wchar_t anyName[] = L"";  // an own-process service may go by any name
    SERVICE_TABLE_ENTRYW table[] = {{anyName, serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return std::nullopt;
        std::fprintf(stderr, "Starting the service dispatcher failed: error %lu\n", GetLastError());
        return 1;
    }
    // The service has stopped; its thread may still be on its way out, and the
    // other threads run on, so no static destructors.
    std::fflush(nullptr);
    std::_Exit(int(service().status.dwServiceSpecificExitCode));
}

void serviceRunning() {
    Service& s = service();
    std::lock_guard lock(s.mu);
    if (s.handle && s.status.dwCurrentState == SERVICE_START_PENDING)
        reportLocked(s, SERVICE_RUNNING);
}

}  // namespace ostrevo
