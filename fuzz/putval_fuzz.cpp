// Arbitrary bytes as a monitoring plugin's standard output, handed to Write in
// pieces of the sizes the pipe might give: only whole "PUTVAL " lines reach the
// queue, each with one line feed, none longer than the line limit.
#include "fuzz_support.h"
#include "monitoring/plugin.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace ostrevo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    if (size < 2) return 0;
    const bool debug = data[0] & 1;
    const size_t piece = std::max<size_t>(1, data[1]) * ((data[0] >> 1) + 1);
    std::string_view out(reinterpret_cast<const char*>(data) + 2, size - 2);

    auto plugin = monitoring::NewPlugin("fuzz", "/nonexistent/plugin.ps1", {},
                                        std::chrono::seconds(20), debug);
    // The daemon's side of the queue, so a long output never holds the writer up.
    std::vector<std::string> lines;
    std::thread reader([&] {
        while (auto line = plugin->output.receive()) lines.push_back(std::move(*line));
    });
    bool failed = false;
    for (size_t at = 0; at < out.size() && !failed; at += piece) {
        std::string_view chunk = out.substr(at, piece);
        auto [n, err] = plugin->Write(chunk);
        if (err) {
            failed = true;
        } else {
            ORV_FUZZ_CHECK(n == chunk.size());
        }
    }
    plugin->output.close();
    reader.join();

    for (const auto& line : lines) {
        ORV_FUZZ_CHECK(line.starts_with("PUTVAL "));
        ORV_FUZZ_CHECK(line.back() == '\n' && line.find('\n') == line.size() - 1);
        ORV_FUZZ_CHECK(line.size() <= monitoring::maxPluginLine);
        // Every queued line is one of the output's lines, its line end normalised.
        std::string_view body(line.data(), line.size() - 1);
        ORV_FUZZ_CHECK(out.find(body) != std::string_view::npos);
    }
    if (!failed) {
        size_t expected = 0;
        for (std::string_view rest = out; !rest.empty();) {
            size_t nl = rest.find('\n');
            if (nl == std::string_view::npos) break;
            if (rest.substr(0, 7) == "PUTVAL ") ++expected;
            rest.remove_prefix(nl + 1);
        }
        ORV_FUZZ_CHECK(lines.size() == expected);
    }
    return 0;
}
