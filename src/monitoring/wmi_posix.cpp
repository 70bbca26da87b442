// The WMI row source on Linux: the four classes the collectors read, built
// from /proc and statvfs in the units WMI uses, so the figures are real.
#include "monitoring/wmi.h"

#include "base/misc.h"

#include <re2/re2.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

namespace ostrevo::monitoring {

namespace {

// Streams to the end instead of asking for the size first, since /proc files report a length of 0.
Result<std::string> readProcFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {"", errorf("open {}: cannot read", path)};
    std::ostringstream s;
    s << in.rdbuf();
    return {s.str(), {}};
}

// 100 ns units, as the raw performance counters count.
uint64_t ticksTo100ns(uint64_t ticks) {
    static const long hz = [] {
        long v = ::sysconf(_SC_CLK_TCK);
        return v > 0 ? v : 100;
    }();
    // The division comes first: at 100 ticks a second the factor is 100000, so 250 ticks (2.5 s)
    // become 25000000 units. A rate that does not divide 10000000 evenly would lose its remainder
    // here.
    return ticks * (10000000 / uint64_t(hz));
}

// One timestamp, taken after the file is read, goes into every row, so two queries give the same
// interval for each processor.
Result<std::vector<WMIRow>> processorRows() {
    auto [text, err] = readProcFile("/proc/stat");
    if (err) return {{}, err};
    // 100 ns since 1601, the Windows epoch.
    uint64_t stamp =
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(timeNow().time_since_epoch())
                     .count() /
                 100) +
        116444736000000000ULL;
    std::vector<WMIRow> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Keeps the total line "cpu" and the per-processor lines "cpu0", "cpu1" and so on; the
        // rest of the file has other prefixes.
        if (line.rfind("cpu", 0) != 0) continue;
        std::istringstream f(line);
        std::string label;
        uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
        f >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
        // A line that merely ends early is kept, with its missing fields at 0; one with text where
        // a number belongs is skipped.
        if (!f && !f.eof()) continue;
        // The summary line gets the instance name Windows uses for the total; "cpu3" becomes "3".
        std::string name = label == "cpu" ? "_Total" : label.substr(3);
        rows.push_back({{"Name", name},
                        {"TimeStamp_Sys100NS", stamp},
                        // The processor-time counter counts idle time, as Windows' does.
                        {"PercentProcessorTime", ticksTo100ns(idle + iowait)},
                        {"PercentUserTime", ticksTo100ns(user + nice)},
                        {"PercentPrivilegedTime", ticksTo100ns(system + irq + softirq)},
                        {"PercentInterruptTime", ticksTo100ns(irq + softirq)}});
    }
    return {rows, {}};
}

// The newline put before the text lets the first line match too, and ties the key to a line start
// so it cannot match inside a longer name. A missing key gives 0, which callers cannot tell from a
// real 0.
uint64_t meminfoKB(const std::string& text, const std::string& key) {
    std::string needle = "\n" + key + ":";
    size_t at = ("\n" + text).find(needle);
    if (at == std::string::npos) return 0;
    // The search ran on text shifted by one, so the match position is where the key starts in the
    // unshifted text. For MemTotal on the first line that is 0, and 0 + 8 + 1 points just past the
    // colon; strtoull skips the blanks and stops before "kB".
    return std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 10);
}

Result<std::vector<WMIRow>> operatingSystemRows() {
    auto [text, err] = readProcFile("/proc/meminfo");
    if (err) return {{}, err};
    // What Windows calls free is what can be handed out without swapping.
    uint64_t avail = meminfoKB(text, "MemAvailable");
    // Kernels that do not report MemAvailable fall back to the smaller MemFree figure.
    if (avail == 0) avail = meminfoKB(text, "MemFree");
    return {
        {{{"FreePhysicalMemory", avail}, {"TotalVisibleMemorySize", meminfoKB(text, "MemTotal")}}},
        {}};
}

// Mount table fields use octal escapes for blanks and the like.
std::string unescapeMount(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash counts as an escape only with three octal digits after it: "my\040disk"
        // gives 4 * 8 + 0 = 32, a blank. Anything else is copied unchanged, backslash included.
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = s[i + k];
                if (c < '0' || c > '7') ok = false;
                v = v * 8 + (c - '0');
            }
            if (ok) {
                out += char(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// FreeSpace uses f_bavail, the blocks open to ordinary users, so space reserved for root does not
// count as free. Both block counts are widened to 64 bits before multiplying, and f_frsize is the
// unit statvfs counts them in.
Result<std::vector<WMIRow>> logicalDiskRows() {
    auto [text, err] = readProcFile("/proc/self/mounts");
    if (err) return {{}, err};
    std::vector<WMIRow> rows;
    std::set<std::string> seen;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string dev, mnt, type;
        f >> dev >> mnt >> type;
        mnt = unescapeMount(mnt);
        // Real file systems only: the root and those on a device.
        if (mnt != "/" && dev.rfind("/dev/", 0) != 0) continue;
        // The same device listed twice at one mount point gives one row, while a device mounted at
        // two places gives two.
        if (!seen.insert(dev + " " + mnt).second) continue;
        struct statvfs st {};
        // A mount that cannot be queried, or has no blocks, is left out instead of failing the
        // whole query.
        if (::statvfs(mnt.c_str(), &st) != 0 || st.f_blocks == 0) continue;
        // The root file system is the system drive; other mount points keep
        // their paths, as mounted folders do on Windows.
        rows.push_back({{"DeviceID", mnt == "/" ? std::string("C:") : mnt},
                        {"FreeSpace", uint64_t(st.f_bavail) * st.f_frsize},
                        {"Size", uint64_t(st.f_blocks) * st.f_frsize}});
    }
    return {rows, {}};
}

Result<std::vector<WMIRow>> networkInterfaceRows() {
    auto [text, err] = readProcFile("/proc/net/dev");
    if (err) return {{}, err};
    std::vector<WMIRow> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(':');
        // The two heading lines of the table contain no colon and drop out here.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Interface names are padded on the left to line up, so the leading blanks must go.
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream f(line.substr(colon + 1));
        // Eight receive counters come first, then eight transmit counters. Each half starts with
        // bytes, packets and errors, hence the indexes 0 to 2 and 8 to 10 below.
        uint64_t v[16] = {};
        for (auto& x : v) f >> x;
        if (!f && !f.eof()) continue;
        // The class's counters are 32 bits wide and wrap.
        auto c32 = [](uint64_t x) { return uint64_t(uint32_t(x)); };
        // The cut to 32 bits keeps the remainder: 4294967301 bytes are reported as 5, so a reader
        // must allow for a counter that falls between two samples.
        rows.push_back({{"Name", name},
                        {"BytesReceivedPerSec", c32(v[0])},
                        {"BytesSentPerSec", c32(v[8])},
                        {"PacketsReceivedPerSec", c32(v[1])},
                        {"PacketsSentPerSec", c32(v[9])},
                        {"PacketsReceivedErrors", c32(v[2])},
                        {"PacketsOutboundErrors", c32(v[10])}});
    }
    return {rows, {}};
}

// The small part of WQL the collectors use: SELECT list FROM class, and a
// WHERE of "prop IS NOT NULL" and "prop > number" joined by AND.
struct Query {
    std::vector<std::string> props;
    std::string cls;
    std::string where;
};

// Keywords match in either case, but the class and property names are kept as written and later
// compared exactly. Without a WHERE part, where stays empty, which matches reads as no condition.
Result<Query> parseQuery(const std::string& text) {
    static const RE2 re("(?i)^\\s*SELECT\\s+(.+?)\\s+FROM\\s+(\\w+)(?:\\s+WHERE\\s+(.+?))?\\s*$");
    Query q;
    std::string list;
    if (!RE2::FullMatch(text, re, &list, &q.cls, &q.where))
        return {{}, errorf("unsupported query: {}", text)};
    std::istringstream f(list);
    std::string p;
    while (std::getline(f, p, ',')) {
        p.erase(0, p.find_first_not_of(' '));
        p.erase(p.find_last_not_of(' ') + 1);
        q.props.push_back(p);
    }
    return {q, {}};
}

// Conditions are tested from left to right and the first false one decides, so an unsupported
// condition after it goes unreported for that row.
Result<bool> matches(const WMIRow& row, const std::string& where) {
    if (where.empty()) return {true, {}};
    static const RE2 notNull("(?i)^\\s*(\\w+)\\s+IS\\s+NOT\\s+NULL\\s*$");
    static const RE2 greater("^\\s*(\\w+)\\s*>\\s*(\\d+)\\s*$");
    static const RE2 andSep("(?i)\\s+AND\\s+");
    std::string conds = where;
    // Turning each AND into a newline lets getline split the conditions: "a IS NOT NULL AND b > 5"
    // becomes two lines.
    RE2::GlobalReplace(&conds, andSep, "\n");
    std::istringstream f(conds);
    std::string c;
    while (std::getline(f, c)) {
        std::string prop;
        uint64_t limit = 0;
        if (RE2::FullMatch(c, notNull, &prop)) {
            auto it = row.find(prop);
            if (it == row.end() || std::holds_alternative<std::monostate>(it->second))
                return {false, {}};
        } else if (RE2::FullMatch(c, greater, &prop, &limit)) {
            auto it = row.find(prop);
            // A property that is absent, NULL or text fails the comparison without an error. The
            // limit itself is excluded, so a value of 5 does not pass "> 5".
            if (it == row.end() || !std::holds_alternative<uint64_t>(it->second) ||
                std::get<uint64_t>(it->second) <= limit)
                return {false, {}};
        } else {
            // A number too large for 64 bits also lands here, because RE2 reports no match when it
            // cannot convert the digits.
            return {false, errorf("unsupported condition: {}", c)};
        }
    }
    return {true, {}};
}

}  // namespace

// Builds all rows of the class, filters them, then cuts each down to the selected properties. The
// filter sees the full row, so WHERE may name a property that SELECT leaves out.
Result<std::vector<WMIRow>> osWMIQuery(const std::string& text) {
    auto [q, err] = parseQuery(text);
    if (err) return {{}, err};
    Result<std::vector<WMIRow>> all;
    if (q.cls == "Win32_PerfRawData_PerfOS_Processor")
        all = processorRows();
    else if (q.cls == "Win32_OperatingSystem")
        all = operatingSystemRows();
    else if (q.cls == "Win32_LogicalDisk")
        all = logicalDiskRows();
    else if (q.cls == "Win32_PerfRawData_Tcpip_NetworkInterface")
        all = networkInterfaceRows();
    else
        return {{}, errorf("unknown class {}", q.cls)};
    if (all.err) return all;
    std::vector<WMIRow> out;
    for (auto& row : all.value) {
        auto [ok, merr] = matches(row, q.where);
        if (merr) return {{}, merr};
        if (!ok) continue;
        WMIRow selected;
        for (const auto& p : q.props) {
            // A selected name the class does not have is stored as NULL, so the query succeeds and
            // the error comes from wmiString or wmiUint when the property is read.
            auto it = row.find(p);
            selected[p] = it == row.end() ? WMIValue{} : it->second;
        }
        out.push_back(std::move(selected));
    }
    return {out, {}};
}

}  // namespace ostrevo::monitoring
