/*
 * Checks how the daemon turns an engine's container statistics into measurements. Collecting
 * starts a daemon on a FakeEngine and a made-up host root; a test plants a container list and
 * statistics replies, then calls Collect(0), which lists the containers and fetches one document
 * for each named one. Disk counters carry only device numbers, so their metric names also depend
 * on proc/diskstats and sys/block under that root. The name lookup and the timestamp parsing are
 * tested directly as well, without a running daemon.
 */
#include "docker/daemon.h"
#include "docker/fakes.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <thread>

namespace ostrevo::docker {
namespace {

using testing::FakeEngine;
using testing::FakeTags;
using testing::LogCapture;
using testing::TempDir;

// A statistics document as the classic engine sends it.
const char* classicStats = R"({
  "read":"2026-12-20T10:00:01.5Z",
  "network":{"rx_bytes":100,"rx_packets":10,"rx_errors":2,"rx_dropped":3,
             "tx_bytes":200,"tx_packets":20,"tx_errors":1,"tx_dropped":1},
  "cpu_stats":{"cpu_usage":{"total_usage":1234567890,"usage_in_usermode":29999999,
                            "usage_in_kernelmode":10000000}},
  "memory_stats":{"usage":4096,"stats":{"total_rss":2048,"total_pgfault":7,"total_pgmajfault":1}},
  "blkio_stats":{
    "io_service_bytes_recursive":[
      {"major":8,"minor":0,"op":"Read","value":500},{"major":8,"minor":0,"op":"Write","value":600},
      {"major":8,"minor":0,"op":"Total","value":1100},{"major":8,"minor":1,"op":"Read","value":9},
      {"major":104,"minor":0,"op":"Write","value":70}],
    "io_serviced_recursive":[
      {"major":8,"minor":0,"op":"Read","value":5},{"major":8,"minor":0,"op":"Read","value":6},
      {"major":8,"minor":0,"op":"Sync","value":11}]}})";

// As the podman engine sends it: per-interface networks, no memory counters, null lists.
const char* podmanStats = R"({"read":"2026-12-20T15:09:33.659426633Z",
  "blkio_stats":{"io_service_bytes_recursive":[],"io_serviced_recursive":null},
  "cpu_stats":{"cpu_usage":{"total_usage":44323100,"usage_in_kernelmode":19633543,"usage_in_usermode":24689557}},
  "memory_stats":{"usage":335872,"limit":25273036800},
  "networks":{"eth0":{"rx_bytes":1,"rx_packets":2,"rx_errors":0,"rx_dropped":0,"tx_bytes":3,"tx_packets":4,"tx_errors":0,"tx_dropped":5},
              "eth1":{"rx_bytes":10,"tx_bytes":30}}})";

// A host root with diskstats lines of the given field counts and block entries.
void writeHost(const TempDir& dir, const std::string& diskstats,
               const std::vector<std::string>& blocks) {
    // Existing directories are no error here, so a test can create the root first and fill it
    // later.
    std::filesystem::create_directories(dir.file("proc"));
    std::filesystem::create_directories(dir.file("sys/block"));
    testing::writeFile(dir.file("proc/diskstats"), diskstats);
    for (const auto& b : blocks) std::filesystem::create_directories(dir.file("sys/block/" + b));
}

// Each line has 14 fields: major, minor, name and 11 counters. Together they give a whole disk, a
// partition, and a name with a slash, which appears in sys/block with "!" in its place.
const std::string line14 =
    "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
    "   8       1 sda1 1 2 3 4 5 6 7 8 9 10 11\n"
    " 104       0 cciss/c0d0 1 2 3 4 5 6 7 8 9 10 11\n";

// A running daemon with its engine and host root. The destructor body stops the daemon before any
// member goes, so its thread no longer runs when the root, the engine and the sleep override are
// destroyed.
struct Collecting {
    // Shortens each of the daemon's waits to 5 ms. It still sleeps, so a waiting loop does not
    // spin.
    testing::ScopedOverride<std::function<void(Duration)>> pause{
        timeSleep, [](Duration) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }};
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<Daemon> d =
        std::make_shared<Daemon>("unix:///x", engine, std::make_shared<FakeTags>());
    TempDir root;
    Collecting() {
        // The host files and the settings are in place before Start(), so the daemon's thread
        // never sees a half-prepared root.
        writeHost(root, line14, {"sda", "cciss!c0d0"});
        d->SetRootDir(root.path());
        d->SetFeatures(2);
        d->Start();
    }
    ~Collecting() { d->StopAndWait(); }
};

std::vector<std::string> metrics(const std::vector<monitoring::Measurement>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.Metric);
    return out;
}

TEST(DockerCollect, SamplesOfOneContainer) {
    Collecting c;
    // Two names are given, and the metrics below use the first one without its slash: "/db"
    // becomes "db".
    c.engine->set(&FakeEngine::containers, R"([{"Id":"c1","Names":["/db","/alias"]}])");
    c.engine->setStats("c1", {200, classicStats});
    auto ms = c.d->Collect(0);
    // The disk metrics come out sorted by device name, not in document order: cciss!c0d0 precedes
    // sda although sda is listed first.
    EXPECT_EQ(metrics(ms), (std::vector<std::string>{
                               "db-cpu/cpu-total", "db-cpu/cpu-user", "db-cpu/cpu-system",
                               "db-memory/memory-usage", "db-memory/memory-rss",
                               "db-memory/ps_pagefaults", "db-net/if_octets", "db-net/if_packets",
                               "db-net/if_errors", "db-disk/disk_octets-cciss!c0d0",
                               "db-disk/disk_octets-sda", "db-disk/disk_ops-sda"}));
    ASSERT_EQ(ms.size(), 12u);
    // CPU times arrive in nanoseconds and are reported in hundredths of a second, rounded down:
    // 1234567890 / 10000000 gives 123, and 29999999 gives 2.
    EXPECT_EQ(ms[0].Values, std::vector<double>{123});
    EXPECT_EQ(ms[1].Values, std::vector<double>{2});
    EXPECT_EQ(ms[2].Values, std::vector<double>{1});
    EXPECT_EQ(ms[3].Values, std::vector<double>{4096});
    EXPECT_EQ(ms[4].Values, std::vector<double>{2048});
    EXPECT_EQ(ms[5].Values, (std::vector<double>{7, 1}));
    EXPECT_EQ(ms[6].Values, (std::vector<double>{100, 200}));
    EXPECT_EQ(ms[7].Values, (std::vector<double>{10, 20}));
    // Errors and drops are added together: 2 + 3 received, 1 + 1 sent.
    EXPECT_EQ(ms[8].Values, (std::vector<double>{5, 2}));
    // Device 104:0 has only a Write entry, so its read value is 0. It has no operation counts at
    // all, hence no disk_ops metric for it.
    EXPECT_EQ(ms[9].Values, (std::vector<double>{0, 70}));
    EXPECT_EQ(ms[10].Values, (std::vector<double>{500, 600}));  // the partition's 9 is left out
    EXPECT_EQ(ms[11].Values, (std::vector<double>{6, 0}));      // the later Read wins
    // The sample carries the document's own read time, half second included, and not the time of
    // the call.
    auto want = Clock::from_time_t(1797760801) + std::chrono::milliseconds(500);
    for (const auto& m : ms) EXPECT_EQ(m.Ts, want);
}

TEST(DockerCollect, PodmanDocumentAndPerContainerFailures) {
    Collecting c;
    // One good container and four that yield nothing: a 404, a truncated document, one without a
    // name, and one with no planted reply, whose connection is refused. None of them may keep p1
    // from being reported.
    c.engine->set(&FakeEngine::containers,
                  R"([{"Id":"p1","Names":["/web1"]},{"Id":"gone","Names":["/g"]},
        {"Id":"bad","Names":["/b"]},{"Id":"nameless","Names":[]},{"Id":"down","Names":["/d"]}])");
    c.engine->setStats("p1", {200, podmanStats});
    c.engine->setStats("gone", {404, R"({"message":"no such container"})"});
    c.engine->setStats("bad", {200, R"({"read":"2026-12-20T15:09:33Z","cpu_stats":)"});
    LogCapture log;
    auto ms = c.d->Collect(0);
    // Three metrics each for CPU, memory and network.
    ASSERT_EQ(ms.size(), 9u);  // no disk metrics: the lists hold nothing
    EXPECT_EQ(ms[0].Metric, "web1-cpu/cpu-total");
    EXPECT_EQ(ms[0].Values, std::vector<double>{4});
    EXPECT_EQ(ms[4].Values, std::vector<double>{0});  // no counters: rss 0
    // Interfaces are summed: 1 + 10 bytes received, 3 + 30 sent.
    EXPECT_EQ(ms[6].Values, (std::vector<double>{11, 33}));
    // eth1 lacks the error and drop fields, which count as 0, so the 5 is the tx_dropped of eth0.
    EXPECT_EQ(ms[8].Values, (std::vector<double>{0, 5}));
    EXPECT_TRUE(
        log.has("docker: Error fetching stats for gone "
                "(http://localhost/v1.19/containers/gone/stats?stream=false): 404 Not Found"));
    EXPECT_TRUE(log.has(
        "docker: JSON decode error for: <<{\"read\":\"2026-12-20T15:09:33Z\",\"cpu_stats\":>>"));
    EXPECT_TRUE(log.has("docker: Error fetching stats for container down: connection refused"));
    // p1, gone, bad and down; the nameless container is skipped before any request.
    EXPECT_EQ(c.engine->statsCalls, 4);  // one request per named container
}

TEST(DockerCollect, NothingWhenDisabledOrListingFails) {
    Collecting c;
    // An empty body makes the fake's listing fail.
    c.engine->set(&FakeEngine::containers, "");
    LogCapture log;
    EXPECT_TRUE(c.d->Collect(0).empty());
    EXPECT_TRUE(log.has("docker: Error listing containers: containers unavailable"));
    c.engine->set(&FakeEngine::containers, R"([{"Id":"c1","Names":["/db"]}])");
    c.engine->setStats("c1", {200, classicStats});
    // The listing and the statistics are valid by now, so an empty result can only come from the
    // stop. The fixture's destructor stops the daemon again, so a second stop must be harmless.
    c.d->StopAndWait();
    EXPECT_TRUE(c.d->Collect(0).empty());
}

TEST(DockerDiskNames, HostFiles) {
    struct Case {
        std::string name, diskstats;
        std::vector<std::string> blocks;
        int64_t major, minor;
        std::optional<std::string> want;
    };
    // Lines of 14, 18 and 20 fields are accepted. The "other field counts" case has lines of 6 and
    // 15 fields, which are skipped even though the device numbers match.
    const std::string f18 = "   8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n";
    const std::string f20 = "   8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n";
    const Case cases[] = {
        {"whole disk", line14, {"sda"}, 8, 0, "sda"},
        {"partition without a block entry", line14, {"sda"}, 8, 1, std::nullopt},
        {"slash in the name", line14, {"cciss!c0d0"}, 104, 0, "cciss!c0d0"},
        {"unknown device", line14, {"sda"}, 9, 0, std::nullopt},
        {"18 fields", f18, {"sda"}, 8, 0, "sda"},
        {"20 fields", f20, {"sda"}, 8, 0, "sda"},
        {"other field counts",
         "8 0 sda 1 2 3\n8 0 sdb 1 2 3 4 5 6 7 8 9 10 11 12\n",
         {"sda", "sdb"},
         8,
         0,
         std::nullopt},
        {"a number that does not parse counts as 0",
         "x 5 vda 1 2 3 4 5 6 7 8 9 10 11\n",
         {"vda"},
         0,
         5,
         "vda"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir root;
        writeHost(root, k.diskstats, k.blocks);
        // No tag collection is needed, as the daemon is never started. Each case gets a new daemon
        // and root, so no name found earlier can answer for it.
        Daemon d("unix:///x", std::make_shared<FakeEngine>(), nullptr);
        d.SetRootDir(root.path());
        EXPECT_EQ(d.diskName(k.major, k.minor), k.want);
    }
    // Missing host files: logged at every attempt, found once they appear.
    TempDir root;
    // The same daemon is asked twice on purpose: a failed read must not be remembered as "no such
    // device".
    Daemon d("unix:///x", std::make_shared<FakeEngine>(), nullptr);
    d.SetRootDir(root.path());
    LogCapture log;
    EXPECT_EQ(d.diskName(8, 0), std::nullopt);
    EXPECT_TRUE(log.has("docker: read " + root.path() + "/proc/diskstats failed with: "));
    writeHost(root, line14, {"sda"});
    EXPECT_EQ(d.diskName(8, 0), "sda");
}

TEST(DockerStatsTime, Forms) {
    EXPECT_EQ(statsTime("2026-12-20T10:00:01Z"), Clock::from_time_t(1797760801));
    // 11:00:01 at an offset of one hour is the same instant as 10:00:01 UTC.
    EXPECT_EQ(statsTime("2026-12-20T11:00:01+01:00"), Clock::from_time_t(1797760801));
    // The clock is fixed at 1000, which makes the fallback visible: text that gives no usable time
    // yields the current time.
    testing::FakeClock clock(Clock::from_time_t(1000));
    EXPECT_EQ(statsTime("garbage"), Clock::from_time_t(1000));
    // Year 1 is well-formed but is treated as no time at all.
    EXPECT_EQ(statsTime("0001-01-01T00:00:00Z"), Clock::from_time_t(1000));
    // Found by fuzzing: past the clock's range the conversion overflowed.
    for (const char* far :
         {"4052-12-20T15:09:33.659426633Z", "2026-13-20T10:00:01Z", "2026-12-20T10:00:1e300Z"})
        EXPECT_EQ(statsTime(far), Clock::from_time_t(1000)) << far;
}

}  // namespace
}  // namespace ostrevo::docker
