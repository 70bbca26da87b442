#include "support/platform_script.h"

#include "support/testutil.h"

#include <filesystem>

#include <sys/stat.h>

namespace ostrevo::testing {

const std::string& platformScript(const std::string& posix, const std::string&) {
    return posix;
}

const std::string scriptNewline = "\n";

ScriptCommand scriptCommand(const std::string& path) {
    return {"sh", {path}};
}

std::string standinProgram(const std::string& name) {
    return standinsDir() + "/" + name;
}

void installRecordingPowerShell(const std::string& dir) {
    std::string bin = dir + "/bin";
    std::filesystem::create_directory(bin);
    writeFile(bin + "/powershell",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                  dir +
                  "/args'\n"
                  "cat /proc/$$/environ > '" +
                  dir +
                  "/env'\n"
                  "pwd -P > '" +
                  dir +
                  "/cwd'\n"
                  "echo out-line\n"
                  "echo err-line >&2\n"
                  "exit ${FAKE_EXIT:-0}\n");
    std::filesystem::permissions(bin + "/powershell", std::filesystem::perms::owner_all);
}

namespace {

std::string writeShellScript(const std::string& path, const std::string& body, unsigned mode) {
    writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), mode);
    return path;
}

}  // namespace

std::string writePluginScript(const TempDir& dir, const std::string& name,
                              const PlatformText& text) {
    return writeShellScript(dir.file(name + ".sh"), text.posix, 0755);
}

std::string writeProgram(const TempDir& dir, const std::string& name, const PlatformText& text) {
    return writeShellScript(dir.file(name), text.posix, 0755);
}

std::string writeNonProgram(const TempDir& dir, const std::string& name) {
    return writeShellScript(dir.file(name), "exit 0\n", 0644);
}

}  // namespace ostrevo::testing
