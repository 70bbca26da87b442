// Arbitrary bytes as the persisted state file: decoding never crashes, and what
// it accepts encodes to a form that decodes to the same record.
#include "agent/state.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ostrevo::fuzz::quietLog();
    std::string text(reinterpret_cast<const char*>(data), size);
    auto [state, err] = ostrevo::decodeState(text);
    if (err) return 0;
    std::string encoded = ostrevo::encodeState(state);
    ORV_FUZZ_CHECK(!encoded.empty() && encoded.back() == '\n');
    ORV_FUZZ_CHECK(encoded.find('\n') == encoded.size() - 1);
    auto [again, err2] = ostrevo::decodeState(encoded);
    ORV_FUZZ_CHECK(!err2);
    ORV_FUZZ_CHECK(again == state);
    ORV_FUZZ_CHECK(ostrevo::encodeState(again) == encoded);
    return 0;
}
