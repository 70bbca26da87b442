/*
 * Wraps one decoded JSON object in an immutable view: newInstance moves the object in, and each
 * accessor searches it again when called, with nothing cached. The cloud id and the own address
 * both come out of the "links" array, which is first turned into a map from rel to href. A missing
 * or mistyped value turns into an empty string, map or object, or into zero, so callers cannot
 * tell absent from empty. Calls need no order.
 */
#include "qxclient/instance.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <string_view>

namespace ostrevo::qxclient {

namespace {

// A string member of obj; empty when missing or of any other type (null included).
std::string stringAt(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// A decimal integer with an optional sign, as the platform writes ids in hrefs.
bool parseDecimal(std::string_view s, int& out) {
    // from_chars takes a leading minus but no plus, so the plus is removed by hand.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be digits: "12a" fails although out already holds 12, so callers must go
    // by the return value. A number too large for int fails too.
    return ec == std::errc() && ptr == s.data() + s.size();
}

class vndQuorvexInstance : public Instance {
  public:
    // Parentheses matter here: braces could make nlohmann::json wrap the object in a one-element
    // array.
    explicit vndQuorvexInstance(nlohmann::json obj) : obj_(std::move(obj)) {}

    // Takes the last path segment of the "cloud" href: "/api/clouds/6" gives 6, while a trailing
    // slash leaves an empty segment and gives 0, the value for "unknown".
    int CloudID() const override {
        auto links = Links();
        auto it = links.find("cloud");
        if (it == links.end()) return 0;
        std::string_view href = it->second;
        auto slash = href.rfind('/');
        std::string_view last = slash == std::string_view::npos ? href : href.substr(slash + 1);
        int id = 0;
        return parseDecimal(last, id) ? id : 0;
    }

    nlohmann::json CloudSpecificAttributes() const override {
        if (obj_.is_object()) {
            auto it = obj_.find("cloud_specific_attributes");
            if (it != obj_.end() && it->is_object()) return *it;
        }
        return nlohmann::json::object();
    }

    std::string Href() const override {
        auto links = Links();
        auto it = links.find("self");
        return it == links.end() ? "" : it->second;
    }

    std::map<std::string, std::string> Links() const override {
        std::map<std::string, std::string> out;
        if (!obj_.is_object()) return out;
        auto it = obj_.find("links");
        if (it == obj_.end() || !it->is_array()) return out;
        for (const auto& link : *it) {
            if (!link.is_object()) continue;
            auto rel = link.find("rel");
            auto href = link.find("href");
            if (rel == link.end() || href == link.end() || !rel->is_string() || !href->is_string())
                continue;
            // When two links carry the same rel, the later one wins.
            out[rel->get<std::string>()] = href->get<std::string>();
        }
        return out;
    }

    std::string MonitoringID() const override { return stringAt(obj_, "monitoring_id"); }
    std::string MonitoringServer() const override {
        return stringAt(obj_, "monitoring_collector_http");
    }
    std::string State() const override { return stringAt(obj_, "state"); }

  private:
    const nlohmann::json obj_;
};

}  // namespace

InstancePtr newInstance(nlohmann::json object) {
    return std::make_shared<vndQuorvexInstance>(std::move(object));
}

}  // namespace ostrevo::qxclient
