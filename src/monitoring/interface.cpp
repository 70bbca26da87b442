// Traffic per network interface: raw cumulative counters.
#include "monitoring/collectors.h"
#include "monitoring/wmi.h"

#include "base/log.h"

#include <re2/re2.h>

namespace ostrevo::monitoring {

namespace {

// The + folds a whole run into one match, so "Intel(R) Ethernet #2" becomes "Intel_R_Ethernet_2".
const RE2& interfaceNameCleaner() {
    static const RE2 re("[^0-9A-Za-z]+");
    return re;
}

}  // namespace

// The result has no space or slash, either of which would split the PUTVAL line or its metric path
// in the wrong place.
std::string cleanInterfaceName(const std::string& name) {
    std::string out = name;
    RE2::GlobalReplace(&out, interfaceNameCleaner(), "_");
    return out;
}

// The filter needs both byte counters above 10000, so an interface that has carried traffic in
// only one direction yields no row.
Result<std::vector<InterfaceIfStat>> interfaceStats() {
    auto [rows, err] = wmiQuery(
        "SELECT Name, BytesReceivedPerSec, BytesSentPerSec, PacketsReceivedPerSec, "
        "PacketsSentPerSec, PacketsReceivedErrors, PacketsOutboundErrors "
        "FROM Win32_PerfRawData_Tcpip_NetworkInterface "
        "WHERE BytesReceivedPerSec > 10000 AND BytesSentPerSec > 10000");
    if (err) return {{}, err};
    std::vector<InterfaceIfStat> out;
    for (const auto& row : rows) {
        auto [name, nerr] = wmiString(row, "Name");
        if (nerr) return {{}, nerr};
        InterfaceIfStat s{cleanInterfaceName(name), {}};
        // Each tuple holds the stat key, then the receive column, then the send column. That order
        // is kept in the stored pair and in the sample's values.
        for (auto [key, rx, tx] : {std::tuple{"octets", "BytesReceivedPerSec", "BytesSentPerSec"},
                                   {"packets", "PacketsReceivedPerSec", "PacketsSentPerSec"},
                                   {"errors", "PacketsReceivedErrors", "PacketsOutboundErrors"}}) {
            auto [r, rerr] = wmiUint(row, rx);
            if (rerr) return {{}, rerr};
            auto [t, terr] = wmiUint(row, tx);
            if (terr) return {{}, terr};
            s.Stats[key] = {static_cast<double>(r), static_cast<double>(t)};
        }
        out.push_back(std::move(s));
    }
    return {out, {}};
}

std::vector<Measurement> interfaceCollector::Collect(int features) {
    if (features < 3) return {};
    auto [ifaces, err] = interfaceStats();
    if (err) {
        logf("interfaces stats query failed with: {}", err);
        return {};
    }
    Time now = timeNow();
    std::vector<Measurement> out;
    for (const auto& i : ifaces) {
        // The keys repeat those set in interfaceStats, because at() throws on an unknown one. Each
        // sample carries two values, which putvalLine joins as ":rx:tx".
        for (const char* key : {"octets", "packets", "errors"}) {
            auto [rx, tx] = i.Stats.at(key);
            out.push_back({fmt::format("interface-{}/if_{}", i.Name, key), now, {rx, tx}});
        }
    }
    return out;
}

}  // namespace ostrevo::monitoring
