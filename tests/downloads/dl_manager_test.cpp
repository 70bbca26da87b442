// The download manager's schedule, with the single attempt swapped out: retries and
// their pauses, final failures, the agent-wide limit of four, the summary line.
#include "downloads/dl_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ostrevo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class DownloadManagerTest : public DownloadFixture {
  protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        saved_ = downloadOneFunc;
    }
    void TearDown() override {
        downloadOneFunc = saved_;
        DownloadFixture::TearDown();
    }
    static std::vector<downloadItem> items(int n, const std::string& prefix = "item") {
        std::vector<downloadItem> v;
        for (int i = 0; i < n; ++i)
            v.push_back({prefix + std::to_string(i), "https", {"h"}, "/p", "", "f"});
        return v;
    }

  private:
    std::function<downloadResult(const std::string&, const downloadItem&)> saved_;
};

TEST_F(DownloadManagerTest, RetryableFailuresPauseLongerEachTimeUntilSuccess) {
    int calls = 0;
    downloadOneFunc = [&](const std::string&, const downloadItem&) -> downloadResult {
        if (++calls <= 3) return {true, 0, Error("503 Service Unavailable -- URL=x")};
        return {false, 2048, {}};
    };
    EXPECT_FALSE(downloadManager("attachment", items(1)));
    EXPECT_EQ(calls, 4);
    EXPECT_THAT(sleeps(), ElementsAre(Duration(500ms), Duration(1s), Duration(2s)));
    EXPECT_THAT(log(), HasSubstr("        Error downloading item0:\n"));
    EXPECT_THAT(log(), HasSubstr("          503 Service Unavailable -- URL=x\n"));
    EXPECT_THAT(log(), HasSubstr("    Done with 1 attachments: 2KB in "));
}

TEST_F(DownloadManagerTest, TenRetryableFailuresFailTheItemAfterTheLastPause) {
    int calls = 0;
    downloadOneFunc = [&](const std::string&, const downloadItem&) -> downloadResult {
        return {true, 0, errorf("timeout {}", ++calls)};
    };
    Error err = downloadManager("cookbook", items(1));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "timeout 10");
    std::vector<Duration> want;
    for (int i = 0; i < 10; ++i) want.push_back(Duration(500ms) * (1 << i));
    EXPECT_EQ(sleeps(), want);
    EXPECT_THAT(log(), HasSubstr("    Done with 1 cookbooks: 0KB in "));
}

TEST_F(DownloadManagerTest, FinalFailureStopsItemsNotYetBegun) {
    // One slot left: the items run one after the other.
    for (int i = 0; i < 3; ++i) downloadTokens.receive();
    std::atomic<int> calls{0};
    downloadOneFunc = [&](const std::string&, const downloadItem&) -> downloadResult {
        ++calls;
        return {false, 0, Error("403 Forbidden -- URL=x")};
    };
    Error err = downloadManager("attachment", items(6));
    for (int i = 0; i < 3; ++i) downloadTokens.send(Unit{});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "403 Forbidden -- URL=x");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(sleeps().empty());
    EXPECT_THAT(log(), HasSubstr("    Done with 6 attachments: 0KB in "));
}

TEST_F(DownloadManagerTest, NeverMoreThanFourAtOnceAcrossBatchesAlsoWhileRetrying) {
    std::atomic<int> busy{0}, most{0};
    auto enter = [&] {
        int now = ++busy;
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::sleep_for(3ms);
        --busy;
    };
    // A pause counts as busy: its token is still held.
    timeSleep = [&](Duration) { enter(); };
    std::mutex mu;
    std::map<std::string, int> attempts;
    downloadOneFunc = [&](const std::string&, const downloadItem& item) -> downloadResult {
        enter();
        std::lock_guard lock(mu);
        if (++attempts[item.nickname] <= 2) return {true, 0, Error("503")};
        return {false, 1024, {}};
    };
    Error e1, e2;
    std::thread other([&] { e2 = downloadManager("cookbook", items(8, "b")); });
    e1 = downloadManager("attachment", items(8, "a"));
    other.join();
    EXPECT_FALSE(e1);
    EXPECT_FALSE(e2);
    EXPECT_EQ(attempts.size(), 16u);
    EXPECT_LE(most.load(), 4);
    EXPECT_EQ(most.load(), 4) << "downloads did not run in parallel";
    EXPECT_THAT(log(), HasSubstr("    Done with 8 attachments: 8KB in "));
    EXPECT_THAT(log(), HasSubstr("    Done with 8 cookbooks: 8KB in "));
}

// Threads of this process now, from the kernel's count.
long threadsNow() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

TEST_F(DownloadManagerTest, ABigBatchUsesNoMoreThreadsThanSlotsAndFetchesEveryItemOnce) {
    long before = threadsNow();
    ASSERT_GT(before, 0);
    std::atomic<long> most{0};
    std::mutex mu;
    std::map<std::string, int> attempts;
    downloadOneFunc = [&](const std::string&, const downloadItem& item) -> downloadResult {
        long now = threadsNow();
        for (long m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::lock_guard lock(mu);
        ++attempts[item.nickname];
        return {false, 1024, {}};
    };
    EXPECT_FALSE(downloadManager("attachment", items(200)));
    ASSERT_EQ(attempts.size(), 200u);
    for (auto& [name, n] : attempts) EXPECT_EQ(n, 1) << name;
    // Other suites' threads may come and go in this process, but not 200 of them.
    EXPECT_LE(most.load() - before, static_cast<long>(downloadSlots) + 4);
    EXPECT_THAT(log(), HasSubstr("    Done with 200 attachments: 200KB in "));
}

TEST_F(DownloadManagerTest, EmptyBatchLogsItsSummary) {
    EXPECT_FALSE(downloadManager("attachment", {}));
    EXPECT_THAT(log(), HasSubstr("    Done with 0 attachments: 0KB in "));
}

}  // namespace
}  // namespace ostrevo::testing
