#include "tag/tagger.h"

#include "base/misc.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace ostrevo::tag {

qxclient::ClientPtr QXclient;
CollectionPtr selfCollection;

namespace {

constexpr const char* formType = "application/x-www-form-urlencoded";
constexpr std::string_view addPath = "/api/tags/multi_add";
constexpr std::string_view deletePath = "/api/tags/multi_delete";

using json = nlohmann::json;

// The listing is decoded field by field: a value of the wrong type fails the
// whole reply, a missing or null one counts as empty, unknown keys are ignored.
const json* member(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return nullptr;
    // Points into obj, so it is valid only while obj stays unchanged.
    return &*it;
}

// Leaves out untouched when the field is missing or null, which is no error.
Error stringField(const json& obj, const char* name, std::string& out) {
    const json* v = member(obj, name);
    if (!v) return {};
    if (!v->is_string()) return errorf("field \"{}\" is {}, not a string", name, v->type_name());
    out = v->get<std::string>();
    return {};
}

// Calls each(element) for the objects of a list field.
template <typename F>
Error eachObject(const json& obj, const char* name, F&& each) {
    const json* v = member(obj, name);
    if (!v) return {};
    if (!v->is_array()) return errorf("field \"{}\" is {}, not a list", name, v->type_name());
    for (const json& e : *v) {
        if (e.is_null()) continue;
        if (!e.is_object())
            return errorf("element of \"{}\" is {}, not an object", name, e.type_name());
        if (auto err = each(e)) return err;
    }
    return {};
}

struct link {
    std::string rel, href;
};

Result<std::vector<std::string>> decodeListing(const std::string& body, const std::string& href) {
    // The third argument turns exceptions off: invalid JSON comes back as a discarded value,
    // tested next.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) return {{}, errorf("cannot decode by_resource response: invalid JSON")};
    if (doc.is_null()) return {};
    if (!doc.is_array()) {
        return {
            {},
            errorf("cannot decode by_resource response: reply is {}, not a list", doc.type_name())};
    }
    std::vector<std::string> out;
    for (const json& elem : doc) {
        if (elem.is_null()) continue;
        if (!elem.is_object()) {
            return {{},
                    errorf("cannot decode by_resource response: element is {}, not an object",
                           elem.type_name())};
        }
        std::vector<std::string> names;
        Error err = eachObject(elem, "tags", [&](const json& t) {
            std::string name;
            Error e = stringField(t, "name", name);
            // Added before the error is looked at, which does no harm: any error drops the whole
            // listing.
            names.push_back(std::move(name));
            return e;
        });
        std::vector<link> links;
        if (!err) {
            err = eachObject(elem, "links", [&](const json& l) {
                link k;
                Error e = stringField(l, "rel", k.rel);
                if (!e) e = stringField(l, "href", k.href);
                links.push_back(std::move(k));
                return e;
            });
        }
        if (err) return {{}, errorf("cannot decode by_resource response: {}", err)};
        // Only an element that names exactly this resource, and nothing else, counts.
        if (links.size() != 1 || links[0].rel != "resource" || links[0].href != href) continue;
        for (auto& n : names) out.push_back(std::move(n));
    }
    return {std::move(out), {}};
}

}  // namespace

std::string tagKey(const std::string& tag) {
    // Without a "=" find gives npos and substr takes the whole text: "plain" stays "plain",
    // "ns:a=1" gives "ns:a", and "a=b=c" gives "a".
    return tag.substr(0, tag.find('='));
}

Result<std::vector<std::string>> tagger::Get() {
    std::shared_lock lock(mu);
    return list();
}

Error tagger::Set(const std::vector<std::string>& tags) {
    std::unique_lock lock(mu);
    return change(addPath, tags);
}

Error tagger::Unset(const std::vector<std::string>& tags) {
    std::unique_lock lock(mu);
    return change(deletePath, tags);
}

Error tagger::Replace(const std::string& prefix, const std::vector<std::string>& tags) {
    std::unique_lock lock(mu);

    // The later of two new tags with the same key wins.
    std::map<std::string, std::string> wanted;
    for (const auto& t : tags) wanted[tagKey(t)] = t;
    std::set<std::string> newKeys;
    for (const auto& [k, t] : wanted) newKeys.insert(k);

    auto [current, err] = list();
    if (err) return err;

    std::vector<std::string> remove;
    for (const auto& t : current) {
        std::string key = tagKey(t);
        if (auto it = wanted.find(key); it != wanted.end() && it->second == t) {
            wanted.erase(it);  // already there
        } else if (t.starts_with(prefix) && !newKeys.contains(key)) {
            remove.push_back(t);
        }
        // A current tag whose key gets a new value is left to the add below.
    }

    if (!remove.empty()) {
        if (auto uerr = change(deletePath, remove)) return uerr;
    }
    if (wanted.empty()) return {};
    std::vector<std::string> add;
    for (auto& [k, t] : wanted) add.push_back(std::move(t));
    return change(addPath, add);
}

std::optional<std::vector<std::string>> tagger::Known() {
    std::lock_guard lock(knownMu);
    return known;
}

std::string tagger::Href() {
    std::shared_lock lock(mu);
    return href_;
}

void tagger::Rebase(std::string href) {
    std::unique_lock lock(mu);
    href_ = std::move(href);
    // The tags known were the old instance's.
    std::lock_guard known_lock(knownMu);
    known.reset();
}

Result<std::vector<std::string>> tagger::list() {
    auto client = QXclient;
    if (!client) return {{}, errorf("Fetching instance tags failed: no platform client")};
    auto [resp, err] =
        client->Post("/api/tags/by_resource", formType, "resource_hrefs[]=" + formEscape(href_));
    if (err) return {{}, errorf("Fetching instance tags failed: {}", err)};
    if (resp->StatusCode != 200)
        return {{}, errorf("Fetching instance tags failed: {}", resp->Status)};
    auto listed = decodeListing(resp->Body, href_);
    if (!listed.err) {
        std::lock_guard lock(knownMu);
        known = listed.value;
    }
    return listed;
}

Error tagger::change(std::string_view path, const std::vector<std::string>& tags) {
    auto client = QXclient;
    if (!client) return errorf("Updating instance tags failed: no platform client");
    std::string body = "resource_hrefs[]=" + formEscape(href_);
    for (const auto& t : tags) body += "&tags[]=" + formEscape(t);
    auto [resp, err] = client->Post(std::string(path), formType, body);
    std::lock_guard lock(knownMu);
    if (err || resp->StatusCode != 204) {
        // The platform may or may not have applied it.
        known.reset();
        if (err) return errorf("Updating instance tags failed: {}", err);
        return errorf("Updating instance tags failed: {}", resp->Status);
    }
    if (!known) return {};
    auto& k = *known;
    bool adding = path == addPath;
    for (const auto& t : tags) {
        // An added tag supersedes the value of its key; a removed one goes by its whole text.
        std::string key = tagKey(t);
        std::erase_if(k, [&](const std::string& o) { return adding ? tagKey(o) == key : o == t; });
        if (adding) k.push_back(t);
    }
    return {};
}

}  // namespace ostrevo::tag
