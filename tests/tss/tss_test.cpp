#include "tss/tss.h"

#include "agent/options.h"
#include "agent/state.h"
#include "lifecycle/lifecycle.h"
#include "qxclient/instance.h"
#include "support/client_stub.h"
#include "support/log_capture.h"
#include "support/scripted_client.h"
#include "support/stepped_clock.h"
#include "support/testutil.h"
#include "support/testutil_os.h"
#include "tag/tagger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::SteppedClock;
using testing::TempDir;

// A time-series host answering from a script; records the posts.
class TSSClient : public testing::ClientStub {
  public:
    net::HTTPResult PostTSS(const std::string& path, const std::string& ct,
                            const std::string& body) override {
        std::lock_guard lock(mu);
        posts.push_back({path, ct, body});
        if (answers.empty()) return testing::reply(204);
        auto a = answers.front();
        if (answers.size() > 1) answers.pop_front();
        return a;
    }
    void SetTSSHostname(const std::string& h) override {
        std::lock_guard lock(mu);
        host = h;
    }
    std::string TSSHostname() override {
        std::lock_guard lock(mu);
        return host;
    }
    std::mutex mu;
    std::deque<net::HTTPResult> answers;
    std::vector<testing::PostCall> posts;
    std::string host;
};

class FakeTags : public tag::Collection {
  public:
    Result<std::vector<std::string>> Get() override { return {held, {}}; }
    Error Replace(const std::string&, const std::vector<std::string>&) override { return {}; }
    Error Set(const std::vector<std::string>& tags) override {
        std::lock_guard lock(mu);
        for (const auto& t : tags)
            if (std::find(held.begin(), held.end(), t) == held.end()) held.push_back(t);
        return {};
    }
    Error Unset(const std::vector<std::string>& tags) override {
        std::lock_guard lock(mu);
        for (const auto& t : tags) held.erase(std::remove(held.begin(), held.end(), t), held.end());
        return {};
    }
    std::vector<std::string> tags() {
        std::lock_guard lock(mu);
        return held;
    }
    std::mutex mu;
    std::vector<std::string> held;
};

class TSSTest : public ::testing::Test {
  protected:
    void SetUp() override {
        prevClient = quorvex;
        quorvex = client;
        tag::selfCollection = tags;
        opts.boot = dir.file("state");
        opts.account = "ACC";
        std::unique_lock lock(StateLock);
        State = freshBootState("c");
        State.TSSId = "AB-12345678";
        State.TSSHostname = "tss.example";
    }
    void TearDown() override {
        if (auto d = monitoringDaemon()) d->Stop();
        clock.releaseAll();
        setMonitoringDaemon(nullptr);
        quorvex = prevClient;
        tag::selfCollection = nullptr;
        opts.boot.clear();
        monitoringActiveHook = nullptr;
        monitoringShutdownHook = nullptr;
        std::lock_guard lock(selfMu);
        self = nullptr;
    }
    void makeDaemon() {
        setMonitoringDaemon(std::make_shared<monitoring::Daemon>(
            20s, "ACC", "AB-12345678", postTSSCollectd, std::map<std::string, std::string>{},
            std::vector<monitoring::CollectorPtr>{}));
    }
    static TSSRequest query(std::multimap<std::string, std::string> q, std::string name = "") {
        TSSRequest r;
        r.query = std::move(q);
        r.name = std::move(name);
        return r;
    }
    std::string stateFile() { return testing::readFile(opts.boot); }

    TempDir dir;
    LogCapture log;
    SteppedClock clock;
    std::shared_ptr<TSSClient> client = std::make_shared<TSSClient>();
    std::shared_ptr<FakeTags> tags = std::make_shared<FakeTags>();
    qxclient::ClientPtr prevClient;
};

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
}

TEST_F(TSSTest, PosterLogsOncePerRunAndPerStatusChange) {
    client->answers = {testing::reply(503, "busy"),
                       testing::reply(503, "busy"),
                       testing::reply(204),
                       {nullptr, Error("connection refused")},
                       {nullptr, Error("connection refused")},
                       testing::reply(204, "ok")};
    EXPECT_EQ(postTSSCollectd("/p", "text/plain", "a\nb\n"),
              (std::pair<int, std::string>{503, "busy"}));
    postTSSCollectd("/p", "text/plain", "x");
    EXPECT_EQ(count(log.text(), "TSS returned 503 for https://tss.example/p -- busy"), 1u);
    postTSSCollectd("/p", "text/plain", "x");
    EXPECT_EQ(count(log.text(), "TSS returned 204 for https://tss.example/p -- "), 1u);
    EXPECT_EQ(postTSSCollectd("/p", "text/plain", "x"),
              (std::pair<int, std::string>{500, "connection refused"}));
    postTSSCollectd("/p", "text/plain", "x");
    EXPECT_EQ(count(log.text(), "TSS error for https://tss.example/p: connection refused"), 1u);
    // After failures the same status as before the failures is logged again.
    EXPECT_EQ(postTSSCollectd("/p", "text/plain", "x"), (std::pair<int, std::string>{204, "ok"}));
    EXPECT_EQ(count(log.text(), "TSS returned 204"), 2u);
    EXPECT_EQ(client->posts[0].body, "a\nb\n");
    EXPECT_EQ(client->posts[0].contentType, "text/plain");
}

TEST_F(TSSTest, PosterDebugLinesFlattenTheBody) {
    setLogLevel(1);
    postTSSCollectd("/p", "text/plain", "PUTVAL a 1:1\nPUTVAL b 1:2\n");
    EXPECT_TRUE(log.has("TSS request /p -- PUTVAL a 1:1 || PUTVAL b 1:2 || "));
    setLogLevel(0);
}

TEST_F(TSSTest, ControlSwitchesTheDaemonAndTheTags) {
    EXPECT_EQ(handlePutTSSControl(query({{"enable_monitoring", "true"}})).body,
              "monitoring not initialized");
    makeDaemon();
    auto d = monitoringDaemon();
    struct Case {
        std::multimap<std::string, std::string> q;
        int status;
        std::string body, stored;
        bool enabled;
    } cases[] = {
        {{{"enable_monitoring", "true"}}, 200, "", "all", true},
        {{{"enable_monitoring", "false"}}, 200, "", "none", false},
        {{{"enable_monitoring", "ALL"}}, 200, "", "all", true},
        {{{"enable_monitoring", "yes"}},
         400,
         "enable_monitoring parameter is not in all|extra|false|none|true|util",
         "all",
         true},
        {{{"enable_monitoring", "none"}, {"tss_id", "ab-12345678"}},
         400,
         "tss_id parameter not a valid monitoring id format",
         "all",
         true},
        {{{"tss_id", "AB-1234567"}},
         400,
         "tss_id parameter not a valid monitoring id format",
         "all",
         true},
        {{{"enable_monitoring", "Util"}}, 200, "", "util", true},
    };
    for (const auto& c : cases) {
        auto rep = handlePutTSSControl(query(c.q));
        EXPECT_EQ(rep.status, c.status) << c.q.begin()->second;
        EXPECT_EQ(rep.body, c.body) << c.q.begin()->second;
        {
            std::shared_lock lock(StateLock);
            EXPECT_EQ(State.MonFeatures, c.stored) << c.q.begin()->second;
        }
        EXPECT_EQ(d->Enabled(), c.enabled) << c.q.begin()->second;
        EXPECT_EQ(tags->tags(), c.enabled ? monitoringStateTags() : std::vector<std::string>{})
            << c.q.begin()->second;
    }
    EXPECT_EQ(d->Features.load(), 1);
    EXPECT_NE(stateFile().find("\"mon_features\":\"util\""), std::string::npos);
    EXPECT_TRUE(log.has("TSS monitoring_enable set to 'util'"));

    EXPECT_EQ(handlePutTSSControl(query({{"tss_id", "CD-1234567890"}})).status, 200);
    EXPECT_EQ(d->TSSId(), "CD-1234567890");
    EXPECT_TRUE(log.has("TSS tss_id changed from AB-12345678 to CD-1234567890"));
    EXPECT_EQ(handleGetTSSControl({}).body,
              "{\"enable_monitoring\":\"util\", \"tss_id\":\"CD-1234567890\"}");
}

TEST_F(TSSTest, HostnameLosesItsSchemeAndRefusesOddCharacters) {
    auto rep = handlePutTSSHostname(query({{"hostname", "https://tss-2.example.com:8443"}}));
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "");
    EXPECT_EQ(client->TSSHostname(), "tss-2.example.com:8443");
    EXPECT_NE(stateFile().find("\"tss_hostname\":\"tss-2.example.com:8443\""), std::string::npos);
    EXPECT_TRUE(log.has("TSS hostname changed from tss.example to tss-2.example.com:8443"));
    for (std::string bad : {"tss_host.example", "", "http://"}) {
        auto r = handlePutTSSHostname(query({{"hostname", bad}}));
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, "hostname parameter missing or not a valid hostname format");
    }
    EXPECT_EQ(handleGetTSSHostname({}).body, "tss-2.example.com:8443");
    EXPECT_TRUE(log.has("Deprecation warning: the TSS hostname API resource is no longer needed"));
}

TEST_F(TSSTest, CollectdPassthrough) {
    TSSRequest r;
    r.uri = "/orv/tss/collectdv5";
    r.body = "PUTVAL x/y 1:1\n";
    EXPECT_EQ(handlePostTSSCollectd(r).body, "TSS Hostname not set.");
    client->SetTSSHostname("tss.example");
    client->answers = {testing::reply(200, "fine")};
    struct {
        std::string uri, path;
    } cases[] = {{"/orv/tss/collectdv5", "/push/acct/ACC/collectdv5"},
                 {"/orv/tss/collectdv4", "/push/acct/ACC/collectdv4"},
                 {"/orv/tss/collectdv4?x=1", "/push/acct/ACC/collectdv5"}};
    for (const auto& c : cases) {
        r.uri = c.uri;
        r.contentType = "text/plain";
        auto rep = handlePostTSSCollectd(r);
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(rep.body, "fine");
        EXPECT_EQ(client->posts.back().path, c.path);
        EXPECT_EQ(client->posts.back().body, r.body);
    }
    r.body = std::string(MiB + 10, 'z');
    handlePostTSSCollectd(r);
    EXPECT_EQ(client->posts.back().body.size(), MiB);
}

TEST_F(TSSTest, PluginsPutGetDelete) {
    EXPECT_EQ(handlePutTSSPlugin(query({{"executable", "/bin/true"}}, "p")).body,
              "monitoring not initialized");
    EXPECT_EQ(handleDeleteTSSPlugin(query({}, "p")).body, "monitoring not initialized");
    makeDaemon();
    auto d = monitoringDaemon();
    EXPECT_EQ(handleGetTSSPlugins({}).body, "{}");
    EXPECT_EQ(handlePutTSSPlugin(query({}, "p")).body,
              "Custom Monitoring Plugin parameter 'executable' not set.");
    auto missing = handlePutTSSPlugin(query({{"executable", dir.file("none.ps1")}}, "p"));
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Provided executable path is not valid: " + dir.file("none.ps1") +
                                ": stat " + dir.file("none.ps1") + ": " +
                                testing::missingFileText());

    std::string exe = dir.file("p.ps1");
    testing::writeFile(exe, "echo");
    TSSRequest put = query({{"arguments[]", "q1"}}, "p");
    put.postForm = {{"executable", exe}, {"arguments[]", "b1"}};
    EXPECT_EQ(handlePutTSSPlugin(put).status, 204);
    auto first = d->plugin("p");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Args(), (std::vector<std::string>{"b1", "q1"}));
    EXPECT_EQ(handlePutTSSPlugin(put).status, 200);
    EXPECT_EQ(d->plugin("p"), first);  // nothing replaced
    EXPECT_EQ(handlePutTSSPlugin(query({{"executable", exe}}, "r")).status, 204);

    // The path as a JSON string (a Windows one has backslashes to escape).
    const std::string exeJson = nlohmann::json(exe).dump();
    std::string want = "{\"p\":{\"arguments\":[\"b1\",\"q1\"],\"executable\":" + exeJson +
                       "},\"r\":{\"executable\":" + exeJson + "}}";
    EXPECT_EQ(handleGetTSSPlugins({}).body, want);
    EXPECT_EQ(handleGetTSSPlugin(query({}, "r")).body, "{\"r\":{\"executable\":" + exeJson + "}}");
    auto nf = handleGetTSSPlugin(query({}, "zz"));
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, "Custom Monitoring Plugin not found: zz");
    EXPECT_NE(stateFile().find("\"tss_plugins\":{\"p\":{\"executable\":" + exeJson +
                               ",\"arguments\":[\"b1\",\"q1\"]}"),
              std::string::npos);

    auto del = handleDeleteTSSPlugin(query({}, "zz"));
    EXPECT_EQ(del.status, 404);
    EXPECT_EQ(del.body, "Custom Monitoring Plugin not found.");
    EXPECT_EQ(handleDeleteTSSPlugin(query({}, "p")).status, 204);
    EXPECT_FALSE(d->plugin("p"));
    EXPECT_EQ(handleGetTSSPlugins({}).body, "{\"r\":{\"executable\":" + exeJson + "}}");
}

TEST_F(TSSTest, SetupFromTheInstanceRecord) {
    {
        std::lock_guard lock(selfMu);
        self = qxclient::newInstance({{"href", "/api/clouds/1/instances/1"}});
    }
    setupMonitoring();
    EXPECT_TRUE(log.has("Monitoring info from API1.5: server= id="));
    EXPECT_FALSE(monitoringDaemon());

    {
        std::unique_lock lock(StateLock);
        State.MonFeatures = "extra";
        State.TSSPlugins["p"] = {dir.file("gone.ps1"), {"a"}};
    }
    {
        std::lock_guard lock(selfMu);
        self = qxclient::newInstance({{"href", "/api/clouds/1/instances/1"},
                                      {"monitoring_id", "EF-12345678"},
                                      {"monitoring_collector_http", "tss.sandbox"}});
    }
    setupMonitoring();
    auto d = monitoringDaemon();
    ASSERT_TRUE(d);
    EXPECT_TRUE(log.has("Monitoring info from API1.5: server=tss.sandbox id=EF-12345678"));
    EXPECT_EQ(client->TSSHostname(), "tss.sandbox");
    EXPECT_EQ(d->Features.load(), 2);
    EXPECT_TRUE(d->Enabled());
    EXPECT_EQ(d->TSSId(), "EF-12345678");
    ASSERT_TRUE(d->plugin("p"));
    EXPECT_EQ(d->plugin("p")->Args(), std::vector<std::string>{"a"});
    EXPECT_EQ(tags->tags(), monitoringStateTags());
    ASSERT_TRUE(monitoringActiveHook);
    EXPECT_TRUE(monitoringActiveHook());
    ASSERT_TRUE(clock.waitSleeps(1));
    ASSERT_TRUE(monitoringShutdownHook);
    auto p = d->plugin("p");
    monitoringShutdownHook();
    EXPECT_FALSE(d->plugin("p"));
    EXPECT_FALSE(d->Enabled());
    EXPECT_TRUE(p->waitIdle(10s));
}

}  // namespace
}  // namespace ostrevo
