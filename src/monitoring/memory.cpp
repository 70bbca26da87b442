// Physical memory: free and used bytes.
#include "monitoring/collectors.h"
#include "monitoring/wmi.h"

#include "base/log.h"

namespace ostrevo::monitoring {

// Both columns are in kilobytes and are scaled by 1024. With 2048 free of 8192 in total, free is
// 2097152 bytes and used is 6291456.
Result<StatMap> memoryStats() {
    auto [rows, err] =
        wmiQuery("SELECT FreePhysicalMemory, TotalVisibleMemorySize FROM Win32_OperatingSystem");
    if (err) return {{}, err};
    // Checked before rows[0] is read, as a query can succeed with no rows.
    if (rows.empty()) return {{}, Error("no Win32_OperatingSystem row")};
    auto [freeKB, ferr] = wmiUint(rows[0], "FreePhysicalMemory");
    if (ferr) return {{}, ferr};
    auto [totalKB, terr] = wmiUint(rows[0], "TotalVisibleMemorySize");
    if (terr) return {{}, terr};
    double freeBytes = static_cast<double>(freeKB) * 1024;
    return {{{"free", freeBytes}, {"used", static_cast<double>(totalKB) * 1024 - freeBytes}}, {}};
}

std::vector<Measurement> memoryCollector::Collect(int features) {
    // Unlike the disk and interface collectors, which need level 3, this one queries from level 1
    // on.
    if (features < 1) return {};
    // Not a structured binding: clang before 16 cannot capture one in a lambda.
    auto result = memoryStats();
    const auto& stats = result.value;
    const auto& err = result.err;
    if (err) {
        logf("memory stats query failed with: {}", err);
        return {};
    }
    Time now = timeNow();
    std::vector<Measurement> out;
    // A key absent from the map yields no sample, where at() would throw and end the cycle.
    auto emit = [&](const std::string& key, const std::string& metric) {
        if (auto it = stats.find(key); it != stats.end())
            out.push_back({metric, now, {it->second}});
    };
    // Free and used are sent from level 3 up only.
    if (features >= 3) {
        emit("free", "memory/memory-free");
        emit("used", "memory/memory-used");
    }
    emit("total", "memory/memory-total");
    emit("available", "memory/memory-available");
    emit("percent", "memory/percent-mem");
    return out;
}

}  // namespace ostrevo::monitoring
