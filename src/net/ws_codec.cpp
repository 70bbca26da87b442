/*
 * Translates websocket messages between JSON text and WSMessage, and judges whether a message has
 * expired or is a repeat. Decoding is strict about types but lenient about gaps: an absent or null
 * key leaves the member at its present value. The ids behind the repeat check sit in
 * wsMessageDedup, a process-wide queue without a lock, so calls of wsIsDuplicate must not overlap.
 */
#include "net/ws_codec.h"

#include "base/verbs.h"

#include <algorithm>
#include <cstdint>

namespace ostrevo::net {

std::deque<std::string> wsMessageDedup;

namespace {

Error wrongType(const char* key, const char* want, const nlohmann::json& v) {
    return errorf("cannot decode {} {} as the {} of \"{}\"", v.type_name(), v.dump(), want, key);
}

Error getString(const nlohmann::json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return wrongType(key, "string", *it);
    out = it->get<std::string>();
    return {};
}

// dump adds the quotes and escapes. With the replace handler, invalid UTF-8 becomes U+FFFD, where
// the default one would throw.
std::string jsonString(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Fills msg in place, so it should be a fresh one: the text "null" leaves it unchanged without an
// error, and after an error the members decoded before the bad key stay set.
Error decodeWSMessage(const std::string& text, WSMessage& msg) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    if (j.is_null()) return {};
    if (!j.is_object()) return errorf("cannot decode {} as a message", j.type_name());
    if (auto e = getString(j, "uuid", msg.Uuid)) return e;
    if (auto e = getString(j, "from", msg.From)) return e;
    if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
        // The parser holds 7 as unsigned, -1 as signed and 7.0 as a float, so the last two are
        // refused.
        if (!it->is_number_unsigned()) return wrongType("version", "unsigned integer", *it);
        msg.Version = it->get<uint64_t>();
    }
    if (auto e = getString(j, "type", msg.Type)) return e;
    if (auto e = getString(j, "path", msg.Path)) return e;
    if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) return wrongType("data", "object", *it);
        msg.Data = *it;
    }
    if (auto e = getString(j, "reply_to", msg.ReplyTo)) return e;
    if (auto it = j.find("expires_at"); it != j.end() && !it->is_null()) {
        // Non-negative numbers are held as uint64_t: 9223372036854775808, one past INT64_MAX,
        // passes the integer test and would turn negative in the conversion below.
        if (!it->is_number_integer() ||
            (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
            return wrongType("expires_at", "64-bit integer", *it);
        msg.ExpiresAt = it->get<int64_t>();
    }
    if (auto it = j.find("tries"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return wrongType("tries", "list of strings", *it);
        std::vector<std::string> tries;
        for (const auto& t : *it) {
            if (t.is_null()) {
                tries.emplace_back();
            } else if (!t.is_string()) {
                return wrongType("tries", "list of strings", t);
            } else {
                tries.push_back(t.get<std::string>());
            }
        }
        msg.Tries = std::move(tries);
    }
    return {};
}

nlohmann::ordered_json encodeWSMessage(const WSMessage& msg) {
    nlohmann::ordered_json j;
    j["uuid"] = msg.Uuid;
    j["from"] = msg.From;
    j["version"] = msg.Version;
    j["type"] = msg.Type;
    j["path"] = msg.Path;
    // Objects built from maps come out with sorted keys, as nlohmann::json keeps them.
    j["data"] = msg.Data.is_null() ? nlohmann::ordered_json() : nlohmann::ordered_json(msg.Data);
    j["reply_to"] = msg.ReplyTo;
    j["expires_at"] = msg.ExpiresAt;
    // A missing list goes out as null, an empty one as [].
    j["tries"] = msg.Tries ? nlohmann::ordered_json(*msg.Tries) : nlohmann::ordered_json();
    return j;
}

std::string wsAck(const std::string& uuid) {
    return "{\"ack\":" + jsonString(uuid) + "}";
}

// The comparison is strict: with ExpiresAt 1000, a message is still in time at second 1000
// exactly.
bool wsIsExpired(const WSMessage& msg, Time now) {
    // A second past the clock's range is never reached (and would overflow it).
    constexpr int64_t lastSecond =
        std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
    return msg.ExpiresAt >= 1 && msg.ExpiresAt <= lastSecond &&
           now > Time(std::chrono::seconds(msg.ExpiresAt));
}

bool wsIsDuplicate(const WSMessage& msg) {
    auto seen = [](const std::string& id) {
        return std::find(wsMessageDedup.begin(), wsMessageDedup.end(), id) != wsMessageDedup.end();
    };
    if (seen(msg.Uuid)) return true;
    // With 100 ids held, the oldest leaves before the new one enters, so the window stays at 100.
    // A repeat found above is not added again and keeps its old place.
    if (wsMessageDedup.size() >= wsDedupWindow) wsMessageDedup.pop_front();
    wsMessageDedup.push_back(msg.Uuid);
    // The uuid is recorded by now, so later messages are checked against it even when a try makes
    // this one a repeat.
    if (msg.Tries) {
        for (const auto& id : *msg.Tries) {
            if (seen(id)) return true;
        }
    }
    return false;
}

}  // namespace ostrevo::net
