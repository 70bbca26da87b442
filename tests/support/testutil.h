// Helpers shared by the tests: scratch directories and running programs.
#pragma once

#include <chrono>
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

// The agent binary under test and a base environment for it: TEMP and
// ProgramData inside dir, the stand-ins first on PATH, no inherited credentials.
std::string agentBinary();
std::map<std::string, std::string> agentEnv(const TempDir& dir);

}  // namespace ostrevo::testing
