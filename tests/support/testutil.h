// Helpers shared by the tests: scratch directories and running programs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrevo::testing {

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
// The NUL-terminated fields of s (a trailing part without NUL is dropped).
std::vector<std::string> splitNul(const std::string& s);
// Length of the longest line of text (lines end at line feeds).
size_t longestLine(const std::string& text);

struct RunResult {
    int exitCode = -1;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// The environment of this process, to start a child's from.
std::map<std::string, std::string> currentEnv();

// Runs a program to its end (killing it after timeout), with exactly env as its
// environment, capturing both output streams.
RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A program running in the background with its output collected. The
// destructor kills it (by its own pid) if it is still running.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const;
    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    // Waits until standard output (or error) contains text; false on timeout.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits for the exit; the exit code, or nothing on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void signal(int sig);
    void kill();

  private:
    struct Impl;
    Impl* impl_;
};

// Waits until a file contains text; false on timeout.
bool waitForFileText(const std::string& path, const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until cond holds, testing every 20 ms; false on timeout. The default bounds
// are generous: they only matter when a test fails, and CI machines are busy.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether a process has ended: gone, or a zombie that nobody has reaped yet.
bool processEnded(int pid);

// The agent binary under test and a base environment for it: TEMP and
// ProgramData inside dir, the stand-ins first on PATH, no inherited credentials.
// With ORV_WINE_AGENT naming the Windows build's ostrevo.exe (an absolute path),
// the agent is that executable under Wine, in the prepared prefix WINEPREFIX
// names (tools/win/e2e-prefix); Child and runProgram start it as `wine <exe>`
// with its paths translated by agentPath.
std::string agentBinary();
bool wineAgentMode();
// A path as the agent under test names it: a Linux path becomes the same file on
// Wine's Z: drive in Windows-agent mode. What a test reads back stays a Linux path.
std::string agentPath(const std::string& path);
// What differs with the agent under test's system: posix for the Linux agent, windows
// for the Windows agent, whose scripts run in PowerShell.
std::string byAgentOs(const std::string& posix, const std::string& windows);
// The line end of what the agent's scripts print, which reaches a local run's caller
// as it is: PowerShell's is CR LF.
std::string scriptLineEnd();
std::map<std::string, std::string> agentEnv(const TempDir& dir);
// The directory of the stand-in programs as this system names it: the build tree's
// path is a Linux one, which a Windows search path under Wine only takes absolute.
std::string standinsDir();

}  // namespace ostrevo::testing
