#include "runs/exec_env.h"

#include "agent/options.h"
#include "agent/state.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/os.h"
#include "base/verbs.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace ostrevo {

namespace {

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && equalFold(s.substr(s.size() - suffix.size()), suffix);
}

void logInput(const std::string& name, const std::string& value, const InputFlagMap* flags) {
    if (flags && sensitiveInput(*flags, name))
        logf("    {} = <value hidden>", name);
    else
        logf("    {} = '{}'", name, value);
}

}  // namespace

EnvMap buildBaseEnv(const std::vector<std::string>& entries) {
    EnvMap env;
    logLine("    Base environment:");
    for (const auto& entry : entries) {
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
        if (name == "no_proxy") {
            if (value.empty()) continue;
            env[name] = value;
            logf("      no_proxy={}", value);
        } else if (name == "http_proxy") {
            if (value.empty()) continue;
            if (value.rfind("http", 0) != 0) value = "http://" + value;
            env["http_proxy"] = value;
            env["https_proxy"] = value;
            logf("      http_proxy, https_proxy={}", replacePassword(value));
        } else if (equalFold(name, "client_secret")) {
            // Windows treats variable names without regard to case, so every
            // spelling of the secret stays out of scripts' reach.
            continue;
        } else {
            env[name] = value;
            // Other proxy variables may carry a password too; it never reaches the log.
            logf("      {}={}", name,
                 endsWithNoCase(name, "proxy") ? replacePassword(value) : value);
        }
    }
    return env;
}

const EnvMap& osGetBaseEnv() {
    static std::once_flag once;
    static EnvMap base;
    std::call_once(once, [] { base = buildBaseEnv(osEnvironment()); });
    return base;
}

bool sensitiveInput(const InputFlagMap& flags, const std::string& name) {
    auto it = flags.find(name);
    if (it == flags.end()) return false;
    return std::find(it->second.begin(), it->second.end(), "sensitive") != it->second.end();
}

std::vector<std::string> createScriptEnv(const EnvMap* parameters,
                                         const std::map<std::string, nlohmann::json>* attributes,
                                         const EnvMap* runnerVars, const InputFlagMap* flags) {
    EnvMap env = osGetBaseEnv();
    {
        SharedLock lock(StateLock);
        for (const auto& [k, v] : State.ScriptExtraEnv) env[k] = v;
    }
    if (parameters) {
        for (const auto& [k, v] : *parameters) {
            env[k] = v;
            logInput(k, v, flags);
        }
    } else if (attributes) {
        for (const auto& [k, v] : *attributes) {
            if (k == "quorvex") continue;
            std::string value;
            bool usable = true;
            if (v.is_string()) {
                value = v.get<std::string>();
            } else if (v.is_array()) {
                for (size_t i = 0; i < v.size() && usable; ++i) {
                    if (!v[i].is_string()) {
                        usable = false;
                        break;
                    }
                    if (i) value += ',';
                    value += v[i].get<std::string>();
                }
            } else {
                usable = false;
            }
            if (!usable) {
                logf("    Ignoring {}: value is not a string or array of strings", k);
                continue;
            }
            env[k] = value;
            logInput(k, value, flags);
        }
    }
    if (runnerVars)
        for (const auto& [k, v] : *runnerVars) env[k] = v;

    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

Result<std::string> readPayload(Reader& body, std::string_view contentType) {
    auto [text, err] = ReadLimited(body, MiB);
    if (err) return {"", err};
    if (contentType != "application/json") return {text, {}};
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return {"", Error(e.what())};
    }
    if (!doc.is_object()) return {"", Error("payload is not a JSON object")};
    auto it = doc.find("payload");
    if (it == doc.end() || !it->is_string()) return {"", Error("payload parameter missing")};
    return {it->get<std::string>(), {}};
}

bool validEnvName(std::string_view name) {
    return !name.empty() && name.size() <= maxEnvNameLength &&
           name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

namespace {

// The name of an env route, or an answered 400 when it cannot name a variable.
const std::string* envName(net::LocalRequest& req, net::ResponseWriter& w) {
    const std::string& name = req.Params["name"];
    if (validEnvName(name)) return &name;
    net::writeText(w, 400, fmt::format("invalid variable name {}", quote(name)));
    return nullptr;
}

}  // namespace

void handleIndexEnv(net::LocalRequest&, net::ResponseWriter& w) {
    std::string text;
    try {
        SharedLock lock(StateLock);
        nlohmann::json j = State.ScriptExtraEnv;
        // Invalid UTF-8 in a value is replaced rather than failing the whole list.
        text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        logf("  Encoding State.ScriptExtraEnv failed: {}", e.what());
        w.WriteHeader(500);
        return;
    }
    net::writeJSON(w, 200, text);
}

void handleGetEnv(net::LocalRequest& req, net::ResponseWriter& w) {
    const std::string* name = envName(req, w);
    if (!name) return;
    std::optional<std::string> value;
    {
        SharedLock lock(StateLock);
        if (auto it = State.ScriptExtraEnv.find(*name); it != State.ScriptExtraEnv.end())
            value = it->second;
    }
    if (!value) {
        w.WriteHeader(404);
        return;
    }
    w.WriteHeader(200);
    (void)w.Write(*value);
}

void handlePutEnv(net::LocalRequest& req, net::ResponseWriter& w) {
    const std::string* name = envName(req, w);
    if (!name) return;
    StringReader body(req.Body);
    auto [value, err] = readPayload(body, req.Header.Get("Content-Type"));
    if (err) {
        net::writeText(w, 400, err.message());
        return;
    }
    // A NUL would end the variable early in every script's environment.
    if (value.find('\0') != std::string::npos) {
        net::writeText(w, 400, "value holds a NUL byte");
        return;
    }
    {
        LockGuard lock(StateLock);
        State.ScriptExtraEnv[*name] = value;
    }
    saveState(opts.boot);
    w.WriteHeader(200);
}

void handleDeleteEnv(net::LocalRequest& req, net::ResponseWriter& w) {
    const std::string* name = envName(req, w);
    if (!name) return;
    {
        LockGuard lock(StateLock);
        State.ScriptExtraEnv.erase(*name);
    }
    saveState(opts.boot);
    w.WriteHeader(204);
}

void addEnvRoutes(qxclient::Router& router) {
    router.Handle("GET", "/orv/env", handleIndexEnv);
    router.Handle("GET", "/orv/env/:name", handleGetEnv);
    router.Handle("PUT", "/orv/env/:name", handlePutEnv);
    router.Handle("DELETE", "/orv/env/:name", handleDeleteEnv);
}

}  // namespace ostrevo
