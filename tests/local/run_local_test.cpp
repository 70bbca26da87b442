// Local runs through handleRunBundle with a scripted platform: the waits for an
// audit entry, the scheduler request and the failures that become statuses.
#include "local/run_local.h"
#include "audit/audit.h"
#include "base/misc.h"
#include "qxclient/client.h"
#include "support/log_capture.h"
#include "support/response_recorder.h"
#include "support/scripted_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using testing::ResponseRecorder;

class LocalRun : public ::testing::Test {
  protected:
    void SetUp() override {
        savedSleep = timeSleep;
        savedCreate = createAuditEntry;
        client = std::make_shared<testing::ScriptedClient>();
        quorvex = client;
    }
    void TearDown() override {
        timeSleep = savedSleep;
        createAuditEntry = savedCreate;
        quorvex = nullptr;
        ad = nullptr;
    }
    struct Answer {
        int status;
        std::string body;
    };
    Answer run(const std::string& kind, const std::string& query) {
        net::LocalRequest req;
        req.Method = "POST";
        req.Path = "/orv/run/" + kind;
        req.RawQuery = query;
        req.Params["kind"] = kind;
        ResponseRecorder w;
        handleRunBundle(req, w);
        return {w.status, w.body};
    }

    std::function<void(Duration)> savedSleep;
    decltype(createAuditEntry) savedCreate;
    std::shared_ptr<testing::ScriptedClient> client;
    testing::LogCapture log;
};

TEST_F(LocalRun, NoAuditEntryWithinAMinuteAnswers502AndAsksNoBundle) {
    // The daemon has no client, so its entries never get a platform id.
    ad = audit::NewDaemon(nullptr, [](Duration) { std::this_thread::sleep_for(1ms); });
    std::vector<Duration> sleeps;
    timeSleep = [&](Duration d) { sleeps.push_back(d); };
    auto w = run("recipe", "name=web::install");
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.body, "Cannot create audit entry for run/recipe");
    EXPECT_EQ(sleeps, std::vector<Duration>(120, 500ms));
    EXPECT_TRUE(client->posts().empty());
}

TEST_F(LocalRun, SchedulerGetsTheSortedQueryWithTheAuditIdAndItsFailuresBecomeStatuses) {
    createAuditEntry = [](const std::string& summary, std::shared_ptr<aeForwarder> f) {
        EXPECT_EQ(summary, "Starting local run_quillet");
        (void)f->Write("banner\n");
        return uint64_t{7};
    };
    const std::string path = "/api/corridon/scheduler/bundle_quillet?a=x+y&audit_id=7&b=2";
    struct Case {
        net::HTTPResult answer;
        int status;
        std::string body;
    };
    std::vector<Case> cases = {
        {{nullptr, Error("connection refused")}, 502, "banner\n"},
        {testing::reply(404, "unknown quillet"), 404, "banner\nunknown quillet"},
        {testing::reply(200, "not json"), 200, "banner\nError reading or unmarshalling bundle: "},
        {testing::reply(200, R"({"json_class":"Quorvex::Nothing","data":[]})"), 200,
         "banner\nError parsing executable bundle: "},
    };
    for (auto& tc : cases) {
        client->script(path, {tc.answer});
        // A given audit id is replaced; other values keep their order.
        auto w = run("quillet", "b=2&audit_id=99&a=x%20y");
        // The banner went out first, so the status stays and the failure follows it.
        EXPECT_EQ(w.status, 200) << tc.body;
        EXPECT_THAT(w.body, ::testing::StartsWith(tc.body));
    }
    ASSERT_EQ(client->posts(path).size(), cases.size());
    EXPECT_EQ(client->posts(path)[0].contentType, "application/json");
    EXPECT_EQ(client->posts(path)[0].body, "");
    EXPECT_TRUE(log.has("Created audit entry 7 for run/quillet"));
}

TEST_F(LocalRun, WithNothingStreamedTheFailureSetsTheStatus) {
    createAuditEntry = [](const std::string&, std::shared_ptr<aeForwarder>) { return uint64_t{8}; };
    const std::string path = "/api/corridon/scheduler/bundle_recipe?audit_id=8";
    client->script(path, {{nullptr, Error("connection refused")}});
    auto w = run("recipe", "");
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.body, "");
    client->script(path, {testing::reply(403, "forbidden recipe")});
    w = run("recipe", "");
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "forbidden recipe");
    client->script(path, {testing::reply(200, "[]")});
    w = run("recipe", "");
    EXPECT_EQ(w.status, 500);
    EXPECT_THAT(w.body, ::testing::StartsWith("Error reading or unmarshalling bundle: "));
    EXPECT_TRUE(log.has("Error reading or unmarshalling bundle: "));
}

TEST_F(LocalRun, ForwarderStopsWhenTheRequestEnds) {
    ResponseRecorder w;
    aeForwarder f(w);
    EXPECT_EQ(f.Write("during\n").value, 7u);
    f.end();
    EXPECT_EQ(f.Write("after\n").value, 6u);
    EXPECT_EQ(w.body, "during\n");
}

}  // namespace
}  // namespace ostrevo
