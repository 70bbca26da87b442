/*
 * Derives the agent's working paths from the temporary and program-data directories, prepares
 * spool directories and deletes chosen entries from them. The path variables stay empty until
 * initPackageDefaults runs, so it must precede initSpoolDir, which may point a spool variable at a
 * fallback directory. Cleanup therefore needs the variable's value from after that call.
 */
#include "agent/defaults.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/misc.h"
#include "base/os.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

namespace ostrevo {

std::string VERSION;
std::string ORV_TMP;
std::string attachmentSpoolDir;
std::string cookbookSpoolDir;
std::string scriptSpoolDir;
std::string ORV_VAR;
std::string bootFile;

const std::map<std::string, int> monitoringFeatures = {{"false", 0}, {"none", 0}, {"util", 1},
                                                       {"extra", 2}, {"all", 3},  {"true", 3}};

const Error NoKeepAliveInfo("No keep-alive info found for this instance");

const nlohmann::ordered_json& successResult() {
    static const nlohmann::ordered_json v = {{"json_class", "Quorvex::OperationResult"},
                                             {"data", nlohmann::ordered_json::array({0, nullptr})}};
    return v;
}

void initPackageDefaults() {
    // Set first, because the three spool paths below are built from it.
    ORV_TMP = pathJoin(osTempDir(), "ostrevo");
    attachmentSpoolDir = pathJoin(ORV_TMP, "attachments");
    cookbookSpoolDir = pathJoin(ORV_TMP, "cookbooks");
    scriptSpoolDir = pathJoin(ORV_TMP, "scripts");
    ORV_VAR = pathJoin(pathJoin(osProgramDataDir(), "Quorvex"), "Ostrevo");
    bootFile = pathJoin(ORV_VAR, "state");
}

Error initSpoolDir(std::string& dir, const std::string& prefix, const std::string& label) {
    if (mkdirAll(dir, 0700)) {
        std::string tmpl = pathJoin(osSystemTempDir(), prefix + "XXXXXX");
        if (!osCreateTempDir(tmpl)) return errorf("mkdtemp {}: {}", tmpl, std::strerror(errno));
        // Changed only once the fallback exists, so an error leaves the caller's path as it was.
        dir = tmpl;
    }
    logf("{}: {}", label, dir);
    return {};
}

void removeSpoolLeftovers(const std::string& dir,
                          const std::function<bool(std::string_view, bool)>& isLeftover) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Gathered first and deleted after the walk, so removals don't disturb the iterator. If
    // listing stops with an error, the entries found so far are still removed.
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // The link itself is examined, so a link to a directory reaches isLeftover as a
        // non-directory.
        bool isDir = fs::is_directory(it->symlink_status(sec));
        if (isLeftover(it->path().filename().string(), isDir)) leftovers.push_back(it->path());
    }
    if (ec) logf("Failed listing {} for leftovers: {}", dir, ec.message());
    for (auto& path : leftovers) {
        std::error_code rec;
        fs::remove_all(path, rec);
        if (rec) {
            logf("Failed removing leftover {}: {}", path.string(), rec.message());
        } else {
            logf("Removed leftover {}", path.string());
        }
    }
}

std::string versionNumber(const std::string& version) {
    std::istringstream in(version);
    std::string first, second;
    in >> first >> second;
    // For example, "agent 1.2.3 beta" gives "1.2.3"; fewer than two fields give an empty string.
    return second;
}

}  // namespace ostrevo
