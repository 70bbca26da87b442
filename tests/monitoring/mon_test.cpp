/*
 * Tests the text line made for one measurement and the daemon loop that collects, posts and
 * sleeps. The loop runs on its own thread, but its time is a stepped clock, so a test waits until
 * the loop is asleep, changes something, and releases it for exactly one more cycle. A fake
 * collector supplies the measurements and can use up time, and a recorder keeps what was posted.
 * Waiting for the next sleep before checking is what makes the counts exact, because by then the
 * cycle is over.
 */
#include "monitoring/mon.h"

#include "support/log_capture.h"
#include "support/stepped_clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace ostrevo::monitoring {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::SteppedClock;

struct Post {
    std::string path, contentType, body;
};

// Records every post; waits are bounded and real-time.
class PostRecorder {
  public:
    // The returned function keeps a pointer to the recorder and is called from the loop's thread,
    // so the recorder must outlive the daemon. It always answers 204 with an empty body.
    PostFunc func() {
        return [this](const std::string& p, const std::string& ct, const std::string& b) {
            std::lock_guard lock(mu_);
            posts_.push_back({p, ct, b});
            cv_.notify_all();
            return std::pair<int, std::string>{204, ""};
        };
    }
    bool waitPosts(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu_);
        // Returns false if the posts have not come in time. More than n posts also satisfy it, so
        // tests that need an exact number compare the size afterwards.
        return cv_.wait_for(lock, timeout, [&] { return posts_.size() >= n; });
    }
    std::vector<Post> posts() {
        std::lock_guard lock(mu_);
        // Hands out a copy, so the caller can read it while the loop goes on posting.
        return posts_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Post> posts_;
};

// Returns what the test set, and can move the clock while it collects.
class FakeCollector : public Collector {
  public:
    std::vector<Measurement> Collect(int features) override {
        std::lock_guard lock(mu);
        levels.push_back(features);
        // Moving the clock inside the call makes the collection look as if it had lasted that
        // long, without any real waiting.
        if (clock && takes.count() > 0) clock->advance(takes);
        return result;
    }
    // Guards the fields against the loop's thread. Tests set them directly only before Start and
    // go through the setters once the loop runs.
    std::mutex mu;
    std::vector<int> levels;
    std::vector<Measurement> result;
    SteppedClock* clock = nullptr;
    Duration takes{0};

    void setTakes(Duration d) {
        std::lock_guard lock(mu);
        takes = d;
    }
    void setResult(std::vector<Measurement> r) {
        std::lock_guard lock(mu);
        result = std::move(r);
    }
    std::vector<int> seen() {
        std::lock_guard lock(mu);
        return levels;
    }
};

// Values are written in their shortest form, with an exponent from 1e6 up and below 0.0001: 123456
// stays plain, 1234567 becomes 1.234567e+06 and 0.00001 becomes 1e-05. Several values are joined
// by colons after one time. A measurement without values gives an empty string, not a line without
// figures.
TEST(PutvalLine, ShortestValuesAndIdentifiersAsGiven) {
    Time t(std::chrono::seconds(1480000000));
    struct Case {
        std::string metric;
        std::vector<double> values;
        std::string want;
    } cases[] = {
        {"memory/memory-used",
         {2147483648.0},
         "PUTVAL AB-1234567890/memory/memory-used interval=20 1480000000:2.147483648e+09\n"},
        {"cpu-3/cpu-user", {20}, "PUTVAL AB-1234567890/cpu-3/cpu-user interval=20 1480000000:20\n"},
        {"x/y", {1234567}, "PUTVAL AB-1234567890/x/y interval=20 1480000000:1.234567e+06\n"},
        {"x/y", {0, 42, 123456}, "PUTVAL AB-1234567890/x/y interval=20 1480000000:0:42:123456\n"},
        {"x/y",
         {4294967296.0, 0.0001, 0.00001},
         "PUTVAL AB-1234567890/x/y interval=20 1480000000:4.294967296e+09:0.0001:1e-05\n"},
        {"interface-eth0/if_octets", {}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(putvalLine("AB-1234567890", {c.metric, t, c.values}, 20s), c.want) << c.metric;
}

class DaemonTest : public ::testing::Test {
  protected:
    // The clock is already in place here, so timeNow() gives its start, the 1480000000 seen in the
    // expected lines.
    void SetUp() override {
        collector->clock = &clock;
        collector->result = {{"cpu-0/cpu-idle", timeNow(), {1.5}}};
    }
    void TearDown() override {
        // Sleepers are let go before the daemon is destroyed; a loop still asleep on the stepped
        // clock would otherwise have nobody left to wake it.
        clock.releaseAll();
        daemon.reset();
    }
    Daemon* make() {
        daemon = std::make_unique<Daemon>(20s, "ACC", "AB-12345678", posts.func(),
                                          std::map<std::string, std::string>{{"PATH", "/bin"}},
                                          std::vector<CollectorPtr>{collector});
        return daemon.get();
    }
    LogCapture log;
    SteppedClock clock;
    PostRecorder posts;
    std::shared_ptr<FakeCollector> collector = std::make_shared<FakeCollector>();
    // Declared last and so destroyed first, before the clock, the recorder and the collector that
    // it uses.
    std::unique_ptr<Daemon> daemon;
};

TEST_F(DaemonTest, FirstCycleAtOnceThenOnTheGridAndOverrunsSkipAhead) {
    auto d = make();
    d->Features = 3;
    d->Start();
    ASSERT_TRUE(posts.waitPosts(1));
    auto p = posts.posts()[0];
    EXPECT_EQ(p.path, "/push/acct/ACC/collectdv5");
    EXPECT_EQ(p.contentType, "text/plain");
    EXPECT_EQ(p.body, "PUTVAL AB-12345678/cpu-0/cpu-idle interval=20 1480000000:1.5\n");
    ASSERT_TRUE(clock.waitSleeps(1));
    EXPECT_EQ(clock.sleeps()[0], 20s);

    // The next cycle takes 45 s: the loop sleeps to the next point of the grid.
    collector->setTakes(45s);
    // The first cycle started at 0 s. This one starts at 20 s and ends at 65 s, so the points at
    // 40 s and 60 s are missed and the sleep lasts until 80 s, which is 15 s.
    clock.release();
    ASSERT_TRUE(clock.waitSleeps(2));
    EXPECT_EQ(clock.sleeps()[1], 15s);
    collector->setTakes(7s);
    // Starts at 80 s, ends at 87 s and sleeps 13 s until 100 s.
    clock.release();
    ASSERT_TRUE(clock.waitSleeps(3));
    EXPECT_EQ(clock.sleeps()[2], 13s);
    // One post for each cycle run; the missed points are not made up for.
    EXPECT_EQ(posts.posts().size(), 3u);
    EXPECT_TRUE(log.has("Starting monitoring loop with features=3 and plugins: "));
}

TEST_F(DaemonTest, LevelZeroNeverStartsAndStopsARunningLoop) {
    auto d = make();
    // No level has been set yet, so Start has nothing to do and must leave no thread behind.
    d->Start();
    EXPECT_FALSE(d->Enabled());
    EXPECT_FALSE(d->loopAlive());

    d->Features = 2;
    d->Start();
    ASSERT_TRUE(clock.waitSleeps(1));
    EXPECT_EQ(collector->seen(), std::vector<int>{2});
    // Changed while the loop sleeps. The loop reads the level again on waking, so the very next
    // collection already uses 3.
    d->Features = 3;
    clock.release();
    ASSERT_TRUE(clock.waitSleeps(2));
    EXPECT_EQ(collector->seen(), (std::vector<int>{2, 3}));
    EXPECT_TRUE(log.has("Monitoring features changed to 3"));

    d->Features = 0;
    clock.release();
    // The loop sees level 0 on waking and ends without another collection, which is why the number
    // of posts stays at 2.
    d->joinLoop();
    EXPECT_FALSE(d->loopAlive());
    EXPECT_FALSE(d->Enabled());
    EXPECT_EQ(posts.posts().size(), 2u);
    EXPECT_TRUE(log.has("Stopping monitoring loop"));
}

TEST_F(DaemonTest, NothingToSayPostsNothing) {
    // A measurement without values gives no text, so this cycle has an empty body although the
    // collector did return something.
    collector->result = {{"cpu-0/cpu-idle", timeNow(), {}}};
    auto d = make();
    d->Features = 3;
    d->Start();
    ASSERT_TRUE(clock.waitSleeps(1));
    collector->setResult({});
    clock.release();
    ASSERT_TRUE(clock.waitSleeps(2));
    EXPECT_TRUE(posts.posts().empty());
    // Both cycles did run, so the missing posts are due to the empty bodies.
    EXPECT_EQ(collector->seen().size(), 2u);
}

TEST_F(DaemonTest, StartDuringTheLastSleepOfAStoppedLoopKeepsOneLoop) {
    auto d = make();
    d->Features = 3;
    d->Start();
    ASSERT_TRUE(clock.waitSleeps(1));
    d->Stop();
    EXPECT_FALSE(d->Enabled());
    // The old loop is still asleep and has not noticed the stop. Start must take it back into
    // service, since a second thread beside it would post everything twice.
    d->Start();
    EXPECT_TRUE(d->Enabled());
    for (int i = 2; i <= 4; ++i) {
        clock.release();
        ASSERT_TRUE(clock.waitSleeps(size_t(i)));
    }
    // Two loops would have slept at the same time at some point, and the posts would be more than
    // one per cycle.
    EXPECT_EQ(clock.maxSleepers(), 1);
    EXPECT_EQ(posts.posts().size(), 4u);

    // A stop that the loop sees ends it; a later Start runs a new one.
    d->Stop();
    clock.release();
    // The thread must have ended before Start is called, or this would repeat the case above.
    d->joinLoop();
    ASSERT_FALSE(d->loopAlive());
    d->Start();
    ASSERT_TRUE(posts.waitPosts(5));
    ASSERT_TRUE(clock.waitSleeps(5));
    EXPECT_EQ(clock.maxSleepers(), 1);
}

TEST_F(DaemonTest, CollectorsAskedInOrderAndAppendedOnesJoinTheNextCycle) {
    auto second = std::make_shared<FakeCollector>();
    second->result = {{"docker-x/y", timeNow(), {7}}, {"docker-z/w", timeNow(), {8, 9}}};
    auto d = make();
    // CollectData works without a running loop and returns the text that a cycle would post.
    EXPECT_EQ(d->CollectData(3), "PUTVAL AB-12345678/cpu-0/cpu-idle interval=20 1480000000:1.5\n");
    d->AddCollector(second);
    d->SetTSSId("CD-87654321");
    EXPECT_EQ(d->CollectData(1),
              "PUTVAL CD-87654321/cpu-0/cpu-idle interval=20 1480000000:1.5\n"
              "PUTVAL CD-87654321/docker-x/y interval=20 1480000000:7\n"
              "PUTVAL CD-87654321/docker-z/w interval=20 1480000000:8:9\n");
    // Only the second call reached it, with the level given there.
    EXPECT_EQ(second->seen(), std::vector<int>{1});
}

TEST_F(DaemonTest, RemovingAnAbsentPluginOnlyLogs) {
    auto d = make();
    d->AddPlugin("p", "/nowhere/p.ps1", {"a"});
    EXPECT_TRUE(log.has("New plugin has been added: p"));
    auto p = d->plugin("p");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->command());  // not started while the daemon is stopped
    d->RemovePlugin("q");
    EXPECT_TRUE(log.has("Plugin has been removed: q"));
    // Removing "q" is logged as a removal even though there was none, and must leave "p" in place.
    EXPECT_EQ(d->plugin("p"), p);
    // The test still holds its own pointer to the plugin, so removal takes it out of the daemon
    // without destroying it here.
    d->RemovePlugin("p");
    EXPECT_FALSE(d->plugin("p"));
    EXPECT_TRUE(log.has("Plugin p: executable not started, no need to stop"));
}

}  // namespace
}  // namespace ostrevo::monitoring
