#include "lifecycle/lifecycle.h"

#include <nlohmann/json.hpp>
#include "agent/defaults.h"
#include "audit/audit.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/streams.h"
#include "sandbox/sandbox.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/scoped_env.h"
#include "support/scripted_client.h"
#include "tag/tagger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using testing::FixedInstance;
using testing::LogCapture;
using testing::reply;
using testing::ScopedEnv;
using testing::ScopedOverride;
using testing::ScriptedClient;

constexpr const char* declarePath = "/api/corridon/booter/declare";
constexpr const char* recordPath = "/api/corridon/state_recorder/record";
const std::string href = "/api/clouds/3/instances/ABC";

// The sandbox's instance-metadata service, answering every id lookup the same way.
class MetadataService {
  public:
    MetadataService(int status, std::string body) {
        sandbox::Reply r;
        r.status = status;
        r.body = std::move(body);
        sb_.always("metadata", "GET", idPath, r);
    }
    std::string url() const { return sb_.metadataUrl(); }
    std::vector<sandbox::Request> requests() const { return sb_.requests("metadata", idPath); }

    static constexpr const char* idPath = "/latest/meta-data/instance-id";

  private:
    sandbox::Sandbox sb_;
};

// An audit daemon that never reaches the platform and sleeps only briefly.
audit::DaemonPtr quietDaemon() {
    return audit::NewDaemon(
        nullptr, [](Duration) { std::this_thread::sleep_for(1ms); }, [](std::string_view) {});
}

class LifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log = capture.sink();
        client = std::make_shared<ScriptedClient>();
        quorvex = client;
        setAgentId("client-7", "s3cr3t");
        {
            std::lock_guard lock(selfMu);
            self = nullptr;
        }
        cloudResourceUid.clear();
        selfCheckMode = false;
    }
    void TearDown() override {
        quorvex = nullptr;
        tag::QXclient = nullptr;
        tag::selfCollection = nullptr;
        ad = nullptr;
        monitoringActiveHook = nullptr;
        selfCheckMode = false;
        std::lock_guard lock(selfMu);
        self = nullptr;
    }

    void instanceOnCloud(int cloud, const std::string& h = href) {
        client->setSelf({std::make_shared<FixedInstance>(h, cloud), {}});
    }
    bool logged(const std::string& text) const {
        return log->str().find(text) != std::string::npos;
    }

    const std::string agent = "qx-instance-377149e444e5faf31bb722aa4d7e7f2e9d2dcdbe-client-7";
    const std::string declareBody =
        "agent_id=" + agent +
        "&ostre_vo_version=Ostrevo+10.1.2+-+2026-12-20+06%3A00%3A00+-+0123abcd&q_x_version=24";

    ScopedOverride<std::string> version{VERSION, "Ostrevo 10.1.2 - 2026-12-20 06:00:00 - 0123abcd"};
    LogCapture capture;
    std::shared_ptr<StringWriter> log;
    std::vector<Duration> sleeps;
    ScopedOverride<std::function<void(Duration)>> sleep{
        timeSleep, [this](Duration d) { sleeps.push_back(d); }};
    std::shared_ptr<ScriptedClient> client;
};

TEST(AgentId, HashesIdStarSecretAndAppendsTheId) {
    setAgentId("client-7", "s3cr3t");
    EXPECT_EQ(agentId, "qx-instance-377149e444e5faf31bb722aa4d7e7f2e9d2dcdbe-client-7");
    EXPECT_EQ(agentId.size(), 12u + 40 + 1 + 8);
    setAgentId("client-7", "s3cr3u");
    EXPECT_EQ(agentId, "qx-instance-e37cab1f969d1e15352d8d5f34ee102d73c8f26e-client-7");
    setAgentId("client-8", "s3cr3t");
    EXPECT_EQ(agentId.substr(0, 12), "qx-instance-");
    EXPECT_NE(agentId.substr(12, 40), "377149e444e5faf31bb722aa4d7e7f2e9d2dcdbe");
    EXPECT_TRUE(agentId.ends_with("-client-8"));
}

TEST_F(LifecycleTest, DeclarationStatuses) {
    struct {
        net::HTTPResult answer;
        std::string error;  // empty: success
    } cases[] = {
        {reply(204), ""},
        {reply(499, "unknown instance"),
         "Error in declare, expected 204 got 499. This means that Corridon doesn't know about this "
         "instance, this is supposed to resolve itself within a couple of minutes. (The server "
         "said: <<unknown instance>>)"},
        {reply(422, "bad version"),
         "Error in declare, expected 204 got 422 Unprocessable Entity. "
         "Request info: <<" +
             declareBody + ">. Server says <<bad version>>"},
        {reply(200, "ignored"), "Error in declare, expected 204 got 200 OK"},
        {reply(503, "ignored"), "Error in declare, expected 204 got 503 Service Unavailable"},
        {{nullptr, Error("connection reset")}, "Error in declare: connection reset"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.error);
        log = std::make_shared<StringWriter>();
        setLogDestination(log);
        client->script(declarePath, {c.answer});
        Error err = declare();
        auto last = client->posts().back();
        EXPECT_EQ(last.path, declarePath);
        EXPECT_EQ(last.contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(last.body, declareBody);
        if (c.error.empty()) {
            EXPECT_FALSE(err);
            EXPECT_TRUE(logged("Booter/declare successful " + declareBody + "\n")) << log->str();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.message(), c.error);
            EXPECT_TRUE(logged(c.error + "\n")) << log->str();  // every failure leaves a line
        }
    }
}

TEST_F(LifecycleTest, DeclarationCarriesTheResourceIdEscaped) {
    cloudResourceUid = "i-0a b/c";
    client->script(declarePath, {reply(204)});
    EXPECT_FALSE(declare());
    EXPECT_EQ(client->posts().back().body, declareBody + "&resource_uid=i-0a+b%2Fc");
}

// The whole start-up path: lookup, hand-over, metadata (a 404 with a text body
// still names the resource), and a declaration retried until it is accepted.
TEST_F(LifecycleTest, EstablishSelfFindsHandsOverAndRetriesTheDeclaration) {
    MetadataService metadata(404, "i-0123 abc/x");
    ScopedEnv url("ORV_METADATA_URL", metadata.url() + "/");
    ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");  // a proxy would fail the lookup
    instanceOnCloud(3);
    ad = quietDaemon();
    client->script(declarePath, {reply(200), reply(499, "later"), reply(204)});

    ASSERT_FALSE(establishSelf()) << log->str();

    auto lookups = metadata.requests();
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].method, "GET");
    EXPECT_EQ(lookups[0].target, "/latest/meta-data/instance-id");
    EXPECT_EQ(cloudResourceUid, "i-0123 abc/x");
    auto declares = client->posts(declarePath);
    ASSERT_EQ(declares.size(), 3u);
    for (auto& d : declares) EXPECT_EQ(d.body, declareBody + "&resource_uid=i-0123+abc%2Fx");
    EXPECT_EQ(sleeps, (std::vector<Duration>{1s, 2s}));

    EXPECT_EQ(SelfHref(), href);
    EXPECT_EQ(ad->Client(), client);
    EXPECT_EQ(ad->SelfHref(), href);
    EXPECT_EQ(tag::QXclient, client);
    auto* tags = dynamic_cast<tag::tagger*>(tag::selfCollection.get());
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(tags->Href(), href);

    EXPECT_TRUE(logged("Found self: " + href + "\n"));
    EXPECT_TRUE(logged("Error in declare, expected 204 got 200 OK\n"));
    EXPECT_TRUE(logged("doesn't know about this instance"));
    EXPECT_TRUE(logged("Booter/declare successful "));
}

TEST_F(LifecycleTest, SelfCheckGivesUpAfterThreeAttempts) {
    selfCheckMode = true;
    client->setSelf({nullptr, Error("401 Unauthorized")});
    Error err = establishSelf();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "401 Unauthorized");
    EXPECT_EQ(client->selfCalls(), 3);
    EXPECT_TRUE(client->posts(declarePath).empty());
    EXPECT_EQ(SelfHref(), "");

    sleeps.clear();
    instanceOnCloud(0);
    client->script(declarePath, {reply(200)});
    err = establishSelf();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Error in declare, expected 204 got 200 OK");
    EXPECT_EQ(client->posts(declarePath).size(), 3u);
    EXPECT_EQ(sleeps, (std::vector<Duration>{1s, 2s, 4s}));
}

TEST_F(LifecycleTest, MetadataOnlyForCloudsOneToNinetyNine) {
    MetadataService metadata(200, "i-99");
    ScopedEnv url("ORV_METADATA_URL", metadata.url());
    for (int cloud : {0, 100, 250}) {
        SCOPED_TRACE(cloud);
        instanceOnCloud(cloud);
        ASSERT_FALSE(findSelf());
        EXPECT_FALSE(populateCloudResourceUid());
        EXPECT_EQ(cloudResourceUid, "");
    }
    EXPECT_TRUE(metadata.requests().empty());

    instanceOnCloud(99);
    ASSERT_FALSE(findSelf());
    EXPECT_FALSE(populateCloudResourceUid());
    EXPECT_EQ(cloudResourceUid, "i-99");
    EXPECT_EQ(metadata.requests().size(), 1u);
}

TEST_F(LifecycleTest, UnreachableMetadataLeavesTheIdEmptyAndStillDeclares) {
    int port;
    {
        MetadataService gone(200, "");
        port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
    }
    ScopedEnv url("ORV_METADATA_URL", "http://127.0.0.1:" + std::to_string(port));
    instanceOnCloud(5);
    ASSERT_FALSE(findSelf());
    EXPECT_TRUE(populateCloudResourceUid());
    EXPECT_EQ(cloudResourceUid, "");

    client->script(declarePath, {reply(204)});
    EXPECT_FALSE(establishSelf());
    EXPECT_EQ(client->posts(declarePath).back().body, declareBody);
}

TEST_F(LifecycleTest, StateReports) {
    struct {
        std::string state, kind;
        net::HTTPResult answer;
        std::string body, error;
    } cases[] = {
        {"booting", "", reply(200), "agent_id=" + agent + "&state=booting", ""},
        {"decommissioned", "terminate", reply(200),
         "agent_id=" + agent + "&state=decommissioned&kind=terminate", ""},
        {"operational", "", reply(204), "agent_id=" + agent + "&state=operational",
         "State update to operational failed: 204 No Content"},
        {"stranded",
         "",
         {nullptr, Error("timeout")},
         "agent_id=" + agent + "&state=stranded",
         "State update to stranded failed: timeout"},
        // A kind from the platform cannot add form fields of its own.
        {"decommissioned", "stop&state=operational", reply(200),
         "agent_id=" + agent + "&state=decommissioned&kind=stop%26state%3Doperational", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        client->script(recordPath, {c.answer});
        Error err = reportState(c.state, c.kind);
        auto last = client->posts().back();
        EXPECT_EQ(last.path, recordPath);
        EXPECT_EQ(last.body, c.body);
        if (c.error.empty()) {
            EXPECT_FALSE(err);
            EXPECT_TRUE(logged("State update (" + c.state + ") successful\n"));
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.message(), c.error);
            EXPECT_TRUE(logged(c.error + "\n"));
        }
    }
}

TEST_F(LifecycleTest, AccessorsBeforeAndAfterTheLookup) {
    EXPECT_EQ(SelfHref(), "");
    EXPECT_FALSE(findCloudSpecificAttr().has_value());
    client->setSelf({std::make_shared<FixedInstance>(href, 1, nlohmann::json{{"uca", true}}), {}});
    ASSERT_FALSE(findSelf());
    EXPECT_EQ(SelfHref(), href);
    auto attrs = findCloudSpecificAttr();
    ASSERT_TRUE(attrs.has_value());
    EXPECT_EQ((*attrs)["uca"], true);

    // A failed lookup is reported and logs nothing of its own.
    client->setSelf({nullptr, Error("boom")});
    log = std::make_shared<StringWriter>();
    setLogDestination(log);
    Error err = findSelf();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "boom");
    EXPECT_EQ(log->str(), "");
}

TEST_F(LifecycleTest, ReEstablishSelfRedoesEveryStepUntilAllSucceed) {
    const std::string newHref = "/api/clouds/3/instances/NEW";
    instanceOnCloud(3, newHref);
    tag::QXclient = client;
    // The collection of the instance that died; whoever holds it must follow.
    auto held = std::make_shared<tag::tagger>(href);
    tag::selfCollection = held;
    client->script(declarePath, {reply(204)});
    client->script("/api/tags/multi_add", {reply(204)});
    // The final-state report gives up after its own ten attempts the first time.
    std::vector<net::HTTPResult> reports(10, reply(500));
    reports.push_back(reply(200));
    client->script(recordPath, reports);
    ad = quietDaemon();
    monitoringActiveHook = [] { return true; };

    reEstablishSelf();

    EXPECT_EQ(client->reAuthCalls(), 2);  // the failed final report repeats the whole step
    EXPECT_EQ(client->selfCalls(), 2);
    EXPECT_EQ(client->posts(declarePath).size(), 2u);
    auto finals = client->posts(recordPath);
    ASSERT_EQ(finals.size(), 11u);
    EXPECT_EQ(finals.back().body, "agent_id=" + agent + "&state=operational");
    EXPECT_EQ(sleeps, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 1s}));
    EXPECT_EQ(ad->SelfHref(), newHref);
    auto adds = client->posts("/api/tags/multi_add");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].body,
              "resource_hrefs[]=" + formEscape(newHref) + "&tags[]=qx_monitoring%3Astate%3Dauth");
    EXPECT_EQ(tag::selfCollection, held);
    EXPECT_EQ(held->Href(), newHref);

    // Without monitoring no tag is written.
    monitoringActiveHook = [] { return false; };
    reEstablishSelf();
    EXPECT_EQ(client->posts("/api/tags/multi_add").size(), 1u);
}

}  // namespace
}  // namespace ostrevo
