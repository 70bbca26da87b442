/*
 * Checks the built-in collectors against WMI rows made up by the test, then checks the machine's
 * own row source against real data. The collectors reach WMI through the replaceable wmiQuery
 * function, which a fake swaps for the length of one test, so rows, query texts and failures are
 * in the test's hands. Measurements are turned into short strings and compared as whole lists,
 * which fixes their order as well as their values. The long test is one sequence: the CPU
 * collector remembers earlier values, so later steps depend on the steps before them.
 */
#include "monitoring/collectors.h"
#include "monitoring/wmi.h"

#include "base/verbs.h"
#include "support/log_capture.h"
#include "support/stepped_clock.h"
#include "support/testutil_os.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace ostrevo::monitoring {
namespace {

using testing::LogCapture;
using testing::SteppedClock;

// The counters are raw and the collector scales them. The expectations below come from a division
// by 100000, so an idle counter of 200000 is reported as 2. Interrupt time is taken off privileged
// time to give cpu-system: (3000000 - 1000000) / 100000 = 20.
WMIRow processor(const std::string& name, uint64_t idle, uint64_t user, uint64_t priv,
                 uint64_t intr) {
    return {{"Name", name},
            {"TimeStamp_Sys100NS", uint64_t(1)},
            {"PercentProcessorTime", idle},
            {"PercentUserTime", user},
            {"PercentPrivilegedTime", priv},
            {"PercentInterruptTime", intr}};
}

// Used space is not a property of the row; the collector derives it, so 100 free of 300 is
// reported as 200 used.
WMIRow disk(const std::string& id, uint64_t freeSpace, uint64_t size) {
    return {{"DeviceID", id}, {"FreeSpace", freeSpace}, {"Size", size}};
}

// The fixed packet and error counts differ between the two directions, so a collector that mixed
// up received and sent would fail the comparison.
WMIRow nic(const std::string& name, uint64_t rx, uint64_t tx) {
    return {{"Name", name},
            {"BytesReceivedPerSec", rx},
            {"BytesSentPerSec", tx},
            {"PacketsReceivedPerSec", uint64_t(3)},
            {"PacketsSentPerSec", uint64_t(4)},
            {"PacketsReceivedErrors", uint64_t(0)},
            {"PacketsOutboundErrors", uint64_t(1)}};
}

// Answers each class with the rows the test holds; records the queries.
struct FakeWMI {
    std::vector<WMIRow> processors, os, disks, nics;
    std::vector<std::string> queries;
    Error fail;
    // Saved by the member initializer, which runs before the constructor body replaces wmiQuery.
    // The destructor puts it back, so the next test finds the function as it was.
    std::function<Result<std::vector<WMIRow>>(const std::string&)> prev = wmiQuery;

    FakeWMI() {
        // The lambda holds this object's address, so the fake has to stay where it was built. It
        // reads the row vectors at the time of the query, which lets a test change them between
        // collections.
        wmiQuery = [this](const std::string& q) -> Result<std::vector<WMIRow>> {
            // Recorded before the failure check, so a query that is made to fail is counted too.
            queries.push_back(q);
            if (fail) return {{}, fail};
            if (q.find("Win32_PerfRawData_PerfOS_Processor") != std::string::npos)
                return {processors, {}};
            if (q.find("Win32_OperatingSystem") != std::string::npos) return {os, {}};
            if (q.find("Win32_LogicalDisk") != std::string::npos) return {disks, {}};
            // Any query that names none of the three classes above gets the network rows, so a
            // misspelled class would not show up here; the exact query text is compared in the
            // test instead.
            return {nics, {}};
        };
    }
    ~FakeWMI() { wmiQuery = prev; }
};

// "metric=v1:v2" per measurement, in order.
std::vector<std::string> render(const std::vector<Measurement>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) {
        std::string s = m.Metric + "=";
        // The separator goes before each value but the first, so {3, 4} becomes "3:4".
        for (size_t i = 0; i < m.Values.size(); ++i) s += (i ? ":" : "") + shortestG(m.Values[i]);
        out.push_back(s);
    }
    return out;
}

TEST(Collectors, EdgeCases) {
    LogCapture log;
    SteppedClock clock;
    FakeWMI wmi;
    const uint64_t GiB = 1024 * 1024 * 1024;
    // The "_Total" row comes first and must give no measurement of its own: cpuWant starts at
    // cpu-0. It also shifts the others, so processor "0" is at index 1.
    wmi.processors = {processor("_Total", 900000, 100000, 3000000, 1000000)};
    for (int n = 0; n < 4; ++n)
        wmi.processors.push_back(
            processor(std::to_string(n), 100000 * (n + 1), 200000, 3000000, 1000000));
    // These two properties are in KiB, hence the division by 1024. The collector reports bytes: 4
    // GiB free of 8 GiB gives 4294967296 for both free and used.
    wmi.os = {{{"FreePhysicalMemory", 4 * GiB / 1024}, {"TotalVisibleMemorySize", 8 * GiB / 1024}}};
    // Only plain drive letters are expected back. The mounted folder and the network share give
    // nothing, while the full disk D: still reports a free value of 0.
    wmi.disks = {disk("C:", 100, 300), disk("C:\\mnt\\data", 1, 2), disk("\\\\server\\share", 1, 2),
                 disk("D:", 0, 50)};
    wmi.nics = {nic("Intel[R] PRO/1000 MT", 20000, 30000), nic("eth0", 11000, 10001)};

    std::vector<std::string> cpuWant;
    for (int n = 0; n < 4; ++n) {
        cpuWant.push_back(fmt::format("cpu-{}/cpu-idle={}", n, n + 1));
        cpuWant.push_back(fmt::format("cpu-{}/cpu-system=20", n));
        cpuWant.push_back(fmt::format("cpu-{}/cpu-interrupt=10", n));
        cpuWant.push_back(fmt::format("cpu-{}/cpu-user=2", n));
    }
    std::vector<std::string> memWant = {"memory/memory-free=4.294967296e+09",
                                        "memory/memory-used=4.294967296e+09"};
    std::vector<std::string> dfWant = {"df-C/df_complex-free=100", "df-C/df_complex-used=200",
                                       "df-D/df_complex-free=0", "df-D/df_complex-used=50"};
    std::vector<std::string> ifWant = {
        "interface-Intel_R_PRO_1000_MT/if_octets=20000:30000",
        "interface-Intel_R_PRO_1000_MT/if_packets=3:4",
        "interface-Intel_R_PRO_1000_MT/if_errors=0:1",
        "interface-eth0/if_octets=11000:10001",
        "interface-eth0/if_packets=3:4",
        "interface-eth0/if_errors=0:1",
    };

    // The same four collectors serve the whole test, in the order cpu, memory, df, interface. The
    // indexes used further down rely on that order.
    auto collectors = builtinCollectors();
    ASSERT_EQ(collectors.size(), 4u);
    struct Case {
        int level;
        std::vector<std::string> want[4];  // cpu, memory, df, interface
    } cases[] = {
        {0, {{}, {}, {}, {}}},
        {1, {{}, {}, {}, {}}},
        {2, {cpuWant, {}, {}, {}}},
        {3, {cpuWant, memWant, dfWant, ifWant}},
    };
    // Levels 2 and 3 read the same CPU counters, so the second reading repeats the first and
    // leaves known previous values for the step on falling counters.
    for (const auto& c : cases) {
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(render(collectors[i]->Collect(c.level)), c.want[i])
                << "level " << c.level << " collector " << i;
    }

    // The memory collector queries from level 1 on; the others only when they report.
    size_t osQueries = 0;
    // The comparison adds 1 for each match. Levels 1, 2 and 3 query once each, which makes 3,
    // though only level 3 reports anything.
    for (const auto& q : wmi.queries)
        osQueries += q.find("Win32_OperatingSystem") != std::string::npos;
    EXPECT_EQ(osQueries, 3u);
    // The interface collector ran last at level 3, so its query is the last one recorded.
    EXPECT_EQ(wmi.queries.back(),
              "SELECT Name, BytesReceivedPerSec, BytesSentPerSec, PacketsReceivedPerSec, "
              "PacketsSentPerSec, PacketsReceivedErrors, PacketsOutboundErrors FROM "
              "Win32_PerfRawData_Tcpip_NetworkInterface WHERE BytesReceivedPerSec > 10000 AND "
              "BytesSentPerSec > 10000");

    // Counters that go down are reported with the previous value.
    wmi.processors[1] = processor("0", 50000, 100000, 4000000, 500000);
    // Each value is held on its own. Idle falls from 1 to 0.5, interrupt from 10 to 5 and user
    // from 2 to 1, so these three stay as they were while system still rises.
    auto again = render(collectors[0]->Collect(2));
    // Four processors with four values each.
    ASSERT_EQ(again.size(), 16u);
    EXPECT_EQ(again[0], "cpu-0/cpu-idle=1");
    EXPECT_EQ(again[1], "cpu-0/cpu-system=35");  // 40 - 5, above the previous 20
    EXPECT_EQ(again[2], "cpu-0/cpu-interrupt=10");
    EXPECT_EQ(again[3], "cpu-0/cpu-user=2");

    // All measurements of one collection carry the time read after the query.
    clock.advance(std::chrono::seconds(5));
    // The clock moves only when told to, so the times can be compared for equality.
    auto ms = collectors[3]->Collect(3);
    ASSERT_FALSE(ms.empty());
    for (const auto& m : ms) EXPECT_EQ(m.Ts, clock.now());

    // A processor name that is no number fails the whole collection.
    wmi.processors.push_back(processor("x1", 1, 1, 1, 1));
    EXPECT_TRUE(collectors[0]->Collect(3).empty());
    EXPECT_TRUE(log.has("monitoring WMI query failed with: "));

    // More numbered rows than slots: the extra one is left out, nothing breaks.
    wmi.processors.pop_back();
    // The numbered rows are now five where there were four, and the result still has 4 * 4 = 16
    // measurements.
    wmi.processors.push_back(processor("7", 1, 1, 1, 1));
    EXPECT_EQ(collectors[0]->Collect(3).size(), 16u);

    // A query that succeeds but brings no row counts as a failure for the memory collector, which
    // needs that row.
    wmi.os.clear();
    EXPECT_TRUE(collectors[1]->Collect(3).empty());
    EXPECT_TRUE(log.has("memory stats query failed with: "));

    // From here on every query fails, and the error text must reach the log behind each
    // collector's own prefix.
    wmi.fail = Error("0x80041010");
    EXPECT_TRUE(collectors[2]->Collect(3).empty());
    EXPECT_TRUE(collectors[3]->Collect(3).empty());
    EXPECT_TRUE(log.has("df stats query failed with: 0x80041010"));
    EXPECT_TRUE(log.has("interfaces stats query failed with: 0x80041010"));
}

// A run of characters other than ASCII letters and digits becomes a single underscore, so ") #" in
// the third name gives one. An underscore at either end stays, and the two bytes of an accented
// letter also make one.
TEST(Collectors, InterfaceNameCleaner) {
    struct {
        std::string in, want;
    } cases[] = {{"Intel[R] PRO/1000 MT", "Intel_R_PRO_1000_MT"},
                 {"eth0", "eth0"},
                 {"vEthernet (Default Switch) #2", "vEthernet_Default_Switch_2"},
                 {"été", "_t_"}};
    for (const auto& c : cases) EXPECT_EQ(cleanInterfaceName(c.in), c.want) << c.in;
}

// The row source of this machine gives real, plausible figures in WMI's units.
TEST(Collectors, ThisMachinesRows) {
    // Calls osWMIQuery directly, past the replaceable wmiQuery, so real rows are read. The checks
    // can only be about shape and plausibility, since the figures differ from machine to machine.
    auto [cpu, cerr] = osWMIQuery(
        "SELECT Name, TimeStamp_Sys100NS, PercentProcessorTime, PercentUserTime, "
        "PercentPrivilegedTime, PercentInterruptTime FROM Win32_PerfRawData_PerfOS_Processor");
    ASSERT_FALSE(cerr) << cerr.message();
    // Wine's WMI knows the performance classes but has no rows in them.
    if (!(cpu.empty() && testing::underWine())) {
        // The total and at least one processor.
        ASSERT_GE(cpu.size(), 2u);
        EXPECT_EQ(std::get<std::string>(cpu[0].at("Name")), "_Total");
        EXPECT_GT(std::get<uint64_t>(cpu[0].at("PercentProcessorTime")), 0u);
    }

    auto [os, oerr] =
        osWMIQuery("SELECT FreePhysicalMemory, TotalVisibleMemorySize FROM Win32_OperatingSystem");
    ASSERT_FALSE(oerr) << oerr.message();
    ASSERT_EQ(os.size(), 1u);
    EXPECT_GT(std::get<uint64_t>(os[0].at("TotalVisibleMemorySize")),
              std::get<uint64_t>(os[0].at("FreePhysicalMemory")));

    auto [disks, derr] = osWMIQuery(
        "SELECT DeviceID, FreeSpace, Size FROM Win32_LogicalDisk WHERE FreeSpace IS NOT NULL AND "
        "Size IS NOT NULL");
    ASSERT_FALSE(derr) << derr.message();
    ASSERT_FALSE(disks.empty());
    EXPECT_EQ(std::get<std::string>(disks[0].at("DeviceID")), "C:");

    // Only what passes the condition comes back, and only the selected properties.
    auto [nics, nerr] = osWMIQuery(
        "SELECT Name, BytesReceivedPerSec FROM Win32_PerfRawData_Tcpip_NetworkInterface WHERE "
        "BytesReceivedPerSec > 10000");
    ASSERT_FALSE(nerr) << nerr.message();
    // A quiet machine may have no interface above the limit; the loop then checks nothing and the
    // test still passes.
    for (const auto& r : nics) {
        EXPECT_EQ(r.size(), 2u);
        EXPECT_GT(std::get<uint64_t>(r.at("BytesReceivedPerSec")), 10000u);
    }
    auto nothing = osWMIQuery("SELECT Name FROM Win32_Nothing");
    if (testing::underWine())
        EXPECT_TRUE(nothing.err || nothing.value.empty());  // Wine: no error, no rows
    else
        EXPECT_TRUE(nothing.err);
}

}  // namespace
}  // namespace ostrevo::monitoring
