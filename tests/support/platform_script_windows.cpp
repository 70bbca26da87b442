#include "support/platform_script.h"

#include "base/powershell.h"
#include "runs/exec_os.h"
#include "support/testutil.h"

#include <filesystem>

namespace ostrevo::testing {

const std::string& platformScript(const std::string&, const std::string& windows) {
    return windows;
}

const std::string scriptNewline = "\r\n";

ScriptCommand scriptCommand(const std::string& path) {
    ScriptCommand cmd{"powershell", powerShellBaseArgs()};
    cmd.args.push_back("-Command");
    cmd.args.push_back(powerShellCommandText(path));
    return cmd;
}

std::string standinProgram(const std::string& name) {
    return standinsDir() + "/" + name + ".exe";
}

void installRecordingPowerShell(const std::string& dir) {
    // The recorder built beside the stand-ins (tools/win/recorder.cpp).
    std::filesystem::create_directory(dir + "/bin");
    std::filesystem::copy_file(std::string(ORV_STANDINS_DIR) + "/recorder.exe",
                               dir + "/bin/powershell.exe");
}

std::string writePluginScript(const TempDir& dir, const std::string& name,
                              const PlatformText& text) {
    std::string path = dir.file(name + ".ps1");
    writeFile(path, text.windows);
    return path;
}

std::string writeProgram(const TempDir& dir, const std::string& name, const PlatformText& text) {
    std::string path = dir.file(name + ".exe");
    std::filesystem::copy_file(std::filesystem::path(ORV_STANDINS_DIR) / "selfcheck.exe", path,
                               std::filesystem::copy_options::overwrite_existing);
    writeFile(dir.file(name + ".txt"), text.windows);
    return path;
}

std::string writeNonProgram(const TempDir& dir, const std::string& name) {
    std::string path = dir.file(name + ".txt");
    writeFile(path, "exit 0\n");
    return path;
}

}  // namespace ostrevo::testing
