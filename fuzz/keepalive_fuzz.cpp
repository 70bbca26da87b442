// Feeds arbitrary bytes to the decoders of what the keep-alive service answers,
// the keep-alive attributes of the instance and the payload of a proc-variable
// change. Any crash or sanitizer report is a bug.
#include "fuzz_support.h"
#include "lifecycle/keepalive.h"
#include "runs/exec_env.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        ostrevo::fuzz::quietLog();
        return true;
    }();
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)ostrevo::parseKeepAliveResponse(text);
    for (const char* type : {"application/json", "text/plain"}) {
        ostrevo::StringReader body(text);
        (void)ostrevo::readPayload(body, type);
    }
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_discarded()) {
        ostrevo::keepAliveAttr attr;
        (void)ostrevo::decodeKeepAliveAttr(json, attr);
    }
    return 0;
}
