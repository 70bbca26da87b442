#include "runs/exec_bundle.h"

#include "base/log.h"
#include "base/misc.h"
#include "base/verbs.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace ostrevo {

const Error execBundleScriptError("Script returned non-zero exit status");

using nlohmann::json;
using qxclient::field;
using qxclient::makeTable;
using qxclient::RecordTable;

// ---- field tables ---------------------------------------------------------------

const RecordTable& serializedTable(const ExecutableBundle*) {
    using B = ExecutableBundle;
    static const RecordTable t = makeTable(
        "ExecutableBundle", 9,
        {field(0, "Executables", &B::Executables), field(2, "AuditId", &B::AuditId),
         field(4, "Cookbooks", &B::Cookbooks), field(5, "VaultraServers", &B::VaultraServers),
         field(7, "RunlistPolicy", &B::RunlistPolicy)});
    return t;
}

const RecordTable& serializedTable(const ExecutableInstantiation*) {
    static const RecordTable t = [] {
        RecordTable r = makeTable("ExecutableInstantiation", 0, {});
        r.dispatch = [](const json& cls, const json& value, void* target) {
            return ParseExecutableInstantiationObject(
                cls, value, *static_cast<ExecutableInstantiation*>(target));
        };
        return r;
    }();
    return t;
}

const RecordTable& serializedTable(const QuilletInstantiation*) {
    using Q = QuilletInstantiation;
    static const RecordTable t = makeTable(
        "QuilletInstantiation", 10,
        {field(0, "Name", &Q::Name), field(1, "Text", &Q::Text),
         field(2, "Parameters", &Q::Parameters), field(3, "Attachments", &Q::Attachments),
         field(4, "Packages", &Q::Packages), field(5, "Id", &Q::Id), field(6, "Ready", &Q::Ready),
         field(8, "InputFlags", &Q::InputFlags), field(9, "DisplayVersion", &Q::DisplayVersion)});
    return t;
}

const RecordTable& serializedTable(const RecipeInstantiation*) {
    using R = RecipeInstantiation;
    static const RecordTable t = makeTable(
        "RecipeInstantiation", 6,
        {field(0, "Name", &R::Name), field(1, "Attributes", &R::Attributes), field(2, "Id", &R::Id),
         field(3, "Ready", &R::Ready), field(5, "InputFlags", &R::InputFlags)});
    return t;
}

const RecordTable& serializedTable(const RunlistPolicy*) {
    using P = RunlistPolicy;
    static const RecordTable t =
        makeTable("RunlistPolicy", 3,
                  {field(0, "Name", &P::Name), field(1, "Thread", &P::Thread),
                   field(2, "AuditPeriod", &P::AuditPeriod)});
    return t;
}

Error ParseExecutableInstantiationObject(const json& cls, const json& value,
                                         ExecutableInstantiation& target) {
    if (cls.is_string()) {
        const auto& name = cls.get_ref<const std::string&>();
        if (name == "Quorvex::QuilletInstantiation") {
            QuilletInstantiation q;
            Error err = qxclient::ParseObject(value, q);
            if (!err) target.Quillet = std::move(q);
            return err;
        }
        if (name == "Quorvex::RecipeInstantiation") {
            RecipeInstantiation r;
            Error err = qxclient::ParseObject(value, r);
            if (!err) target.Recipe = std::move(r);
            return err;
        }
    }
    return errorf("expected QuilletInstantiation or RecipeInstantiation not {}",
                  qxclient::serializedClassText(cls));
}

// ---- items and bundles ------------------------------------------------------------

bool ExecutableInstantiation::Ready() const {
    if (Quillet) return Quillet->Ready;
    return Recipe && Recipe->Ready;
}

std::string ExecutableInstantiation::Name() const {
    if (Quillet) return Quillet->Name;
    return Recipe ? Recipe->Name : std::string();
}

std::vector<std::string> ExecutableInstantiation::MissingInputsNames() const {
    const InputFlagMap* flags = Quillet  ? &Quillet->InputFlags
                                : Recipe ? &Recipe->InputFlags
                                         : nullptr;
    std::vector<std::string> names;
    if (flags == nullptr) return names;
    for (const auto& [input, list] : *flags) {
        if (std::find(list.begin(), list.end(), "unready") != list.end()) names.push_back(input);
    }
    return names;
}

bool ExecutableBundle::hasMissingInputs() const {
    return std::any_of(Executables.begin(), Executables.end(),
                       [](const ExecutableInstantiation& e) { return !e.Ready(); });
}

std::string ExecutableBundle::Thread() const {
    return RunlistPolicy ? RunlistPolicy->Thread : std::string();
}

std::pair<std::vector<std::string>, std::vector<QuilletAttachment>>
ExecutableBundle::getPackagesAttachments() const {
    std::vector<std::string> packages;
    std::set<std::string> seen;
    std::vector<QuilletAttachment> attachments;
    for (const auto& item : Executables) {
        if (!item.Quillet) continue;
        std::istringstream words(item.Quillet->Packages);
        std::string word;
        while (words >> word) {
            if (seen.insert(word).second) packages.push_back(word);
        }
        attachments.insert(attachments.end(), item.Quillet->Attachments.begin(),
                           item.Quillet->Attachments.end());
    }
    return {std::move(packages), std::move(attachments)};
}

Result<ExecutableBundlePtr> parseExecutableBundle(const json& value) {
    auto bundle = std::make_shared<ExecutableBundle>();
    if (Error err = qxclient::ParseObject(value, *bundle)) return {nullptr, err};
    logf("Audit id for bundle is {}", bundle->AuditId);
    logf("Vaultra servers are {}", vList(bundle->VaultraServers));
    return {bundle, {}};
}

// ---- fetching ---------------------------------------------------------------------

namespace {

constexpr int maxRenderDepth = 16;

// The default text form of a value: strings as they are, numbers shortest,
// lists in brackets, objects as map[key:value ...] with sorted keys.
std::string valueText(const json& v, int depth = 0) {
    switch (v.type()) {
        case json::value_t::string:
            return v.get<std::string>();
        case json::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        case json::value_t::null:
            return "<nil>";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return shortestG(v.get<double>());
        case json::value_t::array: {
            if (depth >= maxRenderDepth) return "[...]";
            std::vector<std::string> parts;
            for (const auto& e : v) parts.push_back(valueText(e, depth + 1));
            return vList(parts);
        }
        case json::value_t::object: {
            if (depth >= maxRenderDepth) return "map[...]";
            std::map<std::string, std::string> parts;
            for (const auto& [k, e] : v.items()) parts.emplace(k, valueText(e, depth + 1));
            return vMap(parts);
        }
        default:
            return "<binary>";
    }
}

}  // namespace

// A literal-syntax dump for the log. Argument values may be secret input values,
// so they show only their type.
std::string debugDump(const json& v, int depth, bool hideValues) {
    switch (v.type()) {
        case json::value_t::object: {
            if (depth >= maxRenderDepth) return "map[string]json{...}";
            std::map<std::string, std::string> parts;
            for (const auto& [k, e] : v.items()) {
                bool hide = hideValues || (depth == 0 && k == "arguments");
                parts.emplace(k, hide && !e.is_object() ? fmt::format("{}(<hidden>)", e.type_name())
                                                        : debugDump(e, depth + 1, hide));
            }
            std::string out = "map[string]json{";
            bool first = true;
            for (const auto& [k, s] : parts) {
                if (!first) out += ", ";
                first = false;
                out += quote(k) + ":" + s;
            }
            return out + "}";
        }
        case json::value_t::array: {
            if (depth >= maxRenderDepth) return "[]json{...}";
            std::vector<std::string> parts;
            for (const auto& e : v) parts.push_back(debugDump(e, depth + 1, hideValues));
            return fmt::format("[]json{{{}}}", fmt::join(parts, ", "));
        }
        case json::value_t::string:
            return quote(v.get<std::string>());
        case json::value_t::null:
            return "json(nil)";
        default:
            return valueText(v, depth);
    }
}

Result<ExecutableBundlePtr> fetchSpecialBundle(qxclient::Client& client, const std::string& agentId,
                                               const std::string& kind) {
    std::string body = "agent_id=" + formEscape(agentId);
    auto res = client.Post("/api/corridon/booter/get_" + kind + "_bundle",
                           "application/x-www-form-urlencoded", body);
    if (res.err) return {nullptr, Errorf("Error getting {} bundle: {}", kind, res.err)};
    if (res.resp->StatusCode != 200) {
        return {nullptr, Errorf("Get {} bundle failed: {}", kind, res.resp->Status)};
    }
    std::string text = res.resp->Body.substr(0, std::min(res.resp->Body.size(), MiB));
    json object;
    try {
        object = json::parse(text);
    } catch (const std::exception& e) {
        return {nullptr,
                Errorf("Error reading or unmarshalling {} bundle: {}", kind, logExcerpt(e.what()))};
    }
    if (!object.is_object()) {
        return {nullptr, Errorf("Error reading or unmarshalling {} bundle: {}", kind,
                                fmt::format("expected an object, got {}", object.type_name()))};
    }
    logf("Get {} bundle successful; received ({} keys)", kind, object.size());
    auto parsed = parseExecutableBundle(object);
    if (parsed.err) {
        return {nullptr, Errorf("Error parsing {} bundle: {}", kind, parsed.err)};
    }
    return parsed;
}

Error fetchExecutableBundle(qxclient::Client& client, const std::string& agentId,
                            const json& data) {
    logf("fEB: {}", debugDump(data, 0, false));
    bool isObject = data.is_object();
    auto has = [&](const char* key) { return isObject && data.contains(key); };
    std::string kind = has("recipe") || has("recipe_id") ? "recipe" : "quillet";

    std::string body = "agent_id=" + formEscape(agentId);
    for (const char* key : {"recipe", "recipe_id", "quillet", "quillet_id", "json", "thread"}) {
        if (has(key)) body += fmt::format("&{}={}", key, formEscape(valueText(data[key])));
    }
    if (has("arguments") && data["arguments"].is_object()) {
        for (const auto& [name, value] : data["arguments"].items()) {
            body +=
                fmt::format("&arguments[{}]={}", formEscape(name), formEscape(valueText(value)));
        }
    }

    auto res = client.Post("/api/corridon/scheduler/schedule_" + kind,
                           "application/x-www-form-urlencoded", body);
    if (res.err) return Errorf("Error getting {} bundle: {}", kind, res.err);
    if (res.resp->StatusCode != 204) {
        return Errorf("Get {} bundle failed: {}", kind, res.resp->Status);
    }
    return {};
}

}  // namespace ostrevo
