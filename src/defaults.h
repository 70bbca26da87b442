// Package defaults: directories, feature tables, sentinel errors and channels
// that several modules share. Computed once, before the options are parsed.
#pragma once

#include "base/chan.h"
#include "base/error.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <string>

namespace ostrevo {

// The version string stamped at build time (empty for a manual build).
extern std::string VERSION;

extern std::string ORV_TMP;  // TEMP joined with "ostrevo"
extern std::string attachmentSpoolDir;
extern std::string cookbookSpoolDir;
extern std::string scriptSpoolDir;
extern std::string ORV_VAR;   // ProgramData joined with Quorvex/Ostrevo
extern std::string bootFile;  // default state-file path

extern const std::map<std::string, int> dockerFeatures;
extern const std::map<std::string, int> monitoringFeatures;

extern const Error execBundleScriptError;
extern const Error NoKeepAliveInfo;

// The serialized success operation result:
// {"json_class":"Quorvex::OperationResult","data":[0,null]}.
const nlohmann::ordered_json& successResult();

extern Chan<Unit> rebootReceived;      // unbuffered: the platform asked for a reboot
extern Chan<bool> finalStateReported;  // one slot: filled when the main loop is entered
extern Chan<Unit> downloadTokens;      // four download slots

// One-shot flags of the shutdown path, read by queue workers and runners.
extern std::atomic<bool> sigtermReceived;
extern std::atomic<bool> skipDecommission;

inline constexpr const char* osType = "windows";
inline constexpr const char* osExecExt = ".ps1";

// Creates dir (0700, with parents); on failure a fresh "<prefix>*" directory in
// the system's temporary directory takes its place. Logs "<label>: <dir>".
Error initSpoolDir(std::string& dir, const std::string& prefix, const std::string& label);

// Computes the directory defaults from TEMP and ProgramData (with their fallbacks).
void initPackageDefaults();

// The version number: the second blank-separated field of the version string.
std::string versionNumber(const std::string& version);

}  // namespace ostrevo
