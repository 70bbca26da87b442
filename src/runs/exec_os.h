// Script launching: writing script files, running them through PowerShell with
// a prepared environment, and the small file operations of the platform layer.
// exec_os.cpp holds the launcher (shared by both platforms), exec_os_posix.cpp
// and exec_os_windows.cpp the file operations that differ.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/powershell.h"
#include "base/process_launch.h"
#include "base/streams.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo {

// The UTF-8 byte-order mark PowerShell needs to read a script as UTF-8.
inline constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// The PowerShell options every launch starts with, in order.
const std::vector<std::string>& powerShellBaseArgs();

// Copies bytes to AuditEntry, inserting Prefix before the first byte of every
// line. mid survives between calls, so a line split across writes gets one prefix.
class prefixWriter : public Writer {
  public:
    prefixWriter(std::string prefix, std::shared_ptr<Writer> dest)
        : Prefix(std::move(prefix)), AuditEntry(std::move(dest)) {}
    Result<size_t> Write(std::string_view data) override;

    std::string Prefix;
    std::shared_ptr<Writer> AuditEntry;
    bool mid = false;
};

// Writes a script with permissions 0700, with the byte-order mark in front
// unless the text already begins with it.
Error osWriteScript(const std::string& path, std::string_view text);

// The extra PowerShell options named on a "#! powershell ..." first line.
Result<std::vector<std::string>> getPowerShellShebangArgs(const std::string& path);

// Runs the script through "powershell" from the search path with exactly env as
// its environment, in dir; standard output goes to entry, standard error to
// entry with "STDERR> " before every line. No error means exit status 0.
// entry is shared because output forwarding may outlive the call when a
// script's child keeps the output open.
Error osExecQuillet(const std::string& path, const std::vector<std::string>& env,
                    const std::string& dir, std::shared_ptr<Writer> entry);

// Runs program from the search path with args and the agent's own environment,
// and returns what it wrote to standard output and error together (at most
// 1 MiB). No error means exit status 0.
Result<std::string> osCombinedOutput(const std::string& program,
                                     const std::vector<std::string>& args);

// The extension of the scripts the agent writes for PowerShell.
inline constexpr const char* osExecExt = ".ps1";

// The tree of one child the agent started: the process group the child leads
// here, the job object holding it and all it starts on Windows.
struct processTreeRef {
    long long leader = 0;     // the child's process id, here also its group's
    void* process = nullptr;  // Windows: the child's process handle (not owned)
    void* job = nullptr;      // Windows: the job object (owned by the registry)
};

// The trees of the children still running. The agent's shutdown ends them;
// what a child leaves behind once it has ended itself is not ended.
class ProcessTrees {
  public:
    // Registers the tree of a child just started; the number releases it.
    // Once EndAll has begun, the tree is ended at once instead (0).
    uint64_t Add(processTreeRef tree);
    // Releases a tree whose leader has ended.
    void Remove(uint64_t id);
    // Asks every registered tree to end and, after grace, ends by force
    // whatever of them still runs.
    void EndAll(Duration grace);
    size_t Count();

  private:
    std::mutex mu_;
    std::map<uint64_t, processTreeRef> trees_;
    uint64_t next_ = 1;
    bool ending_ = false;
};

// The registry of every child the agent starts.
ProcessTrees& processTrees();

// The platform's part: a request to end (force: ending at once), whether any
// process of the tree still runs, and letting go of the tree's handles.
void osSignalProcessTree(const processTreeRef& tree, bool force);
bool osProcessTreeRunning(const processTreeRef& tree);
void osReleaseProcessTree(processTreeRef& tree);
// Waits until the tree's leader has ended without reaping it, so that its
// process id cannot be taken by another process before the tree is released.
void osAwaitLeaderExit(const processTreeRef& tree);

// The file's status query error; none when it exists.
Error osCheckScriptExecutable(const std::string& path);

// A fresh directory "<dir>/<prefix><random>" with permissions 0700.
Result<std::string> osMkdirTemp(const std::string& dir, const std::string& prefix);

// The start-up test run: "Out-Null" through the same path as every Quillet,
// its output into out. Skipped with the norr option.
void runDummyScript(std::shared_ptr<Writer> out);
// The same into the process log's destination (the log audit entry).
void runDummyScript();

// Operations other platforms provide; here they log and report success.
Error osService(const std::string& name, const std::string& action);
struct FileOwnership {
    int Uid = 0;
    int Gid = 0;
};
Result<FileOwnership> osFileOwnership(const std::string& path);
Result<std::string> osSudo(const std::vector<std::string>& arguments);
Error osSudoWrite(const std::string& path, std::string_view content);

}  // namespace ostrevo
