// The watcher as the container collector: one-shot statistics of each running
// container, named after the container.
#include "docker/daemon.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/os.h"
#include "base/verbs.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace ostrevo::docker {

namespace {

using nlohmann::json;

// Reads a counter leniently: a missing key, a value that is not a number and a negative number all
// give 0, so one odd field never fails the whole document. A non-object o has no keys to find and
// gives 0 too.
uint64_t u64(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer()) {
        auto v = it->get<int64_t>();
        return v < 0 ? 0 : static_cast<uint64_t>(v);
    }
    // Casting a double outside the range of uint64_t is undefined, so values from 1.8e19 up
    // saturate to UINT64_MAX and the rest lose their fraction.
    double d = it->get<double>();
    return d <= 0 ? 0 : d >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(d);
}

// Returns a reference, not a copy: either into o, which must outlive its use, or to one shared
// empty object. The empty object lets decodeStats chain lookups through absent levels and still
// read zeros at the end.
const json& member(const json& o, const char* key) {
    static const json none = json::object();
    if (!o.is_object()) return none;
    auto it = o.find(key);
    return it != o.end() && it->is_object() ? *it : none;
}

// Decodes a list of per-device counters. Elements that are not objects are skipped, and an entry
// without a textual "op" keeps Op empty, which Collect later filters out.
std::vector<ContainerStats::BlkioEntry> blkio(const json& o, const char* key) {
    std::vector<ContainerStats::BlkioEntry> out;
    auto it = o.find(key);
    if (it == o.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
        if (!e.is_object()) continue;
        ContainerStats::BlkioEntry b;
        b.Major = static_cast<int64_t>(u64(e, "major"));
        b.Minor = static_cast<int64_t>(u64(e, "minor"));
        if (auto op = e.find("op"); op != e.end() && op->is_string()) b.Op = op->get<std::string>();
        b.Value = u64(e, "value");
        out.push_back(std::move(b));
    }
    return out;
}

// Adds to out instead of assigning, because decodeStats calls it once per interface: rx_bytes of
// 100 and 50 end as 150.
void readNet(const json& n, ContainerStats::Net& out) {
    out.RxBytes += u64(n, "rx_bytes");
    out.RxPackets += u64(n, "rx_packets");
    out.RxErrors += u64(n, "rx_errors");
    out.RxDropped += u64(n, "rx_dropped");
    out.TxBytes += u64(n, "tx_bytes");
    out.TxPackets += u64(n, "tx_packets");
    out.TxErrors += u64(n, "tx_errors");
    out.TxDropped += u64(n, "tx_dropped");
}

// Used for debug output: values stand in brackets with a space between them, and an empty list
// gives "[]".
std::string formatValues(const std::vector<double>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + shortestG(values[i]);
    return out + "]";
}

}  // namespace

// Fails only for text that is not JSON or whose top level is not an object; absent or mistyped
// parts inside read as zero or empty. The false passed to parse turns exceptions off, which is why
// a discarded value is checked for.
Result<ContainerStats> decodeStats(std::string_view body) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return {{}, Error("invalid JSON in the statistics document")};
    if (!j.is_object()) return {{}, Error("statistics document is not an object")};
    ContainerStats s;
    if (auto r = j.find("read"); r != j.end() && r->is_string()) s.Read = r->get<std::string>();
    // The single "network" object wins over "networks", so a reply carrying both is not counted
    // twice.
    if (auto n = j.find("network"); n != j.end() && n->is_object()) {
        readNet(*n, s.Network);
    } else if (auto ns = j.find("networks"); ns != j.end() && ns->is_object()) {
        // Engines that report per interface: the sum of them.
        for (const auto& [_, iface] : ns->items())
            if (iface.is_object()) readNet(iface, s.Network);
    }
    // These references point into j, or to the empty object of member(), so they must not be kept
    // beyond this function; the counters are copied out into s.
    const json& cpu = member(member(j, "cpu_stats"), "cpu_usage");
    s.TotalUsage = u64(cpu, "total_usage");
    s.UsageInUsermode = u64(cpu, "usage_in_usermode");
    s.UsageInKernelmode = u64(cpu, "usage_in_kernelmode");
    const json& mem = member(j, "memory_stats");
    s.MemUsage = u64(mem, "usage");
    const json& counters = member(mem, "stats");
    s.TotalRss = u64(counters, "total_rss");
    s.TotalPgfault = u64(counters, "total_pgfault");
    s.TotalPgmajfault = u64(counters, "total_pgmajfault");
    const json& io = member(j, "blkio_stats");
    s.IoServiceBytes = blkio(io, "io_service_bytes_recursive");
    s.IoServiced = blkio(io, "io_serviced_recursive");
    return {std::move(s), {}};
}

Time statsTime(const std::string& read) {
    std::tm tm{};
    int year, mon, day, hh, mm;
    double sec;
    char rest[16] = {0};
    if (read.size() < 20 ||
        std::sscanf(read.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%15s", &year, &mon, &day, &hh, &mm, &sec,
                    rest) < 6 ||
        // Beyond these the nanosecond clock would overflow.
        year < 1971 || year > 2200 || mon < 1 || mon > 12 || day < 1 || day > 31 || hh < 0 ||
        hh > 23 || mm < 0 || mm > 59 || !(sec >= 0 && sec < 61))
        return timeNow();
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = 0;
    time_t base = osTimeGm(&tm);
    // An offset such as +01:00 after the seconds.
    long offset = 0;
    if (rest[0] == '+' || rest[0] == '-') {
        int oh = 0, om = 0;
        if (std::sscanf(rest + 1, "%2d:%2d", &oh, &om) == 2) offset = (oh * 3600L + om * 60L);
        if (rest[0] == '+') offset = -offset;
    }
    auto t = Clock::from_time_t(base + offset) +
             std::chrono::duration_cast<Duration>(std::chrono::duration<double>(sec));
    return t;
}

// Set-ups can run while a collection reads the directory, so both accessors take rootMu.
void Daemon::SetRootDir(const std::string& dir) {
    std::lock_guard lock(rootMu);
    rootDir = dir;
}

// Returns a copy, so the caller can go on using it after the lock is released.
std::string Daemon::RootDir() const {
    std::lock_guard lock(rootMu);
    return rootDir;
}

void Daemon::buildDeviceNames() {
    const std::string root = RootDir();
    std::string path = root + "/proc/diskstats";
    std::ifstream in(path);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        log(fmt::format("read {}/proc/diskstats failed with: {}", root,
                        in ? "read error" : std::strerror(errno)));
        return;
    }
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        // 14 fields on older kernels; later ones add discard and flush counters (18, 20).
        if (f.size() != 14 && f.size() != 18 && f.size() != 20) continue;
        std::string name = f[2];
        for (auto& c : name)
            if (c == '/') c = '!';
        if (!osFileExists(root + "/sys/block/" + name)) continue;
        auto number = [](const std::string& s) -> int64_t {
            int64_t v = 0;
            for (char c : s) {
                if (c < '0' || c > '9') return 0;
                v = v * 10 + (c - '0');
                if (v > (int64_t(1) << 40)) return 0;
            }
            return v;
        };
        if (!deviceNames) deviceNames.emplace();
        (*deviceNames)[number(f[0]) * 65536 + number(f[1])] = name;
    }
}

// Builds the map on first use and keeps it afterwards. No value means that the map could not be
// built or that the device is not a whole disk listed in it.
std::optional<std::string> Daemon::diskName(int64_t major, int64_t minor) {
    if (!deviceNames) buildDeviceNames();
    if (!deviceNames) return std::nullopt;
    auto it = deviceNames->find(major * 65536 + minor);
    if (it == deviceNames->end()) return std::nullopt;
    return it->second;
}

std::vector<monitoring::Measurement> Daemon::Collect(int) {
    std::vector<monitoring::Measurement> out;
    if (enabled.load() != 1) return out;
    auto containers = engine->ListContainers(false, false, "");
    if (containers.err) {
        log(fmt::format("Error listing containers: {}", containers.err));
        return out;
    }
    for (const auto& c : containers.value) {
        if (c.Names.empty()) continue;  // nothing to name its samples after
        std::string name;
        for (char ch : c.Names.front())
            if (ch != '/') name += ch;
        debug(fmt::format("Reporting monitoring for container {}", name));

        std::string url = fmt::format("{}/{}/containers/{}/stats?stream=false", engine->URL(),
                                      statsAPIVersion, c.ID);
        auto res = engine->Get(url);
        if (res.err) {
            log(fmt::format("Error fetching stats for container {}: {}", c.ID, res.err));
            continue;
        }
        if (res.resp->StatusCode != 200) {
            log(fmt::format("Error fetching stats for {} ({}): {}", c.ID, url, res.resp->Status));
            continue;
        }
        auto st = decodeStats(res.resp->Body);
        if (st.err) {
            log(fmt::format("JSON decode error for: <<{}>>", logExcerpt(res.resp->Body)));
            log(fmt::format("Error fetching stats for container {}: {}", c.ID, st.err));
            continue;
        }
        const ContainerStats& s = st.value;
        Time ts = statsTime(s.Read);
        size_t first = out.size();
        auto emit = [&](std::string metric, std::vector<double> values) {
            out.push_back({name + metric, ts, std::move(values)});
        };
        constexpr uint64_t tick = 10000000;
        emit("-cpu/cpu-total", {double(s.TotalUsage / tick)});
        emit("-cpu/cpu-user", {double(s.UsageInUsermode / tick)});
        emit("-cpu/cpu-system", {double(s.UsageInKernelmode / tick)});
        emit("-memory/memory-usage", {double(s.MemUsage)});
        emit("-memory/memory-rss", {double(s.TotalRss)});
        emit("-memory/ps_pagefaults", {double(s.TotalPgfault), double(s.TotalPgmajfault)});
        const auto& n = s.Network;
        emit("-net/if_octets", {double(n.RxBytes), double(n.TxBytes)});
        emit("-net/if_packets", {double(n.RxPackets), double(n.TxPackets)});
        emit("-net/if_errors",
             {double(n.RxErrors + n.RxDropped), double(n.TxErrors + n.TxDropped)});
        auto remap = [&](const std::vector<ContainerStats::BlkioEntry>& entries) {
            std::map<std::string, readWrite> disks;
            for (const auto& e : entries) {
                if (e.Op != "Read" && e.Op != "Write") continue;
                auto disk = diskName(e.Major, e.Minor);
                if (!disk) continue;
                (e.Op == "Read" ? disks[*disk].Read : disks[*disk].Write) = e.Value;
            }
            return disks;
        };
        for (const auto& [disk, rw] : remap(s.IoServiceBytes))
            emit("-disk/disk_octets-" + disk, {double(rw.Read), double(rw.Write)});
        for (const auto& [disk, rw] : remap(s.IoServiced))
            emit("-disk/disk_ops-" + disk, {double(rw.Read), double(rw.Write)});
        if (Debug.load())
            for (size_t i = first; i < out.size(); ++i)
                debug(fmt::format("  {} {}", out[i].Metric, formatValues(out[i].Values)));
    }
    return out;
}

}  // namespace ostrevo::docker
