// Package defaults: the version, the agent's directories and the tables of the
// features to come. The directories are computed once, before the options are parsed.
#pragma once

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ostrevo {

// The version string stamped at build time (empty for a manual build).
extern std::string VERSION;

extern std::string ORV_TMP;  // TEMP joined with "ostrevo"
extern std::string attachmentSpoolDir;
extern std::string cookbookSpoolDir;
extern std::string scriptSpoolDir;
extern std::string ORV_VAR;   // ProgramData joined with Quorvex/Ostrevo
extern std::string bootFile;  // default state-file path

extern const std::map<std::string, int> monitoringFeatures;

extern const Error NoKeepAliveInfo;

// The serialized success operation result:
// {"json_class":"Quorvex::OperationResult","data":[0,null]}.
const nlohmann::ordered_json& successResult();

inline constexpr const char* osType = "windows";

// Creates dir (0700, with parents); on failure a fresh "<prefix>*" directory in
// the system's temporary directory takes its place. Logs "<label>: <dir>".
Error initSpoolDir(std::string& dir, const std::string& prefix, const std::string& label);

// Removes the entries of dir (files, or directories with their content) that
// isLeftover picks by name and kind, logging each; links are removed, never
// followed.
void removeSpoolLeftovers(const std::string& dir,
                          const std::function<bool(std::string_view name, bool isDir)>& isLeftover);

// Computes the directory defaults from TEMP and ProgramData (with their fallbacks).
void initPackageDefaults();

// The version number: the second blank-separated field of the version string.
std::string versionNumber(const std::string& version);

}  // namespace ostrevo
