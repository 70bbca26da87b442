// Feeds arbitrary bytes to the decoders of the container engine's replies and to
// the event-stream reader, split into chunks where the input says. Any crash or
// sanitizer report is a bug.
#include "docker/daemon.h"
#include "docker/engine.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        ostrevo::fuzz::quietLog();
        return true;
    }();
    (void)quiet;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    using namespace ostrevo::docker;
    (void)decodeInfo(in);
    (void)decodeImages(in);
    (void)decodeContainers(in);
    (void)decodeContainer(in);
    auto st = decodeStats(in);
    if (!st.err) (void)statsTime(st.value.Read);
    // The stream: the first byte picks the chunk size, so lines break anywhere.
    size_t step = size > 0 ? 1 + data[0] % 64 : 1;
    size_t events = 0;
    EventLineReader reader(
        [&](const Event& e) { events += e.Status.size() + e.ID.size() + e.Attributes.size(); });
    for (size_t i = 0; i < in.size(); i += step) reader.feed(in.substr(i, step));
    reader.feed("\n");
    return events == SIZE_MAX ? 1 : 0;
}
