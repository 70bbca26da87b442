// The persisted state record: lets a restart on the same server incarnation
// resume where the agent stopped.
#pragma once

#include "base/error.h"
#include "base/misc.h"
#include "base/os.h"
#include "base/thread_annotations.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ostrevo {

enum : int { StateBooting = 0, StateOperational = 1, StateStranded = 2 };

struct TSSPluginConfig {
    std::string Executable;
    std::vector<std::string> Arguments;  // left out of the file when empty
    bool operator==(const TSSPluginConfig&) const = default;
};

struct orvState {
    std::string ClientId;
    int State = StateBooting;
    std::string ShutdownKind;
    std::map<std::string, std::string> ScriptExtraEnv;
    std::string TSSHostname;
    std::string TSSId;
    std::map<std::string, TSSPluginConfig> TSSPlugins;
    int Port = 0;
    std::string IpAddr;
    std::string MonFeatures;
    int DockerFeatures = 0;
    std::string DockerHost;
    std::string EnableLogin;
    int LogLevel = 0;
    bool operator==(const orvState&) const = default;
};

extern SharedMutex StateLock;
extern orvState State GUARDED_BY(StateLock);

// The record a fresh boot starts from.
orvState freshBootState(const std::string& clientId);

// Compact JSON, keys in field order, map keys sorted, < > & escaped, one line feed.
std::string encodeState(const orvState& s);
// Decodes the first JSON object of text; type mismatches are errors.
Result<orvState> decodeState(const std::string& text);

void loadState(const std::string& path, const std::string& clientId);
void saveState(const std::string& path);

void setLogLevel(int level);

// The moment the operating system started.
Result<Time> bootTime();
// Where bootTime reads it from; tests replace it.
extern std::function<Result<Time>()> bootTimeSource;

// The running boot's identifier (empty where the system has none); tests replace it.
extern std::function<std::string()> bootIdSource;
// The file beside the state file that names the boot it was written in. Where
// both sides know the boot, that decides whether the state file is of this
// boot: a clock stepped after the file was written moves the computed boot
// time, not the boot.
std::string bootIdPath(const std::string& statePath);

// The state file's times, through the platform layer.
Result<FileTimes> timestamps(const std::string& path);

}  // namespace ostrevo
