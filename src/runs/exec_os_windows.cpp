// File operations and process trees (job objects) of the script launcher on Windows.
#include "runs/exec_os.h"

#include "runs/exec_os_impl.h"

#include "base/process_launch_windows.h"

#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ostrevo {

namespace {
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string lastErrorText() {
    DWORD code = GetLastError();
    char* buf = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
    std::string text = n && buf ? std::string(buf, n) : "error " + std::to_string(code);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}
}  // namespace

Error osWriteScript(const std::string& path, std::string_view text) {
    // Windows has no mode bits to set beyond the default ACL of the spool directory.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return errorf("open {}: {}", path, lastErrorText());
    std::string data;
    if (text.substr(0, byteOrderMark.size()) != byteOrderMark) data = byteOrderMark;
    data.append(text);
    Error err;
    size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n,
                       nullptr)) {
            err = errorf("write {}: {}", path, lastErrorText());
            break;
        }
        done += n;
    }
    CloseHandle(h);
    return err;
}

Error osCheckScriptExecutable(const std::string& path) {
    // No executable bit on Windows: a file that exists can be run.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data))
        return errorf("stat {}: {}", path, lastErrorText());
    return {};
}

processTreeRef osAdoptSuspendedChild(void* process, void* thread, unsigned long pid) {
    processTreeRef tree;
    tree.leader = static_cast<long long>(pid);
    HANDLE self = GetCurrentProcess();
    HANDLE own = nullptr;
    // The registry keeps its own handle: the launcher's closes with its process object.
    if (DuplicateHandle(self, static_cast<HANDLE>(process), self, &own, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
        tree.process = own;
    // A job that outlives its handle: what a script leaves behind once it has
    // ended itself is not ended.
    tree.job = adoptIntoJob(static_cast<HANDLE>(process), static_cast<HANDLE>(thread), false);
    return tree;
}

void osSignalProcessTree(const processTreeRef& tree, bool force) {
    auto process = static_cast<HANDLE>(tree.process);
    if (!force) {
        // The polite request a console process group understands. Only while the
        // leader runs does its id still name the group it was created with.
        if (process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
            GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(tree.leader));
        return;
    }
    if (tree.job) {
        TerminateJobObject(static_cast<HANDLE>(tree.job), 1);
    } else if (process) {
        TerminateProcess(process, 1);
    }
}

bool osProcessTreeRunning(const processTreeRef& tree) {
    if (tree.job) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
        if (QueryInformationJobObject(static_cast<HANDLE>(tree.job),
                                      JobObjectBasicAccountingInformation, &info, sizeof info,
                                      nullptr))
            return info.ActiveProcesses > 0;
    }
    auto process = static_cast<HANDLE>(tree.process);
    return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

void osReleaseProcessTree(processTreeRef& tree) {
    // Closing a job without the kill-on-close limit leaves its processes running.
    if (tree.job) CloseHandle(static_cast<HANDLE>(tree.job));
    if (tree.process) CloseHandle(static_cast<HANDLE>(tree.process));
    tree.job = nullptr;
    tree.process = nullptr;
}

void osAwaitLeaderExit(const processTreeRef& tree) {
    // The handle keeps the process id taken until it is closed; this only keeps
    // the tree registered for as long as the leader runs.
    if (tree.process) WaitForSingleObject(static_cast<HANDLE>(tree.process), INFINITE);
}

namespace {

// In a console process group of its own and in its job object from its first
// instruction on.
auto jobObjectTree(processTreeRef* tree) {
    return suspendedChild{DWORD(CREATE_NEW_PROCESS_GROUP), [tree](PROCESS_INFORMATION& info) {
                              *tree = osAdoptSuspendedChild(info.hProcess, info.hThread,
                                                            info.dwProcessId);
                          }};
}
}  // namespace

const char* const searchPathName = "%PATH%";

Error exitError(bp::native_exit_code_type code) {
    if (code == 0) return {};
    return errorf("exit status {}", static_cast<unsigned long>(code));
}

size_t outputPipe::read(char* buf, size_t size) {
    boost::system::error_code ec;
    // A failed read reports no bytes; the next one fails again and ends the stream.
    return pipe.read_some(asio::buffer(buf, size), ec);
}

void outputPipe::close() {
    boost::system::error_code ignored;
    pipe.close(ignored);
}

Error startScript(asio::io_context& ctx, const bp::filesystem::path& exe,
                  const std::vector<std::string>& args, outputPipe& out, outputPipe& err,
                  const std::vector<std::string>& env, const std::string& startDir,
                  processTreeRef& tree, std::optional<bp::process>& proc) {
    // Pipe handles become inheritable while a child is created; one
    // launch at a time keeps them out of each other's children.
    std::lock_guard launch(processLaunchMutex());
    proc.emplace(ctx, exe, args, bp::process_stdio{nullptr, out.pipe, err.pipe},
                 bp::process_environment(env),
                 bp::process_start_dir(
                     std::filesystem::path(std::u8string(startDir.begin(), startDir.end()))),
                 jobObjectTree(&tree));
    return {};
}

Error startCombined(asio::io_context& ctx, const bp::filesystem::path& exe,
                    const std::vector<std::string>& args, asio::readable_pipe& out,
                    processTreeRef& tree, std::optional<bp::process>& proc) {
    asio::writable_pipe writeEnd(ctx);
    asio::connect_pipe(out, writeEnd);
    std::lock_guard launch(processLaunchMutex());
    proc.emplace(ctx, exe, args, bp::process_stdio{nullptr, writeEnd, writeEnd},
                 jobObjectTree(&tree));
    return {};
}

}  // namespace ostrevo
