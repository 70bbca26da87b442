// The sandbox platform over loopback, spoken to with libcurl as the agent does.
#include "sandbox/sandbox.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using ostrevo::sandbox::Reply;
using ostrevo::sandbox::Request;
using ostrevo::sandbox::Sandbox;

struct Resp {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::string> headers;
    std::string header(const std::string& name) const {
        for (const auto& h : headers) {
            if (h.size() > name.size() && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0 &&
                h[name.size()] == ':') {
                auto v = h.substr(name.size() + 1);
                v.erase(0, v.find_first_not_of(' '));
                v.erase(v.find_last_not_of("\r\n ") + 1);
                return v;
            }
        }
        return "";
    }
};

size_t collect(char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
}
size_t collectHeader(char* p, size_t s, size_t n, void* ud) {
    static_cast<std::vector<std::string>*>(ud)->emplace_back(p, s * n);
    return s * n;
}

// One easy handle, reused across calls so keep-alive can be observed.
class Http {
  public:
    explicit Http(std::string ca) : ca_(std::move(ca)), h_(curl_easy_init()) {}
    ~Http() { curl_easy_cleanup(h_); }
    Resp get(const std::string& url, const std::string& token = "") {
        return send("GET", url, "", token);
    }
    Resp post(const std::string& url, const std::string& body, const std::string& token = "") {
        return send("POST", url, body, token);
    }
    Resp send(const std::string& method, const std::string& url, const std::string& body,
              const std::string& token) {
        Resp r;
        curl_easy_reset(h_);
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        if (!ca_.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, collectHeader);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
        curl_easy_setopt(h_, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
        curl_slist* hdrs = nullptr;
        hdrs = curl_slist_append(hdrs, "X-API-VERSION: 1.5");
        if (!token.empty())
            hdrs = curl_slist_append(hdrs, ("Authorization: Bearer " + token).c_str());
        if (method == "POST") {
            hdrs = curl_slist_append(hdrs, "Content-Type: application/x-www-form-urlencoded");
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(h_, CURLOPT_COPYPOSTFIELDS, body.c_str());
        }
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hdrs);
        r.code = curl_easy_perform(h_);
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_slist_free_all(hdrs);
        return r;
    }

  private:
    std::string ca_;
    CURL* h_;
};

class SandboxTest : public ::testing::Test {
  protected:
    Sandbox sb;
    Http http{sb.caFile()};
    std::string api(const std::string& path) { return "https://" + sb.apiHost() + path; }
    std::string token() {
        auto r = http.post(api("/api/oauth2"),
                           "grant_type=client_credentials&client_id=c&"
                           "client_secret=s&q_x_version=24");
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
    sb.setTokenLifetime(600);
    auto bad = http.post(api("/api/oauth2"),
                         "grant_type=client_credentials&client_id=id1&client_secret=nope");
    EXPECT_EQ(bad.status, 400);
    auto ok = http.post(api("/api/oauth2"),
                        "grant_type=client_credentials&client_id=id1&"
                        "client_secret=sec1&q_x_version=24&ostre_vo_version=10.0.0");
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("Content-Type").rfind("application/json", 0), 0u);
    EXPECT_FALSE(ok.header("Date").empty());
    auto j = nlohmann::json::parse(ok.body);
    EXPECT_EQ(j["expires_in"], 600);
    EXPECT_EQ(j["api_url"], "https://" + sb.apiHost());
    EXPECT_EQ(j["router_url"], "wss://" + sb.apiHost());
    std::string tok = j["access_token"];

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
    sb.always("api", "*", "/x", Reply{203, {}, "always"});
    EXPECT_EQ(http.get(api("/x")).body, "first");
    EXPECT_EQ(http.get(api("/x")).body, "second");
    EXPECT_EQ(http.get(api("/x")).status, 203);
    EXPECT_EQ(http.post(api("/x"), "").status, 203);
    sb.clear("api", "*", "/x");
    EXPECT_EQ(http.get(api("/x")).status, 404);

    sb.handle("api", "POST", "/echo/*", [](const Request& r) {
        return Reply{200, {}, r.path + "|" + r.query + "|" + r.form().at("a")};
    });
    EXPECT_EQ(http.post(api("/echo/1?q=2"), "a=b+c%26d").body, "/echo/1|q=2|b c&d");

    sb.once("api", "GET", "/slow", Reply{200, {}, "late", std::chrono::milliseconds(300)});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http.get(api("/slow")).body, "late");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

    Reply cut{200, {}, std::string(1000, 'z')};
    cut.closeMidBody = true;
    sb.once("api", "GET", "/cut", cut);
    auto r = http.get(api("/cut"));
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_EQ(r.body.size(), 500u);

    // Filler after the body, and a paced body: ten chunks a second.
    Reply padded{200, {}, "head"};
    padded.padding = 200000;
    sb.once("api", "GET", "/padded", padded);
    auto p = http.get(api("/padded"));
    EXPECT_EQ(p.header("Content-Length"), "200004");
    EXPECT_EQ(p.body, "head" + std::string(200000, 'p'));
    Reply paced{200, {}, std::string(300, 'q')};
    paced.bytesPerSecond = 1000;
    sb.once("api", "GET", "/paced", paced);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http.get(api("/paced")).body, std::string(300, 'q'));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));

    sb.once("api", "POST", "/api/corridon/booter/declare", Reply{499, {}, "unknown yet"});
    auto d = http.post(api("/api/corridon/booter/declare"), "agent_id=a", token());
    EXPECT_EQ(d.status, 499);
    EXPECT_EQ(d.headers.at(0).substr(0, 13), "HTTP/1.1 499 ");
}

TEST_F(SandboxTest, RecordsRequestsOnReusedConnections) {
    std::string tok = token();
    http.post(api("/api/corridon/booter/declare"), "agent_id=qx-instance-1&q_x_version=24", tok);
    http.get(api("/api/session/instance"), tok);
    EXPECT_EQ(sb.connections("api"), 1u);  // three requests, one connection

    auto decl = sb.requests("api", "/api/corridon/booter/declare");
    ASSERT_EQ(decl.size(), 1u);
    EXPECT_EQ(decl[0].method, "POST");
    EXPECT_EQ(decl[0].header("authorization"), "Bearer " + tok);
    EXPECT_EQ(decl[0].header("X-Api-Version"), "1.5");
    EXPECT_EQ(decl[0].form().at("agent_id"), "qx-instance-1");
    EXPECT_EQ(sb.requests().size(), 3u);
    EXPECT_TRUE(sb.waitForRequests("api", "/api/session/instance", 1));
    EXPECT_FALSE(
        sb.waitForRequests("api", "/api/session/instance", 2, std::chrono::milliseconds(50)));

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
    EXPECT_EQ(sb.reportedKinds(), (std::vector<std::string>{"", "terminate"}));

    auto boot = http.post(api("/api/corridon/booter/get_boot_bundle"), "agent_id=a", tok);
    ASSERT_EQ(boot.status, 200);
    auto b = nlohmann::json::parse(boot.body);
    EXPECT_EQ(b["json_class"], "Quorvex::ExecutableBundle");
    EXPECT_EQ(b["data"].size(), 9u);
    sb.setBundle("decommission", {{"json_class", "x"}});
    EXPECT_EQ(
        http.post(api("/api/corridon/booter/get_decommission_bundle"), "agent_id=a", tok).body,
        R"({"json_class":"x"})");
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
    std::string id = loc.substr(loc.rfind('/') + 1);
    ASSERT_FALSE(id.empty());
    std::string path = "/api/audit_entries/" + id + "/append";
    EXPECT_EQ(
        http.post(api(path), "offset=3&notify=Notification&summary=done&detail=de%0Af", tok).status,
        204);
    EXPECT_EQ(http.post(api(path), "offset=3&detail=again", tok).status, 422);  // repeated text
    EXPECT_EQ(http.post(api(path), "offset=9&detail=gap", tok).status, 422);    // lost text
    EXPECT_EQ(http.post(api(path), "offset=7", tok).status, 204);

    // A body beyond 1 MiB, as after the agent's cut (the client then asks to continue first).
    std::string big(1100000, 'x');
    EXPECT_EQ(http.post(api(path), "offset=7&detail=" + big, tok).status, 204);

    auto a = sb.auditEntry(std::stoull(id));
    EXPECT_EQ(a.summary, "done");
    EXPECT_EQ(a.detail, "abcde\nf" + big);
    EXPECT_EQ(a.offsets, (std::vector<int64_t>{3, 7, 7}));
    EXPECT_EQ(a.rejectedAppends, 2);
    EXPECT_EQ(a.auditeeHref, "/api/clouds/1/instances/ABC");
}

TEST_F(SandboxTest, StorageServesFilesAndCountsConcurrentDownloads) {
    sb.addFile("/cookbooks/blob1", "tar bytes");
    auto r = http.get("https://" + sb.storageHost() + "/cookbooks/blob1?sig=x");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "tar bytes");
    EXPECT_EQ(sb.maxConcurrent(), 1);

    sb.always("storage", "GET", "/slow/*", Reply{503, {}, "", std::chrono::milliseconds(3000)}  // long enough to overlap under load);
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) {
        ts.emplace_back([&, i] {
            Http h(sb.caFile());
            EXPECT_EQ(h.get("https://" + sb.storageHost() + "/slow/" + std::to_string(i)).status,
                      503);
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(sb.maxConcurrent("storage"), 3);

    Http plain("");
    EXPECT_EQ(plain.get(sb.metadataUrl() + "/latest/meta-data/instance-id").status, 404);
    sb.once("metadata", "GET", "/latest/meta-data/instance-id", Reply{200, {}, "i-123"});
    EXPECT_EQ(plain.get(sb.metadataUrl() + "/latest/meta-data/instance-id").body, "i-123");
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads one value out of the env file, undoing the single-quote form.
std::string envValue(const std::string& file, const std::string& key) {
    std::string prefix = "export " + key + "='";
    auto p = file.find(prefix);
    if (p == std::string::npos) return "";
    p += prefix.size();
    return file.substr(p, file.find("'\n", p) - p);
}

TEST(QxSandbox, ServesTheDemoConfigAndStopsCleanlyOnSigterm) {
    std::string dir = (std::filesystem::temp_directory_path() / "orvsbtest-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::ofstream(dir + "/demo.json") << R"({
        "credentials": {"client_id": "demo", "client_secret": "it's secret"},
        "instance": {"links": [{"rel": "self", "href": "/api/clouds/1/instances/D"}],
                     "monitoring_collector_http": "${TSS_HOST}"},
        "metadata": {"/latest/meta-data/instance-id": "i-0demo"}})";
    std::string bin = std::string(ORV_BINARY_DIR) + "/qx-sandbox";
    std::string cfg = dir + "/demo.json", envFile = dir + "/env", out = dir + "/out";
    std::vector<std::string> args = {bin, "--config", cfg, "--env-file", envFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (slurp(out).find("ready\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string env = slurp(envFile);
    std::string ca = envValue(env, "SSL_CERT_FILE"), api = envValue(env, "api_hostname");
    EXPECT_EQ(envValue(env, "client_secret"), "it'\\''s secret");
    ASSERT_FALSE(api.empty()) << env;

    Http http(ca);
    auto bad = http.post("https://" + api + "/api/oauth2",
                         "grant_type=client_credentials&client_id=demo&client_secret=x");
    EXPECT_EQ(bad.status, 400);
    auto ok = http.post("https://" + api + "/api/oauth2",
                        "grant_type=client_credentials&client_id=demo&client_secret=it%27s+secret");
    EXPECT_EQ(ok.status, 200);
    std::string tok = nlohmann::json::parse(ok.body).value("access_token", "");
    auto inst = http.get("https://" + api + "/api/session/instance", tok);
    auto j = nlohmann::json::parse(inst.body);
    EXPECT_EQ(j["monitoring_collector_http"], envValue(env, "QX_SANDBOX_TSS_HOST"));
    Http plain("");
    EXPECT_EQ(plain.get(envValue(env, "ORV_METADATA_URL") + "/latest/meta-data/instance-id").body,
              "i-0demo");
    http.post("https://" + api + "/api/corridon/state_recorder/record", "agent_id=a&state=booting",
              tok);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = -1;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "qx-sandbox did not stop on SIGTERM";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string shown = slurp(out);
    EXPECT_NE(shown.find("[state] lifecycle state: booting"), std::string::npos) << shown;
    EXPECT_FALSE(std::filesystem::exists(ca));  // its CA goes with it
    std::filesystem::remove_all(dir);
}

}  // namespace
