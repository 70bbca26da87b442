#include "audit/audit.h"

#include "base/log.h"
#include "fakes.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace ostrevo::audit {
namespace {

using namespace std::chrono_literals;
using testing::countOf;
using testing::FakeClock;
using testing::FakePlatform;
using testing::waitFor;

const std::string marker = "\n\n!!! audit entry text skipped in Ostrevo10 !!!\n\n";

// A tee that remembers what it got and whether it was closed.
class RecordingTee : public WriteCloser {
  public:
    Result<size_t> Write(std::string_view data) override {
        std::lock_guard lock(mu);
        got.append(data);
        return {data.size(), fail ? Error("disk full") : Error()};
    }
    Error Close() override {
        closed = true;
        return {};
    }
    std::string text() {
        std::lock_guard lock(mu);
        return got;
    }
    std::mutex mu;
    std::string got;
    std::atomic<bool> closed{false};
    bool fail = false;
};

// Every case runs twice: text held in memory, and text spooled to files.
class AuditDaemon : public ::testing::TestWithParam<bool> {
  protected:
    void start(bool automaticClock, bool connected = true) {
        clock = std::make_unique<FakeClock>(automaticClock);
        platform = std::make_shared<FakePlatform>();
        log = std::make_shared<StringWriter>();
        setLogDestination(log);
        d = NewDaemon([this] { return clock->now(); }, [this](Duration t) { clock->sleep(t); },
                      [this](std::string_view text) {
                          std::lock_guard lock(printMu);
                          printed.append(text);
                      });
        if (GetParam()) {
            spool = std::make_unique<ostrevo::testing::TempDir>();
            ASSERT_FALSE(d->SetSpoolDir(spool->file("audit")));
        }
        if (connected) connect();
    }
    void connect() {
        d->SetClient(platform);
        d->SetSelfHref("/api/clouds/1/instances/ABC");
    }
    void TearDown() override {
        if (clock) clock->release();
        d.reset();
        setLogDestination(nullptr);
    }
    std::string out() {
        std::lock_guard lock(printMu);
        return printed;
    }
    // Waits until n requests matching arrived, then checks that no more follow.
    void expectRequests(const std::function<std::vector<testing::Req>()>& which, size_t n) {
        ASSERT_TRUE(waitFor([&] { return which().size() >= n; }))
            << "only " << which().size() << " of " << n;
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(which().size(), n);
    }
    std::function<std::vector<testing::Req>()> creates() {
        return [p = platform] { return p->creates(); };
    }
    std::function<std::vector<testing::Req>()> appends(uint64_t id = 0) {
        return [p = platform, id] { return p->appends(id); };
    }

    std::unique_ptr<ostrevo::testing::TempDir> spool;
    std::unique_ptr<FakeClock> clock;
    std::shared_ptr<FakePlatform> platform;
    std::shared_ptr<StringWriter> log;
    std::mutex printMu;
    std::string printed;
    DaemonPtr d;
};

TEST(AuditCuts, SummaryAndDetail) {
    std::string s249(249, 'x');
    EXPECT_EQ(cutSummary(s249), s249);
    std::string s250 = std::string(118, 'a') + std::string(14, 'm') + std::string(118, 'z');
    EXPECT_EQ(cutSummary(s250), std::string(118, 'a') + " [...cut...] " + std::string(118, 'z'));
    EXPECT_EQ(cutSummary(s250).size(), 249u);

    std::string exact(1048576, 'q');
    cutDetail(exact);
    EXPECT_EQ(exact.size(), 1048576u);

    std::string big = std::string(600000, 'a') + std::string(448577, 'b');
    cutDetail(big);
    EXPECT_EQ(big, std::string(524288, 'a') + marker + std::string(75660, 'a') +
                       std::string(448577, 'b'));

    EXPECT_EQ(formEscape("a b&c=d/é~._-"), "a+b%26c%3Dd%2F%C3%A9~._-");
}

// Nothing is sent before client and href exist; then one create carries the
// first summary and everything written, cut in the middle when over 1 MiB,
// and the next append starts at the length actually sent.
TEST_P(AuditDaemon, BuffersUntilConnectedThenCreatesOnceWithCutDetail) {
    start(false, false);
    auto e = d->NewAuditEntry(std::string(250, 's'));
    auto tee = std::make_shared<RecordingTee>();
    e->Tee(tee);
    (void)e->Write("a\r\nb");
    e->WriteString(std::string(600000 - 3, 'a'));
    e->WriteString(std::string(448577, 'b'));
    e->UpdateSummary("later summary");
    EXPECT_EQ(tee->text().substr(0, 4), "a\r\nb");

    ASSERT_TRUE(
        waitFor([&] { return clock->sleepers() == 1; }));  // the worker; the pacer waits for room
    clock->advance(1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(platform->requests().empty());

    connect();
    clock->advance(1s);
    expectRequests(creates(), 1);
    auto create = platform->requests()[0];
    EXPECT_EQ(create.contentType, "application/x-www-form-urlencoded");
    EXPECT_TRUE(
        create.body.starts_with("audit_entry[auditee_href]=%2Fapi%2Fclouds%2F1%2Finstances%2FABC&"
                                "audit_entry[summary]=later+summary"
                                "&notify=Notification&audit_entry[detail]=a%0Ab"));
    std::string sent = create.form["audit_entry[detail]"];
    EXPECT_EQ(sent, "a\nb" + std::string(524288 - 3, 'a') + marker + std::string(75660, 'a') +
                        std::string(448577, 'b'));
    EXPECT_TRUE(out().find("Audit entry created, id=100\n") != std::string::npos);
    EXPECT_EQ(e->Id(), 100u);

    e->WriteString("tail\n");
    expectRequests(appends(100), 1);
    auto append = platform->appends(100)[0];
    EXPECT_EQ(append.body, "offset=" + std::to_string(sent.size()) + "&detail=tail%0A");
    EXPECT_EQ(platform->offsetErrors(), 0);
}

TEST_P(AuditDaemon, SummaryCutInBothRequests) {
    start(true);
    std::string s250 = std::string(125, 'a') + std::string(125, 'z');
    std::string cut = std::string(118, 'a') + " [...cut...] " + std::string(118, 'z');
    auto e = d->NewAuditEntry(s250);
    ASSERT_TRUE(waitFor([&] { return e->Id() != 0; }));
    EXPECT_EQ(platform->summary(e->Id()), cut);
    e->UpdateSummary(s250 + "!");
    ASSERT_TRUE(waitFor([&] { return platform->appends().size() == 1; }));
    auto append = platform->appends()[0];
    EXPECT_EQ(append.form["summary"],
              std::string(118, 'a') + " [...cut...] " + std::string(117, 'z') + "!");
    EXPECT_TRUE(append.body.starts_with("offset=0&notify=Notification&summary="));
    EXPECT_EQ(append.form.count("detail"), 0u);
}

// Ten slots to start with, the pacer's next one at once, then one every 10 s
// shared by all entries.
TEST_P(AuditDaemon, SlotPoolPacesRequestsOfAllEntries) {
    start(false);
    std::vector<AuditEntryPtr> entries;
    for (int i = 0; i < 15; ++i) entries.push_back(d->NewAuditEntry(fmt::format("entry {}", i)));
    expectRequests(creates(), 11);
    for (size_t n = 12; n <= 15; ++n) {
        ASSERT_TRUE(waitFor([&] { return clock->sleepers() == 1; }));
        clock->advance(9999ms);
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(platform->creates().size(), n - 1);
        clock->advance(1ms);
        expectRequests(creates(), n);
    }
}

// Appends that fail are retried at the same offset with what was written in
// the meantime; the platform ends up with exactly the text written, in order.
TEST_P(AuditDaemon, FailedAppendsLoseAndDoubleNothing) {
    start(true);
    std::atomic<int> creates{0}, appends{0};
    platform->override = [&](const testing::Req& r) {
        if (r.path == "/api/audit_entries") return ++creates <= 2 ? 503 : 0;
        int n = ++appends;
        return (n <= 20 || n % 3 == 0) ? 500 : 0;
    };
    auto e = d->NewAuditEntry("run");
    std::string written;
    for (int i = 0; i < 3000; ++i) {
        std::string line = fmt::format("line {} of output\r\n", i);
        e->WriteString(line);
        written += fmt::format("line {} of output\n", i);
        // The rest goes into appends: the pieces before would all fit the create.
        if (i == 1499) {
            ASSERT_TRUE(waitFor([&] { return e->Id() != 0; }, 60s));
        }
    }
    ASSERT_TRUE(waitFor([&] { return e->Id() != 0 && platform->text(e->Id()) == written; }, 60s))
        << platform->text(e->Id()).size() << " of " << written.size();
    EXPECT_EQ(platform->offsetErrors(), 0);
    ASSERT_TRUE(waitFor([&] {
        return log->str().find(
                   "Error appending to audit entry: expected 204 got 500 Internal "
                   "Server Error\n") != std::string::npos;
    }));
    EXPECT_TRUE(log->str().find("Error creating audit entry: expected 201 got 503 Service "
                                "Unavailable\n") != std::string::npos);
    EXPECT_EQ(out().find("Error appending"), std::string::npos);
    // A failed append is retried at the same offset; an accepted one moves it
    // on by exactly the detail it carried.
    auto sent = platform->appends();
    uint64_t offset = platform->creates()[2].form["audit_entry[detail]"].size();
    for (size_t k = 0; k < sent.size(); ++k) {
        ASSERT_EQ(std::stoull(sent[k].form["offset"]), offset) << "append " << k + 1;
        size_t n = k + 1;
        bool failed = n <= 20 || n % 3 == 0;
        if (!failed) offset += sent[k].form["detail"].size();
    }
    EXPECT_EQ(offset, written.size());
}

// Pieces written while no slot is free join one queued item, so a writer of
// many small pieces never waits for the pacing. Appends that fail meanwhile
// are retried with the coalesced text after them: each retry starts with what
// the failed one carried, and the platform ends up with every piece once, in
// order, with the last summary.
TEST_P(AuditDaemon, CoalescedPiecesSurviveFailedAppends) {
    start(false);
    auto e = d->NewAuditEntry("run");
    ASSERT_TRUE(waitFor([&] { return e->Id() != 0 && d->PendingAudits() == 0; }));
    std::atomic<int> appends{0};
    platform->override = [&](const testing::Req& r) {
        return r.path.ends_with("/append") && ++appends <= 4 ? 500 : 0;
    };
    // Far more pieces than the queue has items, and than the free slots could
    // carry at 500 items a request: the clock stands still until all are written.
    std::string written;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            std::string piece = fmt::format("piece {}\r\n", i);
            e->WriteString(piece);
            written += fmt::format("piece {}\n", i);
            if (i == 9000) e->UpdateSummary("halfway");
            if (i == 19000) e->UpdateSummary("nearly done");
        }
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done.load(); }, 60s)) << "the writer waited for a slot";
    writer.join();
    for (int step = 0; step < 100 && platform->text(e->Id()) != written; ++step) {
        waitFor([&] { return clock->sleepers() >= 1; }, 1s);
        clock->advance(10s);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(platform->text(e->Id()), written);
    EXPECT_EQ(platform->summary(e->Id()), "nearly done");
    EXPECT_EQ(platform->offsetErrors(), 0);
    auto sent = platform->appends(e->Id());
    ASSERT_GT(sent.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(sent[k + 1].form["offset"], sent[k].form["offset"]) << k;
        EXPECT_TRUE(sent[k + 1].form["detail"].starts_with(sent[k].form["detail"])) << k;
    }
}

// However the text arrives (many small pieces, a few large ones, some held
// back by a failed request) a request carries the cut of all of it: the
// first 524,288 bytes, the marker and the last 524,237.
TEST_P(AuditDaemon, CutOfCoalescedTextIsTheCutOfAllOfIt) {
    struct Case {
        const char* name;
        std::vector<size_t> before;  // pieces written before the first attempt
        std::vector<size_t> after;   // pieces written after it failed
    };
    std::vector<Case> cases = {
        {"small pieces", std::vector<size_t>(30000, 100), {}},
        {"large pieces", {700000, 1, 900000, 2500000, 3}, {}},
        {"cut, then two bytes", {1048577}, {2}},
        {"cut, then more cut", {600000, 600000}, {1, 2000000, 5}},
        {"whole, then cut", {1000}, {1048000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(false, false);
        std::atomic<int> attempts{0};
        platform->override = [&](const testing::Req&) { return ++attempts == 1 ? 503 : 0; };
        auto e = d->NewAuditEntry(c.name);
        std::string all;
        char next = 'a';
        auto write = [&](size_t n) {
            std::string piece(n, next);
            next = next == 'z' ? 'a' : static_cast<char>(next + 1);
            piece.back() = '\n';
            e->WriteString(piece);
            all += piece;
        };
        for (size_t n : c.before) write(n);
        // The worker waits for a connection before it tries anything.
        ASSERT_TRUE(waitFor([&] { return clock->sleepers() == 1; }));
        connect();
        clock->advance(1s);
        // The worker's back-off and the pacer's next period.
        ASSERT_TRUE(waitFor([&] { return attempts.load() == 1 && clock->sleepers() >= 2; }))
            << attempts.load() << " attempts, " << clock->sleepers() << " sleepers";
        for (size_t n : c.after) write(n);
        clock->advance(1s);  // the back-off after the failed create
        ASSERT_TRUE(waitFor([&] { return e->Id() != 0; }));
        std::string want = all;
        cutDetail(want);
        std::string got = platform->creates().at(1).form["audit_entry[detail]"];
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);  // megabytes: not printed
        clock->release();
        d.reset();
    }
}

TEST_P(AuditDaemon, CreateRetryBacksOffUpTo300Seconds) {
    start(true);
    std::atomic<int> attempts{0};
    platform->location = [&](uint64_t id) {
        return ++attempts <= 11 ? std::string("https://127.0.0.1/api/audit_entries/abc")
                                : "https://127.0.0.1/api/audit_entries/" + std::to_string(id);
    };
    auto e = d->NewAuditEntry("retry");
    ASSERT_TRUE(waitFor([&] { return e->Id() != 0; }, 60s));
    EXPECT_EQ(attempts.load(), 12);
    std::vector<Duration> backOffs;
    for (auto s : clock->slept()) {
        if (s != 10s) backOffs.push_back(s);
    }
    std::vector<Duration> want{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
    EXPECT_EQ(backOffs, want);
    ASSERT_TRUE(waitFor([&] {
        return countOf(log->str(),
                       "Error creating audit entry: cannot parse href: "
                       "https://127.0.0.1/api/audit_entries/abc\n") == 11;
    }));
}

// A known id is hooked into; an unknown one is appended to from offset 0
// without creating anything.
TEST_P(AuditDaemon, EntriesWithIds) {
    start(true);
    auto first = d->NewAuditEntry("first");
    ASSERT_TRUE(waitFor([&] { return d->Registered(100); }));
    auto again = d->NewAuditEntryWithId(100, "renamed");
    EXPECT_EQ(again, first);
    EXPECT_TRUE(log->str().find("Hooking into existing audit entry 100\n") != std::string::npos);
    ASSERT_TRUE(waitFor([&] { return platform->summary(100) == "renamed"; }));

    auto foreign = d->NewAuditEntryWithId(777, "bundle run");
    foreign->WriteString("hello\n");
    ASSERT_TRUE(waitFor([&] { return platform->text(777) == "hello\n"; }));
    EXPECT_EQ(platform->creates().size(), 1u);
    auto appends = platform->appends(777);
    ASSERT_FALSE(appends.empty());
    EXPECT_EQ(appends[0].form["offset"], "0");
    EXPECT_EQ(foreign->Id(), 777u);
    EXPECT_TRUE(d->Registered(777));
}

// A registered entry whose text has all gone out holds no thread; a later
// write starts its worker again, which appends at the offset the last one
// reached, so the platform has every piece once and in order.
TEST_P(AuditDaemon, IdleEntriesHoldNoThreadAndResumeAtTheirOffset) {
    start(true);
    std::vector<AuditEntryPtr> entries;
    std::vector<std::string> written(20);
    for (int i = 0; i < 20; ++i) {
        entries.push_back(d->NewAuditEntry(fmt::format("e{}", i)));
        written[i] = fmt::format("first {}\n", i);
        entries[i]->WriteString(written[i]);
    }
    auto delivered = [&] {
        for (int i = 0; i < 20; ++i) {
            uint64_t id = entries[i]->Id();
            if (id == 0 || platform->text(id) != written[i]) return false;
        }
        return true;
    };
    ASSERT_TRUE(waitFor(delivered, 60s));
    ASSERT_TRUE(d->WaitTasksEnded(60s)) << d->RunningTasks();

    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i) {
            std::string more = fmt::format("round {} of {}\n", round, i);
            entries[i]->WriteString(more);
            written[i] += more;
        }
        entries[7]->UpdateSummary(fmt::format("summary {}", round));
        ASSERT_TRUE(waitFor(delivered, 60s)) << "round " << round;
        ASSERT_TRUE(d->WaitTasksEnded(60s)) << d->RunningTasks();
    }
    EXPECT_EQ(platform->summary(entries[7]->Id()), "summary 2");
    EXPECT_EQ(platform->offsetErrors(), 0);
    EXPECT_EQ(platform->creates().size(), 20u);
}

// Above 100 registered entries the closed one with the earliest close time is
// finalized: unregistered, its tee closed, later writes refused and logged.
TEST_P(AuditDaemon, CleanupFinalizesEarliestClosedEntry) {
    start(true);
    std::vector<AuditEntryPtr> entries;
    for (int i = 0; i < 101; ++i) entries.push_back(d->NewAuditEntry(fmt::format("e{}", i)));
    ASSERT_TRUE(waitFor([&] { return d->RegistrySize() == 101; }, 60s));
    auto tee = std::make_shared<RecordingTee>();
    entries[5]->Tee(tee);
    (void)entries[5]->Close();
    clock->advance(1s);
    (void)entries[3]->Close();
    uint64_t id5 = entries[5]->Id(), id3 = entries[3]->Id();
    EXPECT_TRUE(d->Registered(id5));  // closing alone finalizes nothing

    // The new entry stays unregistered, so that one finalizing is enough.
    platform->override = [](const testing::Req& r) {
        return r.path == "/api/audit_entries" ? 503 : 0;
    };
    auto extra = d->NewAuditEntry("one more");
    // Finalizing ends with the unregistration; the closing line and the tee come first.
    ASSERT_TRUE(waitFor([&] { return !d->Registered(id5); }));
    EXPECT_TRUE(out().find(fmt::format("AE: closed audit entry {}\n", id5)) != std::string::npos);
    EXPECT_TRUE(tee->closed.load());
    EXPECT_TRUE(d->Registered(id3));
    EXPECT_EQ(d->RegistrySize(), 100u);

    entries[5]->WriteString("late");
    entries[5]->UpdateSummary("late summary");
    EXPECT_TRUE(log->str().find(fmt::format("attempting to append to closed audit entry {}: late\n",
                                            id5)) != std::string::npos);
    EXPECT_TRUE(log->str().find(fmt::format(
                    "attempting to update summary of closed audit entry {} with late summary\n",
                    id5)) != std::string::npos);
}

TEST_P(AuditDaemon, TeeFailureStillQueuesText) {
    start(true);
    auto e = d->NewAuditEntry("tee");
    auto tee = std::make_shared<RecordingTee>();
    tee->fail = true;
    e->Tee(tee);
    e->WriteString("kept\n");
    ASSERT_TRUE(waitFor([&] { return e->Id() != 0 && platform->text(e->Id()) == "kept\n"; }));
}

TEST_P(AuditDaemon, FlushWithNothingPendingReturnsAtOnce) {
    start(false);
    auto e = d->NewAuditEntry("done");
    ASSERT_TRUE(waitFor([&] { return e->Id() != 0 && d->PendingAudits() == 0; }));
    Time before = clock->now();
    std::atomic<bool> done{false};
    std::thread t([&] {
        d->FlushAuditEntries();
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load(); }, 60s));
    t.join();
    EXPECT_EQ(clock->now(), before);
    EXPECT_EQ(countOf(log->str(), "Flushing audit entries\n"), 1u);
}

// Text written just before a flush is delivered by it, also for an entry the
// platform does not know yet: what the platform holds when the flush returns.
// The clock moves only once the platform has it all, so the flush's 15 seconds
// cannot run out while slow-starting workers have not yet sent anything.
TEST_P(AuditDaemon, FlushDeliversTextWrittenJustBefore) {
    start(false);
    auto known = d->NewAuditEntry("known");
    ASSERT_TRUE(waitFor([&] { return known->Id() != 0 && d->PendingAudits() == 0; }));
    known->WriteString("last words\n");
    auto fresh = d->NewAuditEntry("fresh");
    fresh->WriteString("first words\n");
    (void)fresh->Close();
    std::atomic<bool> done{false};
    std::string knownAtReturn, freshAtReturn;
    uint64_t freshIdAtReturn = 0;
    std::thread t([&] {
        d->FlushAuditEntries();
        knownAtReturn = platform->text(known->Id());
        freshIdAtReturn = fresh->Id();
        if (freshIdAtReturn != 0) freshAtReturn = platform->text(freshIdAtReturn);
        done = true;
    });
    bool delivered = waitFor([&] {
        return fresh->Id() != 0 && platform->text(known->Id()) == "last words\n" &&
               platform->text(fresh->Id()) == "first words\n";
    });
    // Now the flush may see that nothing is left. The clock moves only while the
    // flush sleeps (its sleeps are the 100 ms ones), one of its steps at a time.
    auto flushSleeps = [&] {
        auto s = clock->slept();
        return std::count(s.begin(), s.end(), Duration(100ms));
    };
    for (int steps = 0; steps < 150 && !done.load(); ++steps) {
        waitFor([&] { return done.load() || flushSleeps() > steps; }, 30s);
        if (!done.load()) clock->advance(100ms);
    }
    clock->release();
    t.join();
    ASSERT_TRUE(delivered) << log->str();
    EXPECT_EQ(knownAtReturn, "last words\n");
    ASSERT_NE(freshIdAtReturn, 0u) << log->str();
    EXPECT_EQ(freshAtReturn, "first words\n");
    EXPECT_EQ(countOf(log->str(), "were not all flushed"), 0u) << log->str();
}

TEST_P(AuditDaemon, FlushGivesUpAfter15SecondsAndSaysSoOnce) {
    start(false);
    platform->override = [](const testing::Req& r) {
        return r.path.ends_with("/append") ? 502 : 0;
    };
    auto e = d->NewAuditEntry("stuck");
    ASSERT_TRUE(waitFor([&] { return e->Id() != 0; }));
    e->WriteString("never arrives\n");
    ASSERT_TRUE(waitFor([&] { return !platform->appends().empty(); }));

    Time start = clock->now();
    std::atomic<bool> done{false};
    Time finished{};
    std::thread t([&] {
        d->FlushAuditEntries();
        finished = clock->now();
        done = true;
    });
    // A failed assertion returns early: the clock then runs on until the flush
    // gives up, so the thread ends and is joined instead of left to terminate.
    struct JoinFlush {
        std::thread& t;
        std::atomic<bool>& done;
        FakeClock& clock;
        ~JoinFlush() {
            for (int i = 0; i < 1000 && !done.load(); ++i) {
                clock.advance(1s);
                std::this_thread::sleep_for(1ms);
            }
            if (t.joinable()) t.join();
        }
    } joinFlush{t, done, *clock};
    // The clock moves only once the flush sleeps again, so a flush thread that the
    // machine's load holds back cannot fall behind it.
    auto flushSleeps = [&] {
        auto s = clock->slept();
        return std::count(s.begin(), s.end(), Duration(100ms));
    };
    // Each step also gives the entry's worker a short while to use the refill; not every
    // refill ends in an append, so this waits for it only briefly.
    size_t seen = platform->appends().size();
    for (int steps = 0; steps < 400 && !done.load(); ++steps) {
        waitFor([&] { return done.load() || flushSleeps() > steps; }, 30s);
        clock->advance(100ms);
        waitFor([&] { return platform->appends().size() > seen; }, 20ms);
        seen = platform->appends().size();
    }
    ASSERT_TRUE(waitFor([&] { return done.load(); }, 60s));
    t.join();
    EXPECT_GE(finished - start, 15s);
    EXPECT_LT(finished - start, 20s);
    EXPECT_EQ(countOf(log->str(),
                      "Audit entries were not all flushed in within 15 seconds and some may have "
                      "been lost.\n"),
              1u);
    // While flushing the pool refilled every 100 ms: far more than the two
    // slots 15 s would give at the normal rate.
    EXPECT_GT(platform->appends().size(), 30u);
    d->FlushAuditEntries();  // a later call only waits for the first one
    EXPECT_EQ(countOf(log->str(), "Flushing audit entries\n"), 1u);
}

// The log entry reports its own failures on standard output; other entries
// report into the log. With the log's queue full and appends failing, nothing
// deadlocks and every line arrives once.
TEST_P(AuditDaemon, LogEntryFailuresGoToStdoutWithoutDeadlock) {
    start(true);
    std::atomic<int> logAppends{0}, otherAppends{0};
    platform->latency = 300us;
    platform->override = [&](const testing::Req& r) {
        if (r.path == "/api/audit_entries/100/append") return ++logAppends <= 40 ? 500 : 0;
        if (r.path == "/api/audit_entries/101/append") return ++otherAppends <= 2 ? 500 : 0;
        return 0;
    };
    auto logEntry = d->NewAuditEntry("agent log");
    logEntry->SetLog(true);
    ASSERT_TRUE(waitFor([&] { return logEntry->Id() == 100; }));
    auto other = d->NewAuditEntry("a run");
    ASSERT_TRUE(waitFor([&] { return other->Id() == 101; }));
    setLogDestination(logEntry);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i) logLine(fmt::format("log line {}", i));
        written = true;
    });
    other->WriteString("run output\n");
    ASSERT_TRUE(waitFor([&] { return written.load(); }, 60s)) << "log writers stuck";
    writer.join();

    ASSERT_TRUE(waitFor(
        [&] {
            std::string t = platform->text(100);
            // Both of the other entry's failures, each logged once it is retried.
            return countOf(t, "log line ") == 3000 &&
                   countOf(t, "Error appending to audit entry: expected 204 got 500") >= 2;
        },
        60s));
    std::string text = platform->text(100);
    for (int i : {0, 1, 499, 500, 2999}) {
        EXPECT_EQ(countOf(text, fmt::format(" log line {}\n", i)), 1u) << i;
    }
    EXPECT_LT(text.find(" log line 10\n"), text.find(" log line 2999\n"));
    EXPECT_EQ(platform->offsetErrors(), 0);
    // Only the other entry's failures are in the log; the log entry's are on stdout.
    EXPECT_EQ(countOf(text, "Error appending to audit entry"), 2u);
    EXPECT_EQ(countOf(out(),
                      "Error appending to audit entry: expected 204 got 500 Internal Server "
                      "Error\n"),
              40u);
    ASSERT_TRUE(waitFor([&] { return platform->text(101) == "run output\n"; }));
    setLogDestination(nullptr);
}

// Closed entries that never got a platform id are given up beyond 100, oldest
// first, so their text does not pile up for ever.
TEST_P(AuditDaemon, NeverCreatedEntriesAreBounded) {
    start(true, false);
    std::vector<AuditEntryPtr> entries;
    for (int i = 0; i < 103; ++i) {
        entries.push_back(d->NewAuditEntry(fmt::format("offline {}", i)));
        entries.back()->WriteString(fmt::format("text {}\n", i));
    }
    (void)entries[7]->Close();
    clock->advance(1s);
    (void)entries[2]->Close();
    clock->advance(1s);
    (void)entries[9]->Close();
    clock->advance(1s);
    (void)entries[4]->Close();
    ASSERT_TRUE(waitFor([&] {
        std::string l = log->str();
        return l.find("Audit entry \"offline 7\" could not be created; dropping 7 bytes") !=
                   std::string::npos &&
               l.find("Audit entry \"offline 2\" could not be created") != std::string::npos &&
               l.find("Audit entry \"offline 9\" could not be created") != std::string::npos;
    }));
    connect();
    ASSERT_TRUE(waitFor([&] { return platform->creates().size() == 100; }, 60s));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(platform->creates().size(), 100u);
    EXPECT_EQ(log->str().find("\"offline 4\" could not"), std::string::npos);
    for (auto& r : platform->creates()) {
        EXPECT_NE(r.form["audit_entry[summary]"], "offline 7");
    }
}

INSTANTIATE_TEST_SUITE_P(Text, AuditDaemon, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Spooled" : "InMemory"; });

}  // namespace
}  // namespace ostrevo::audit
