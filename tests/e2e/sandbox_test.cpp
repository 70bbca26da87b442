// The sandbox platform over loopback, spoken to with libcurl as the agent does.
#include "sandbox/sandbox.h"
#include "sandbox_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using ostrevo::sandbox::Reply;
using ostrevo::sandbox::Request;
using ostrevo::sandbox::Sandbox;
using ostrevo::testing::Http;

// Tests the sandbox inside the test process: requests go in over its sockets, while scripted
// replies, files, bundles and tags are set, and recorded traffic read back, directly on the
// object. Every test gets a fresh Sandbox, so no state carries over between them. The shared
// client is built from the sandbox's CA file, so sb has to be declared before http. Tests that
// need a token get it from the real OAuth endpoint, and that exchange counts in the recorded
// requests and connections like any other.
class SandboxTest : public ::testing::Test {
  protected:
    Sandbox sb;
    Http http{sb.caFile()};
    std::string api(const std::string& path) { return "https://" + sb.apiHost() + path; }
    std::string token() {
        auto r = http.post(api("/api/oauth2"),
                           "grant_type=client_credentials&client_id=c&"
                           "client_secret=s&q_x_version=24");
        // EXPECT and not ASSERT, because a fatal assertion can only return from a void function.
        // After a refusal the test goes on with whatever the body yields, and a body that is not
        // JSON makes parse throw.
        EXPECT_EQ(r.status, 200) << r.body;
        return nlohmann::json::parse(r.body).value("access_token", "");
    }
};

TEST_F(SandboxTest, TlsIsVerifiedAgainstItsOwnCA) {
    Http system("");  // the system trust store does not know the sandbox CA
    EXPECT_EQ(system.get(api("/api/oauth2")).code, CURLE_PEER_FAILED_VERIFICATION);
    for (const std::string& host : {sb.apiHost(), "localhost:" + sb.apiHost().substr(10)}) {
        auto r = http.get("https://" + host + "/nothing");
        EXPECT_EQ(r.code, CURLE_OK) << host << ": " << curl_easy_strerror(r.code);
        EXPECT_EQ(r.status, 404);
    }
    auto r = http.get("https://" + sb.storageHost() + "/missing");
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 404);
}

TEST_F(SandboxTest, OAuthIssuesTokensThatOpenTheInstance) {
    sb.setCredentials("id1", "sec1");
    // Set before a token is issued, and expected back as expires_in.
    sb.setTokenLifetime(600);
    auto bad = http.post(api("/api/oauth2"),
                         "grant_type=client_credentials&client_id=id1&client_secret=nope");
    EXPECT_EQ(bad.status, 400);
    auto ok = http.post(api("/api/oauth2"),
                        "grant_type=client_credentials&client_id=id1&"
                        "client_secret=sec1&q_x_version=24&ostre_vo_version=10.0.0");
    ASSERT_EQ(ok.status, 200);
    // rfind from position 0 is a prefix test, so a charset after the media type would still pass.
    EXPECT_EQ(ok.header("Content-Type").rfind("application/json", 0), 0u);
    EXPECT_FALSE(ok.header("Date").empty());
    auto j = nlohmann::json::parse(ok.body);
    EXPECT_EQ(j["expires_in"], 600);
    EXPECT_EQ(j["api_url"], "https://" + sb.apiHost());
    EXPECT_EQ(j["router_url"], "wss://" + sb.apiHost());
    std::string tok = j["access_token"];

    // A missing token and an unknown one are refused alike, with 401.
    EXPECT_EQ(http.get(api("/api/session/instance")).status, 401);
    EXPECT_EQ(http.get(api("/api/session/instance"), "forged").status, 401);
    auto inst = http.get(api("/api/session/instance"), tok);
    ASSERT_EQ(inst.status, 200);
    auto links = nlohmann::json::parse(inst.body)["links"];
    EXPECT_EQ(links[0]["rel"], "self");
    EXPECT_EQ(links[0]["href"], "/api/clouds/1/instances/ABC");
    EXPECT_EQ(http.post(api("/api/corridon/booter/declare"), "agent_id=a").status, 401);
}

TEST_F(SandboxTest, ScriptedRepliesTakePrecedenceInOrder) {
    sb.once("api", "GET", "/x", Reply{201, {{"X-N", "1"}}, "first"});
    sb.once("api", "GET", "/x", Reply{202, {}, "second"});
    // A standing reply answers only when no one-time reply is left for the request: the first two
    // GETs use up 201 and 202, and the third gets 203. The method "*" makes it answer the POST as
    // well.
    sb.always("api", "*", "/x", Reply{203, {}, "always"});
    EXPECT_EQ(http.get(api("/x")).body, "first");
    EXPECT_EQ(http.get(api("/x")).body, "second");
    EXPECT_EQ(http.get(api("/x")).status, 203);
    EXPECT_EQ(http.post(api("/x"), "").status, 203);
    sb.clear("api", "*", "/x");
    EXPECT_EQ(http.get(api("/x")).status, 404);

    // The handler sees the path without its query, the query without the question mark, and form
    // values already decoded: b+c%26d arrives as "b c&d".
    sb.handle("api", "POST", "/echo/*", [](const Request& r) {
        return Reply{200, {}, r.path + "|" + r.query + "|" + r.form().at("a")};
    });
    EXPECT_EQ(http.post(api("/echo/1?q=2"), "a=b+c%26d").body, "/echo/1|q=2|b c&d");

    sb.once("api", "GET", "/slow", Reply{200, {}, "late", std::chrono::milliseconds(300)});
    // The clock starts before the request, and only a lower bound is checked, so a slow machine
    // cannot fail the test.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http.get(api("/slow")).body, "late");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

    Reply cut{200, {}, std::string(1000, 'z')};
    // Half of the 1000 bytes arrive before the connection ends. libcurl reports an error, yet the
    // body keeps its 500 bytes because the callback appends them as they come.
    cut.closeMidBody = true;
    sb.once("api", "GET", "/cut", cut);
    auto r = http.get(api("/cut"));
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_EQ(r.body.size(), 500u);

    // Filler after the body, and a paced body: ten chunks a second.
    Reply padded{200, {}, "head"};
    // The filler counts towards Content-Length: 4 bytes of "head" plus 200000 make 200004.
    padded.padding = 200000;
    sb.once("api", "GET", "/padded", padded);
    auto p = http.get(api("/padded"));
    EXPECT_EQ(p.header("Content-Length"), "200004");
    EXPECT_EQ(p.body, "head" + std::string(200000, 'p'));
    Reply paced{200, {}, std::string(300, 'q')};
    // At ten chunks a second, 1000 bytes a second means 100 bytes a chunk, so 300 bytes take three
    // chunks. Only the two 100 ms gaps between them are certain, hence the 200 ms bound below.
    paced.bytesPerSecond = 1000;
    sb.once("api", "GET", "/paced", paced);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http.get(api("/paced")).body, std::string(300, 'q'));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));

    // The scripted reply goes ahead of the built-in declare endpoint, even for a request with a
    // good token.
    sb.once("api", "POST", "/api/corridon/booter/declare", Reply{499, {}, "unknown yet"});
    auto d = http.post(api("/api/corridon/booter/declare"), "agent_id=a", token());
    EXPECT_EQ(d.status, 499);
    // libcurl passes the status line to the header callback first, so it is entry 0; the expected
    // prefix is 13 characters long.
    EXPECT_EQ(d.headers.at(0).substr(0, 13), "HTTP/1.1 499 ");
}

TEST_F(SandboxTest, RecordsRequestsOnReusedConnections) {
    // This exchange is the first of the three requests counted below.
    std::string tok = token();
    http.post(api("/api/corridon/booter/declare"), "agent_id=qx-instance-1&q_x_version=24", tok);
    http.get(api("/api/session/instance"), tok);
    EXPECT_EQ(sb.connections("api"), 1u);  // three requests, one connection

    auto decl = sb.requests("api", "/api/corridon/booter/declare");
    ASSERT_EQ(decl.size(), 1u);
    EXPECT_EQ(decl[0].method, "POST");
    EXPECT_EQ(decl[0].header("authorization"), "Bearer " + tok);
    // The client sends X-API-VERSION, so this also checks that the lookup ignores case.
    EXPECT_EQ(decl[0].header("X-Api-Version"), "1.5");
    EXPECT_EQ(decl[0].form().at("agent_id"), "qx-instance-1");
    EXPECT_EQ(sb.requests().size(), 3u);
    // One such request is already on record, which satisfies a count of one. A count of two cannot
    // be reached, so the next call has to give up after 50 ms and return false.
    EXPECT_TRUE(sb.waitForRequests("api", "/api/session/instance", 1));
    EXPECT_FALSE(
        sb.waitForRequests("api", "/api/session/instance", 2, std::chrono::milliseconds(50)));

    // The request comes from a second thread so that the wait below can begin before it arrives.
    // The thread has its own client, since a curl handle must not be used by two threads at once,
    // and it must be joined before the test returns.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Http other(sb.caFile());
        other.get(sb.metadataUrl() + "/latest/meta-data/instance-id");
    });
    EXPECT_TRUE(sb.waitForRequests("metadata", "/latest/meta-data/instance-id", 1));
    later.join();
}

TEST_F(SandboxTest, LifecycleBundlesAndTags) {
    std::string tok = token();
    EXPECT_EQ(http.post(api("/api/corridon/booter/declare"), "agent_id=a", tok).status, 204);
    EXPECT_EQ(http.post(api("/api/corridon/state_recorder/record"), "agent_id=a&state=booting", tok)
                  .status,
              200);
    http.post(api("/api/corridon/state_recorder/record"),
              "agent_id=a&state=decommissioned&kind=terminate", tok);
    EXPECT_EQ(sb.reportedStates(), (std::vector<std::string>{"booting", "decommissioned"}));
    // A report without a kind is recorded as an empty string, which keeps the kinds in step with
    // the states, index by index.
    EXPECT_EQ(sb.reportedKinds(), (std::vector<std::string>{"", "terminate"}));

    auto boot = http.post(api("/api/corridon/booter/get_boot_bundle"), "agent_id=a", tok);
    ASSERT_EQ(boot.status, 200);
    auto b = nlohmann::json::parse(boot.body);
    EXPECT_EQ(b["json_class"], "Quorvex::ExecutableBundle");
    EXPECT_EQ(b["data"].size(), 9u);
    // The stored bundle replaces the built-in one and is returned as compact JSON, so the body can
    // be compared as text.
    sb.setBundle("decommission", {{"json_class", "x"}});
    EXPECT_EQ(
        http.post(api("/api/corridon/booter/get_decommission_bundle"), "agent_id=a", tok).body,
        R"({"json_class":"x"})");
    // Stored under "quillet", the bundle is served by bundle_quillet, which puts the audit_id of
    // the query into data[2].
    sb.setRunBundle("quillet", ostrevo::sandbox::quilletBundle("r", "t", {{"hi", "echo hi"}}));
    auto run =
        http.post(api("/api/corridon/scheduler/bundle_quillet?audit_id=12&name=hi"), "", tok);
    ASSERT_EQ(run.status, 200);
    auto rb = nlohmann::json::parse(run.body);
    EXPECT_EQ(rb["data"][2], 12);  // the local run's own audit entry
    EXPECT_EQ(rb["data"][0][0]["data"][1], "echo hi");
    EXPECT_EQ(
        http.post(api("/api/corridon/scheduler/schedule_quillet"), "agent_id=a&quillet_id=4", tok)
            .status,
        204);

    const std::string href = "/api/clouds/1/instances/ABC";
    sb.setTags(href, {"qx_docker:image=a", "other:x=1"});
    // The form decodes to the tags qx_docker:image=b and n:k v. The first replaces the value
    // image=a at its old position, the second goes to the end, and other:x=1 is left alone.
    EXPECT_EQ(
        http.post(api("/api/tags/multi_add"),
                  "resource_hrefs[]=" + href + "&tags[]=qx_docker%3Aimage%3Db&tags[]=n%3Ak+v", tok)
            .status,
        204);
    EXPECT_EQ(sb.tags(href), (std::vector<std::string>{"qx_docker:image=b", "other:x=1", "n:k v"}));
    http.post(api("/api/tags/multi_delete"), "resource_hrefs[]=" + href + "&tags[]=other%3Ax%3D1",
              tok);
    auto list = http.post(api("/api/tags/by_resource"), "resource_hrefs[]=" + href, tok);
    ASSERT_EQ(list.status, 200);
    auto j = nlohmann::json::parse(list.body);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["links"][0]["rel"], "resource");
    EXPECT_EQ(j[0]["links"][0]["href"], href);
    ASSERT_EQ(j[0]["tags"].size(), 2u);
    // With other:x=1 deleted, n:k v moves up from index 2 to 1.
    EXPECT_EQ(j[0]["tags"][1]["name"], "n:k v");
}

TEST_F(SandboxTest, AuditAppendsMustContinueAtTheHeldOffset) {
    std::string tok = token();
    auto c = http.post(api("/api/audit_entries"),
                       "audit_entry[auditee_href]=/api/clouds/1/instances/ABC&"
                       "audit_entry[summary]=boot+run&notify=Notification&audit_entry[detail]=abc",
                       tok);
    ASSERT_EQ(c.status, 201);
    std::string loc = c.header("Location");
    // Without a Location header rfind returns npos, adding one wraps to 0, and id comes out empty,
    // which the assertion below catches.
    std::string id = loc.substr(loc.rfind('/') + 1);
    ASSERT_FALSE(id.empty());
    std::string path = "/api/audit_entries/" + id + "/append";
    // The entry holds "abc", so the next offset is 3. The text de%0Af decodes to four bytes, which
    // brings the held length to 7.
    EXPECT_EQ(
        http.post(api(path), "offset=3&notify=Notification&summary=done&detail=de%0Af", tok).status,
        204);
    EXPECT_EQ(http.post(api(path), "offset=3&detail=again", tok).status, 422);  // repeated text
    EXPECT_EQ(http.post(api(path), "offset=9&detail=gap", tok).status, 422);    // lost text
    // An append without detail is accepted at the right offset and adds nothing, so the next one
    // starts at 7 again.
    EXPECT_EQ(http.post(api(path), "offset=7", tok).status, 204);

    // A body beyond 1 MiB, as after the agent's cut (the client then asks to continue first).
    std::string big(1100000, 'x');
    EXPECT_EQ(http.post(api(path), "offset=7&detail=" + big, tok).status, 204);

    auto a = sb.auditEntry(std::stoull(id));
    EXPECT_EQ(a.summary, "done");
    EXPECT_EQ(a.detail, "abcde\nf" + big);
    // Only accepted appends leave an offset here, the empty one included; the two refused with 422
    // are counted separately.
    EXPECT_EQ(a.offsets, (std::vector<int64_t>{3, 7, 7}));
    EXPECT_EQ(a.rejectedAppends, 2);
    EXPECT_EQ(a.auditeeHref, "/api/clouds/1/instances/ABC");
}

TEST_F(SandboxTest, StorageServesFilesAndCountsConcurrentDownloads) {
    sb.addFile("/cookbooks/blob1", "tar bytes");
    // The file was added without a query, so the lookup has to ignore ?sig=x.
    auto r = http.get("https://" + sb.storageHost() + "/cookbooks/blob1?sig=x");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "tar bytes");
    EXPECT_EQ(sb.maxConcurrent(), 1);

    // Long enough for all three to overlap even when handshakes are slow.
    sb.always("storage", "GET", "/slow/*", Reply{503, {}, "", std::chrono::milliseconds(3000)});
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // other captures are references, which hold because every thread is joined in this scope.
        ts.emplace_back([&, i] {
            Http h(sb.caFile());
            EXPECT_EQ(h.get("https://" + sb.storageHost() + "/slow/" + std::to_string(i)).status,
                      503);
        });
    }
    for (auto& t : ts) t.join();
    // The peak is kept after the downloads end, so it can be read once the threads are joined.
    EXPECT_EQ(sb.maxConcurrent("storage"), 3);

    Http plain("");
    // The instance id has no default value: it is 404 until a reply is scripted.
    EXPECT_EQ(plain.get(sb.metadataUrl() + "/latest/meta-data/instance-id").status, 404);
    sb.once("metadata", "GET", "/latest/meta-data/instance-id", Reply{200, {}, "i-123"});
    EXPECT_EQ(plain.get(sb.metadataUrl() + "/latest/meta-data/instance-id").body, "i-123");
}

}  // namespace
