// Arbitrary bytes as websocket texts from the router, NUL-separated so one input
// is several messages on one connection: each goes through what the read loop
// does with it (decode, acknowledgement, expiry, de-duplication, its encoding).
#include "fuzz_support.h"
#include "qxclient/websocket.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace ostrevo;
using namespace ostrevo::qxclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    wsMessageDedup.clear();
    // A fixed "now" keeps the runs reproducible.
    const Time now = Time(std::chrono::seconds(1700000000));
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        size_t cut = rest.find('\0');
        std::string text(rest.substr(0, cut));
        rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);

        WSMessage msg;
        if (decodeWSMessage(text, msg)) continue;
        auto ack = nlohmann::json::parse(wsAck(msg.Uuid), nullptr, false);
        ORV_FUZZ_CHECK(ack.is_object() && ack.size() == 1 && ack["ack"] == msg.Uuid);
        std::string encoded = encodeWSMessage(msg).dump();
        WSMessage again;
        ORV_FUZZ_CHECK(!decodeWSMessage(encoded, again));
        ORV_FUZZ_CHECK(again.Uuid == msg.Uuid && again.ExpiresAt == msg.ExpiresAt &&
                       again.Tries == msg.Tries && again.Data == msg.Data);
        if (wsIsExpired(msg, now)) continue;
        bool before = std::find(wsMessageDedup.begin(), wsMessageDedup.end(), msg.Uuid) !=
                      wsMessageDedup.end();
        bool dup = wsIsDuplicate(msg);
        ORV_FUZZ_CHECK(!before || dup);
        ORV_FUZZ_CHECK(wsMessageDedup.size() <= wsDedupWindow);
        ORV_FUZZ_CHECK(wsIsDuplicate(msg));  // seen now, whatever it was before
    }
    return 0;
}
