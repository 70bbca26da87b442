// Processor time per processor, raw counters in units of 10 ms.
#include "monitoring/collectors.h"
#include "monitoring/wmi.h"

#include "base/log.h"

#include <charconv>

namespace ostrevo::monitoring {

namespace {

const char* const processorQuery =
    "SELECT Name, TimeStamp_Sys100NS, PercentProcessorTime, PercentUserTime, "
    "PercentPrivilegedTime, PercentInterruptTime FROM Win32_PerfRawData_PerfOS_Processor";

Result<StatMap> processorRow(const WMIRow& row) {
    StatMap m;
    for (auto [key, prop] : {std::pair{"idle", "PercentProcessorTime"},
                             {"interrupt", "PercentInterruptTime"},
                             {"system", "PercentPrivilegedTime"},
                             {"user", "PercentUserTime"}}) {
        auto [v, err] = wmiUint(row, prop);
        if (err) return {{}, err};
        m[key] = static_cast<double>(v) / 100000;
    }
    m["system"] -= m["interrupt"];
    return {m, {}};
}

}  // namespace

StatMap clampStat(const StatMap& next, const StatMap& prev) {
    StatMap out;
    for (const auto& [k, v] : next) {
        auto it = prev.find(k);
        double before = it == prev.end() ? 0 : it->second;
        out[k] = v < before ? before : v;
    }
    return out;
}

Result<CpuStat> cpuStats(const std::optional<CpuStat>& prev) {
    auto [rows, err] = wmiQuery(processorQuery);
    if (err) return {{}, err};
    CpuStat stat;
    stat.CPUStats.resize(rows.empty() ? 0 : rows.size() - 1);
    for (const auto& row : rows) {
        auto [name, nerr] = wmiString(row, "Name");
        if (nerr) return {{}, nerr};
        auto [m, merr] = processorRow(row);
        if (merr) return {{}, merr};
        if (name == "_Total") {
            stat.CPUStatAll = prev ? clampStat(m, prev->CPUStatAll) : m;
            continue;
        }
        size_t n = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
        if (ec != std::errc() || end != name.data() + name.size() || name.empty())
            return {{}, errorf("strconv.Atoi: parsing \"{}\": invalid syntax", name)};
        // A processor without a slot (more numbered rows than the count gives) is
        // left out rather than written past the table.
        if (n >= stat.CPUStats.size()) continue;
        if (prev && n < prev->CPUStats.size()) m = clampStat(m, prev->CPUStats[n]);
        stat.CPUStats[n] = std::move(m);
    }
    return {stat, {}};
}

std::vector<Measurement> cpuUtilCollector::Collect(int features) {
    if (features < 2) {
        prevCpuStatTs.reset();
        return {};
    }
    auto [stat, err] = cpuStats(prevCpuStat);
    if (err) {
        logf("monitoring WMI query failed with: {}", err);
        return {};
    }
    Time now = timeNow();
    std::vector<Measurement> out;
    out.reserve(stat.CPUStats.size() * 4);
    for (size_t n = 0; n < stat.CPUStats.size(); ++n) {
        for (const char* key : {"idle", "system", "interrupt", "user"}) {
            auto it = stat.CPUStats[n].find(key);
            if (it == stat.CPUStats[n].end()) continue;  // a processor row that never came
            out.push_back({fmt::format("cpu-{}/cpu-{}", n, key), now, {it->second}});
        }
    }
    prevCpuStat = std::move(stat);
    prevCpuStatTs = now;
    return out;
}

std::vector<CollectorPtr> builtinCollectors() {
    return {std::make_shared<cpuUtilCollector>(), std::make_shared<memoryCollector>(),
            std::make_shared<dfCollector>(), std::make_shared<interfaceCollector>()};
}

}  // namespace ostrevo::monitoring
