#include "support/platform_script.h"

#include <filesystem>

namespace ostrevo::testing {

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
