#include "support/platform_script.h"

#include <sys/stat.h>

namespace ostrevo::testing {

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
