// Audit text kept in spool files: what one daemon could not deliver, the next
// one on the same directory sends once; damaged files never stop it.
#include "audit/audit.h"

#include "base/log.h"
#include "fakes.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ostrevo::audit {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakePlatform;
using testing::waitFor;

const std::string restarted(Daemon::restartLine);

class AuditSpool : public ::testing::Test {
  protected:
    void SetUp() override {
        platform = std::make_shared<FakePlatform>();
        log = std::make_shared<StringWriter>();
        setLogDestination(log);
    }
    void TearDown() override {
        stop();
        setLogDestination(nullptr);
    }
    // A daemon on the spool directory, as an agent's run would have it.
    void run(bool connected) {
        stop();
        clock = std::make_unique<FakeClock>(true);
        d = NewDaemon([this] { return clock->now(); }, [this](Duration t) { clock->sleep(t); },
                      [](std::string_view) {});
        ASSERT_FALSE(d->SetSpoolDir(dir()));
        if (connected) {
            d->SetClient(platform);
            d->SetSelfHref("/api/clouds/1/instances/ABC");
        }
    }
    // Ends the daemon as a killed process would: what it holds in memory is gone.
    void stop() {
        if (clock) clock->release();
        d.reset();
    }
    std::string dir() const { return tmp.file("audit"); }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir(), ec), end; !ec && it != end;
             it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    }
    void put(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(dir());
        std::ofstream(dir() + "/" + name, std::ios::binary) << bytes;
    }
    // The text of the entry the platform holds under that summary.
    std::string textOf(const std::string& summary) const {
        for (uint64_t id = 100; id < 200; ++id)
            if (platform->summary(id) == summary) return platform->text(id);
        return "";
    }
    static std::string lines(int from, int to) {
        std::string out;
        for (int i = from; i < to; ++i) out += fmt::format("line {} of the run\n", i);
        return out;
    }

    ostrevo::testing::TempDir tmp;
    std::shared_ptr<FakePlatform> platform;
    // Refusals the platform's override gives while it is set; outlives every daemon.
    std::atomic<bool> refuse{false};
    std::shared_ptr<StringWriter> log;
    std::unique_ptr<FakeClock> clock;
    DaemonPtr d;
};

// Never created: the next run creates the entry with the last summary and all
// of the text, then the restart line. Created and partly appended: the next run
// appends the rest at the offset the platform holds, with the summary not yet sent.
TEST_F(AuditSpool, UndeliveredTextIsSentOnceByTheNextRun) {
    // Set before any request: the entries' workers read it.
    platform->override = [&](const testing::Req& r) {
        return refuse && r.path != "/api/audit_entries" ? 503 : 0;
    };
    run(false);
    auto never = d->NewAuditEntry("first summary");
    never->WriteString(lines(0, 100));
    never->UpdateSummary("last summary");
    never->WriteString(lines(100, 120));

    // A killed process holds none of its files open (Windows removes no file that is).
    never.reset();
    stop();
    run(true);
    d->RecoverSpools();  // the first run's file
    ASSERT_TRUE(waitFor([&] { return textOf("last summary") == lines(0, 120) + restarted; }))
        << textOf("last summary");
    ASSERT_TRUE(waitFor([&] { return files().empty(); })) << files().size();
    auto creates = platform->creates();
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].form["audit_entry[summary]"], "last summary");

    auto partly = d->NewAuditEntry("second run");
    partly->WriteString(lines(0, 50));
    ASSERT_TRUE(waitFor([&] { return platform->text(partly->Id()) == lines(0, 50); }));
    refuse = true;
    partly->WriteString(lines(50, 80));
    partly->UpdateSummary("second run, later");
    ASSERT_TRUE(waitFor([&] { return platform->appends(partly->Id()).size() >= 3; }));
    uint64_t partlyId = partly->Id();

    partly.reset();
    stop();
    refuse = false;
    run(true);
    d->RecoverSpools();
    ASSERT_TRUE(waitFor([&] { return platform->text(partlyId) == lines(0, 80) + restarted; }))
        << platform->text(partlyId);
    EXPECT_EQ(platform->summary(partlyId), "second run, later");
    EXPECT_EQ(platform->offsetErrors(), 0);
    EXPECT_EQ(platform->creates().size(), 2u);
    // Everything delivered: the files are gone, and a third run finds nothing to send.
    ASSERT_TRUE(waitFor([&] { return files().empty(); })) << files().size();
    size_t requests = platform->requests().size();
    stop();
    run(true);
    d->RecoverSpools();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(platform->requests().size(), requests);
}

// A delivered entry keeps no file; text written later starts a new one.
TEST_F(AuditSpool, DeliveredTextLeavesNoFile) {
    run(true);
    // Set before any request: the entry's worker reads it.
    platform->override = [&](const testing::Req&) { return refuse ? 503 : 0; };
    auto e = d->NewAuditEntry("log");
    e->WriteString(lines(0, 10));
    ASSERT_TRUE(waitFor([&] { return platform->text(e->Id()) == lines(0, 10) && files().empty(); }))
        << files().size();
    refuse = true;
    e->WriteString(lines(10, 20));
    ASSERT_TRUE(waitFor([&] { return files().size() == 1; }));
    refuse = false;
    ASSERT_TRUE(waitFor([&] { return platform->text(e->Id()) == lines(0, 20) && files().empty(); }))
        << files().size();
    EXPECT_EQ(platform->offsetErrors(), 0);
}

// A spool whose file cannot be written falls back to memory: what it took before
// the failure still comes first, and every line arrives once, in order.
TEST_F(AuditSpool, FileThatCannotBeWrittenLosesNothing) {
    run(true);
    std::filesystem::remove_all(dir());
    auto e = d->NewAuditEntry("no room");
    std::string written;
    for (int i = 0; i < 2000; ++i) {
        e->WriteString(lines(i, i + 1));
        if (i == 1000) e->UpdateSummary("no room, later");
    }
    ASSERT_TRUE(waitFor([&] { return e->Id() != 0 && platform->text(e->Id()) == lines(0, 2000); }))
        << platform->text(e->Id()).size();
    EXPECT_EQ(platform->summary(e->Id()), "no room, later");
    EXPECT_EQ(platform->offsetErrors(), 0);
}

// Files that are not spool files, or are cut short, never stop the agent: the
// intact part of a cut one is sent, anything else is set aside, each with a log line.
TEST_F(AuditSpool, DamagedFilesAreSkippedWithALogLine) {
    const std::string head = "O21:ostrevo audit spool 1\nB1:0\nS6:killed\n";
    struct Case {
        std::string name, bytes, logged;
        bool setAside;
    } cases[] = {
        {"1-garbage.spool", "hello world\n", "damaged record at byte 0", true},
        {"2-empty.spool", "", "empty", true},
        {"3-badmark.spool", head + "A3:x y\n", "damaged record at byte 41", true},
        {"4-huge.spool", "O99999999999999:", "damaged record at byte 0", true},
        {"5-cut.spool", head + "D7:intact\n\nD20:cut sh", "cut record at byte 52", false},
    };
    for (const auto& c : cases) put(c.name, c.bytes);
    run(true);
    d->RecoverSpools();
    ASSERT_TRUE(waitFor([&] { return textOf("killed") == "intact\n" + restarted; }))
        << textOf("killed");
    EXPECT_EQ(platform->creates().size(), 1u);
    for (const auto& c : cases) {
        EXPECT_NE(log->str().find(c.logged), std::string::npos) << c.name << "\n" << log->str();
        EXPECT_EQ(std::filesystem::exists(dir() + "/" + c.name + ".bad"), c.setAside) << c.name;
    }
    ASSERT_TRUE(waitFor([&] { return files().size() == 4; })) << files().size();
}

}  // namespace
}  // namespace ostrevo::audit
