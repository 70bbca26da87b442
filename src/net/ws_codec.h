// The websocket's messages as they travel: their JSON form, the acknowledgement,
// and the checks for expired and repeated ones.
#pragma once

#include "base/error.h"
#include "base/misc.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace ostrevo::net {

// One message in either direction.
struct WSMessage {
    std::string Uuid;
    std::string From;
    std::uint64_t Version = 0;
    std::string Type;
    std::string Path;
    nlohmann::json Data;  // an object, or null
    std::string ReplyTo;
    std::int64_t ExpiresAt = 0;
    std::optional<std::vector<std::string>> Tries;  // nothing: null
};

// Decodes one received text; a known key of the wrong type is an error.
Error decodeWSMessage(const std::string& text, WSMessage& msg);
// The message's members in their fixed order.
nlohmann::ordered_json encodeWSMessage(const WSMessage& msg);
// The acknowledgement text: {"ack":"<uuid>"} with the uuid as a JSON string.
std::string wsAck(const std::string& uuid);

// The ids of the last 100 messages accepted, oldest first; survives reconnections.
extern std::deque<std::string> wsMessageDedup;
inline constexpr size_t wsDedupWindow = 100;
// True when msg was seen before (by uuid, or by one of its tries); adds its uuid.
bool wsIsDuplicate(const WSMessage& msg);
// True when the message names an expiry (at least 1) that lies before now.
bool wsIsExpired(const WSMessage& msg, Time now);

}  // namespace ostrevo::net
