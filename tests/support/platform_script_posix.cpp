#include "support/platform_script.h"

#include "support/testutil.h"

#include <filesystem>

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

}  // namespace ostrevo::testing
