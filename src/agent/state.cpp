#include "agent/state.h"

#include "base/log.h"
#include "base/misc.h"
#include "base/os.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>

namespace ostrevo {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

orvState State;
SharedMutex StateLock;

namespace {
constexpr size_t maxStateFileSize = MiB;
constexpr size_t maxBootIdSize = 256;
// Owner-only: script variables in the record may be secrets.
constexpr int stateFilePerm = 0600;

// The boot the state file was last saved in, as far as this process knows.
std::string bootIdSaved;
// The last failure logged for each file, so that a disk that stays full adds its
// lines once rather than at every save; both are guarded by StateLock.
std::string stateSaveFailure;
std::string bootIdFailure;

// The boot id recorded beside the state file; empty when there is none.
std::string recordedBootId(const std::string& statePath) {
    std::string path = bootIdPath(statePath);
    int fd = osOpenForReadingNoWait(path);
    if (fd < 0) return "";
    auto [text, err] = osReadRegularFile(fd, path, maxBootIdSize);
    osCloseFd(fd);
    if (err) return "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void recordBootId(const std::string& statePath, const std::string& id) {
    std::string path = bootIdPath(statePath);
    if (auto failed = replaceFile(path, id + "\n", stateFilePerm)) {
        std::string line = fmt::format("Error {} boot id file {}: {}",
                                       failed.creating ? "creating" : "writing", path, failed.err);
        if (line != bootIdFailure) logf("{}", line);
        bootIdFailure = std::move(line);
        // An id of an earlier boot must not outvote the state file just written, whose
        // creation time now tells the boots apart.
        osRemoveFile(path);
        return;
    }
    bootIdFailure.clear();
    bootIdSaved = id;
}

// Field readers in the manner of a strict JSON decoder: null leaves the zero
// value, a value of another type is an error.
Error wrongType(const char* key, const json& v, const char* want) {
    return errorf("json: cannot unmarshal {} into field orvState.{} of type {}", v.type_name(), key,
                  want);
}

Error readString(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return wrongType(key, *it, "string");
    out = it->get<std::string>();
    return {};
}

Error readInt(const json& obj, const char* key, int& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (it->is_number_integer()) {
        if (it->is_number_unsigned()
                ? it->get<uint64_t>() > INT32_MAX
                : (it->get<int64_t>() > INT32_MAX || it->get<int64_t>() < INT32_MIN))
            return errorf("json: cannot unmarshal number {} into field orvState.{} of type int",
                          it->dump(), key);
        out = it->get<int>();
        return {};
    }
    if (it->is_number_float())
        return errorf("json: cannot unmarshal number {} into field orvState.{} of type int",
                      it->dump(), key);
    return wrongType(key, *it, "int");
}

Error readStringMap(const json& obj, const char* key, std::map<std::string, std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_object()) return wrongType(key, *it, "map[string]string");
    for (auto& [k, v] : it->items()) {
        if (v.is_null()) {
            out[k] = "";
            continue;
        }
        if (!v.is_string()) return wrongType(key, v, "string");
        out[k] = v.get<std::string>();
    }
    return {};
}

Error readPlugins(const json& obj, const char* key, std::map<std::string, TSSPluginConfig>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_object()) return wrongType(key, *it, "map[string]TSSPlugin");
    for (auto& [name, p] : it->items()) {
        TSSPluginConfig cfg;
        if (p.is_null()) {
            out[name] = cfg;
            continue;
        }
        if (!p.is_object()) return wrongType(key, p, "TSSPlugin");
        if (auto err = readString(p, "executable", cfg.Executable)) return err;
        if (auto a = p.find("arguments"); a != p.end() && !a->is_null()) {
            if (!a->is_array()) return wrongType("arguments", *a, "[]string");
            for (auto& e : *a) {
                if (!e.is_string() && !e.is_null()) return wrongType("arguments", e, "string");
                cfg.Arguments.push_back(e.is_null() ? "" : e.get<std::string>());
            }
        }
        out[name] = std::move(cfg);
    }
    return {};
}
}  // namespace

orvState freshBootState(const std::string& clientId) {
    orvState s;
    s.ClientId = clientId;
    s.IpAddr = "127.0.0.1";
    s.MonFeatures = "none";
    s.EnableLogin = "off";
    return s;
}

std::string encodeState(const orvState& s) {
    ojson extra = ojson::object();
    for (auto& [k, v] : s.ScriptExtraEnv) extra[k] = v;  // std::map iterates sorted
    ojson plugins = ojson::object();
    for (auto& [name, p] : s.TSSPlugins) {
        ojson po = {{"executable", p.Executable}};
        if (!p.Arguments.empty()) po["arguments"] = p.Arguments;
        plugins[name] = po;
    }
    ojson o;
    o["client_id"] = s.ClientId;
    o["state"] = s.State;
    o["shutdown_kind"] = s.ShutdownKind;
    o["script_extra_env"] = extra;
    o["tss_hostname"] = s.TSSHostname;
    o["tss_id"] = s.TSSId;
    o["tss_plugins"] = plugins;
    o["port"] = s.Port;
    o["ip_addr"] = s.IpAddr;
    o["mon_features"] = s.MonFeatures;
    o["docker_features"] = s.DockerFeatures;
    o["docker_host"] = s.DockerHost;
    o["enable_login"] = s.EnableLogin;
    o["log_level"] = s.LogLevel;
    // Outside strings these characters cannot occur, so escaping the whole text is safe.
    return escapeHTML(o.dump(-1, ' ', false, ojson::error_handler_t::replace)) + "\n";
}

Result<orvState> decodeState(const std::string& text) {
    json obj;
    try {
        std::istringstream in(text);
        in >> obj;  // reads the first value and leaves whatever follows
    } catch (const std::exception& e) {
        return {{}, Error(e.what())};
    }
    orvState s;
    if (obj.is_null()) return {s, {}};
    if (!obj.is_object())
        return {
            {},
            errorf("json: cannot unmarshal {} into Go value of type orvState", obj.type_name())};
    Error err;
    (err = readString(obj, "client_id", s.ClientId)) || (err = readInt(obj, "state", s.State)) ||
        (err = readString(obj, "shutdown_kind", s.ShutdownKind)) ||
        (err = readStringMap(obj, "script_extra_env", s.ScriptExtraEnv)) ||
        (err = readString(obj, "tss_hostname", s.TSSHostname)) ||
        (err = readString(obj, "tss_id", s.TSSId)) ||
        (err = readPlugins(obj, "tss_plugins", s.TSSPlugins)) ||
        (err = readInt(obj, "port", s.Port)) || (err = readString(obj, "ip_addr", s.IpAddr)) ||
        (err = readString(obj, "mon_features", s.MonFeatures)) ||
        (err = readInt(obj, "docker_features", s.DockerFeatures)) ||
        (err = readString(obj, "docker_host", s.DockerHost)) ||
        (err = readString(obj, "enable_login", s.EnableLogin)) ||
        (err = readInt(obj, "log_level", s.LogLevel));
    if (err) return {{}, err};
    return {s, {}};
}

void loadState(const std::string& path, const std::string& clientId) {
    {
        LockGuard lock(StateLock);
        State = freshBootState(clientId);
        setDebugEnabled(State.LogLevel > 0);
    }
    bootIdSaved.clear();
    if (path.empty()) {
        logf("Not using state: acting like a fresh boot");
        return;
    }
    // Not blocking: a FIFO at the path must not hold start-up for ever.
    int fd = osOpenForReadingNoWait(path);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) {
            logf("No state file: this is a fresh boot");
        } else {
            logf("Error opening state file {}: open {}: {}", path, path, std::strerror(e));
            logf("Acting like a fresh boot");
        }
        return;
    }
    std::string bootId = bootIdSource();
    std::string recorded = recordedBootId(path);
    if (!bootId.empty() && !recorded.empty()) {
        if (recorded != bootId) {
            logf("State file {} was written in an earlier boot (boot id {}, now {})", path,
                 recorded, bootId);
            logf("Acting like a fresh boot");
            osCloseFd(fd);
            return;
        }
        bootIdSaved = bootId;
    } else {
        // Every save puts a new file in place, so its creation time is that of the
        // last save: before the boot means saved in an earlier one.
        auto [times, terr] = timestamps(path);
        auto [boot, berr] = bootTime();
        if (!terr && !berr && times.creation < boot) {
            logf("State file creation time {} predates boot time {}",
                 formatTimeFull(times.creation), formatTimeFull(boot));
            logf("Acting like a fresh boot");
            osCloseFd(fd);
            return;
        }
    }
    // A state file is small; whatever cannot be read whole within the bound
    // counts as a damaged one.
    auto [text, rerr] = osReadRegularFile(fd, path, maxStateFileSize);
    osCloseFd(fd);
    if (rerr) {
        logf("Error parsing state file {}: {}", path, rerr);
        logf("Acting like a fresh boot");
        return;
    }
    auto [decoded, derr] = decodeState(text);
    if (derr) {
        logf("Error parsing state file {}: {}", path, derr);
        logf("Acting like a fresh boot");
        return;
    }
    std::string shown = encodeState(decoded);
    shown.pop_back();
    logf("OV10 state loaded from {}: {}", path, shown);
    if (decoded.ClientId != clientId) {
        logf("State file {} has a client_id from a different incarnation: {}", path,
             decoded.ClientId);
        logf("This is a fresh boot");
        return;
    }
    if (decoded.MonFeatures.empty()) decoded.MonFeatures = "none";
    if (decoded.EnableLogin.empty()) decoded.EnableLogin = "off";
    LockGuard lock(StateLock);
    State = std::move(decoded);
    setDebugEnabled(State.LogLevel > 0);
}

void saveState(const std::string& path) {
    if (path.empty()) return;
    LockGuard lock(StateLock);
    // A new file replaces the old one whole: a full disk, a crash or a kill halfway
    // leaves the earlier record as it was, never a cut one that reads as a fresh boot.
    if (auto failed = replaceFile(path, encodeState(State), stateFilePerm)) {
        std::string line = fmt::format("Error {} state file {}: {}",
                                       failed.creating ? "creating" : "writing", path, failed.err);
        if (line != stateSaveFailure) {
            logf("{}", line);
            logf("This may cause problems if ORV is restarted");
        }
        stateSaveFailure = std::move(line);
        return;
    }
    if (!stateSaveFailure.empty()) {
        logf("State file {} saved again", path);
        stateSaveFailure.clear();
    }
    // Only after the state itself: a boot id must never vouch for an older file.
    if (std::string id = bootIdSource(); !id.empty() && id != bootIdSaved) recordBootId(path, id);
}

void setLogLevel(int level) {
    LockGuard lock(StateLock);
    State.LogLevel = level;
    setDebugEnabled(level > 0);
}

std::function<Result<Time>()> bootTimeSource = osBootTime;
std::function<std::string()> bootIdSource = osBootId;

std::string bootIdPath(const std::string& statePath) {
    return statePath + ".boot";
}

Result<Time> bootTime() {
    return bootTimeSource();
}

Result<FileTimes> timestamps(const std::string& path) {
    return osFileTimes(path);
}

}  // namespace ostrevo
