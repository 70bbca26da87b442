#include "runs/exec_bundle.h"

#include "base/log.h"
#include "base/streams.h"
#include "support/client_stub.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ostrevo {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// A platform reply holding a boot bundle: one Quillet, one recipe, a cookbook,
// and the positions the agent ignores filled as the platform fills them.
const char* bundleFixture = R"({"bundle": {"json_class": "Quorvex::ExecutableBundle", "data": [
  [
    {"json_class": "Quorvex::QuilletInstantiation", "data": [
      "Install tools", "Write-Output $env:GREETING", {"GREETING": "hello", "PASSWORD": "pw"},
      [{"json_class": "Quorvex::QuilletAttachment",
        "data": ["https://storage.example.com/a/1", "tools.zip", "etag-1", "tok", "sha256:aa"]}],
      "git  curl", 1201.0, true, {"user": "x", "password": "y"},
      {"PASSWORD": ["sensitive"], "GREETING": []}, "v7"]},
    {"json_class": "Quorvex::RecipeInstantiation", "data": [
      "web::deploy", {"PORT": "8080", "HOSTS": ["a", "b"], "TUNING": {"x": 1}}, 1302.0, false,
      ["external"], {"HOSTS": ["unready"]}]}
  ],
  ["https://repo.example.com/cookbooks.git"],
  4321.0,
  false,
  [{"json_class": "Quorvex::CookbookSequence", "data": [
    ["cookbooks"],
    [{"json_class": "Quorvex::CookbookPosition", "data": [
      "cookbooks/web",
      {"json_class": "Quorvex::Cookbook", "data": ["web-archive?sig=abc", "d00d", "web"]}]}],
    "hash-1"]}],
  ["v1.example.com", "v2.example.com"],
  [],
  {"json_class": "Quorvex::RunlistPolicy", "data": ["boot", "default", -1.5]},
  "server-secret-value"
]}})";

TEST(ExecutableBundle, DecodesARealisticBundle) {
    LogCapture log;
    auto [bundle, err] = parseExecutableBundle(json::parse(bundleFixture));
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(bundle->Executables.size(), 2u);

    const auto& q = bundle->Executables[0];
    ASSERT_TRUE(q.Quillet);
    EXPECT_FALSE(q.Recipe);
    EXPECT_EQ(q.Quillet->Name, "Install tools");
    EXPECT_EQ(q.Quillet->Text, "Write-Output $env:GREETING");
    EXPECT_EQ(q.Quillet->Parameters.at("GREETING"), "hello");
    ASSERT_EQ(q.Quillet->Attachments.size(), 1u);
    EXPECT_EQ(q.Quillet->Attachments[0].Url, "https://storage.example.com/a/1");
    EXPECT_EQ(q.Quillet->Attachments[0].FileName, "tools.zip");
    EXPECT_EQ(q.Quillet->Attachments[0].Etag, "etag-1");
    EXPECT_EQ(q.Quillet->Attachments[0].Digest, "sha256:aa");
    EXPECT_EQ(q.Quillet->Packages, "git  curl");
    EXPECT_EQ(q.Quillet->Id, 1201);
    EXPECT_TRUE(q.Quillet->Ready);
    EXPECT_EQ(q.Quillet->InputFlags.at("PASSWORD"), std::vector<std::string>{"sensitive"});
    EXPECT_EQ(q.Quillet->DisplayVersion, "v7");

    const auto& r = bundle->Executables[1];
    ASSERT_TRUE(r.Recipe);
    EXPECT_FALSE(r.Quillet);
    EXPECT_EQ(r.Name(), "web::deploy");
    EXPECT_EQ(r.Recipe->Attributes.at("HOSTS"), json::array({"a", "b"}));
    EXPECT_EQ(r.Recipe->Attributes.at("TUNING"), json({{"x", 1}}));
    EXPECT_EQ(r.Recipe->Id, 1302);
    EXPECT_FALSE(r.Ready());

    EXPECT_EQ(bundle->AuditId, 4321u);
    ASSERT_EQ(bundle->Cookbooks.size(), 1u);
    EXPECT_EQ(bundle->Cookbooks[0].Paths, std::vector<std::string>{"cookbooks"});
    EXPECT_EQ(bundle->Cookbooks[0].Hash, "hash-1");
    ASSERT_EQ(bundle->Cookbooks[0].Positions.size(), 1u);
    const auto& pos = bundle->Cookbooks[0].Positions[0];
    EXPECT_EQ(pos.Position, "cookbooks/web");
    ASSERT_TRUE(pos.Cookbook);
    EXPECT_EQ(pos.Cookbook->AuthToken, "web-archive?sig=abc");
    EXPECT_EQ(pos.Cookbook->Name, "web");
    EXPECT_EQ(bundle->VaultraServers,
              (std::vector<std::string>{"v1.example.com", "v2.example.com"}));
    ASSERT_TRUE(bundle->RunlistPolicy);
    EXPECT_EQ(bundle->RunlistPolicy->Name, "boot");
    EXPECT_EQ(bundle->Thread(), "default");
    EXPECT_EQ(bundle->RunlistPolicy->AuditPeriod, -1);

    EXPECT_THAT(log.text(), HasSubstr("Audit id for bundle is 4321\n"));
    EXPECT_THAT(log.text(), HasSubstr("Vaultra servers are [v1.example.com v2.example.com]\n"));
}

TEST(ExecutableBundle, DecodingFailures) {
    struct Case {
        std::string label;
        std::function<void(json&)> edit;  // applied to the inner bundle object
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nine elements", [](json&) {}, ""},
        {"eight elements", [](json& b) { b["data"].erase(8); },
         "too few elements for ExecutableBundle: got 8 need 9"},
        {"item of another class",
         [](json& b) {
             b["data"][0][0] = {{"json_class", "Quorvex::OperationResult"}, {"data", {0, nullptr}}};
         },
         "expected QuilletInstantiation or RecipeInstantiation not Quorvex::OperationResult"},
        {"item class not a string", [](json& b) { b["data"][0][1]["json_class"] = 7; },
         "expected QuilletInstantiation or RecipeInstantiation not 7"},
        {"item without data",
         [](json& b) {
             b["data"][0][1] = {{"json_class", "Quorvex::RecipeInstantiation"}};
         },
         "json for ExecutableInstantiation is not a serialized object (data missing)"},
        {"short Quillet", [](json& b) { b["data"][0][0]["data"].erase(9); },
         "too few elements for QuilletInstantiation: got 9 need 10"},
        {"Ready given a string", [](json& b) { b["data"][0][0]["data"][6] = "yes"; },
         "QuilletInstantiation[6=Ready] should be bool (bool) but is string"},
        {"number among the storage hosts", [](json& b) { b["data"][5][1] = 3; },
         "panic while parsing json"},
        {"ignored positions hold anything",
         [](json& b) {
             b["data"][1] = {{"any", {1, "x"}}};
             b["data"][3] = json::array({nullptr});
             b["data"][8] = 9;
             b["data"][0][0]["data"][7] = "creds";
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        json doc = json::parse(bundleFixture);
        c.edit(doc["bundle"]);
        LogCapture log;
        auto [bundle, err] = parseExecutableBundle(doc);
        if (c.error.empty()) {
            ASSERT_FALSE(err) << err.message();
            EXPECT_EQ(bundle->Executables.size(), 2u);
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.message(), c.error);
            EXPECT_EQ(bundle, nullptr);
            // Secrets of the bundle never reach the diagnostics.
            EXPECT_THAT(log.text(), Not(HasSubstr("server-secret-value")));
            EXPECT_THAT(log.text(), Not(HasSubstr("\"pw\"")));
        }
    }
}

ExecutableInstantiation quillet(bool ready, std::string packages = {},
                                std::vector<std::string> files = {}) {
    ExecutableInstantiation e;
    e.Quillet = QuilletInstantiation{};
    e.Quillet->Ready = ready;
    e.Quillet->Packages = std::move(packages);
    for (auto& f : files) e.Quillet->Attachments.push_back(QuilletAttachment{.FileName = f});
    return e;
}

ExecutableInstantiation recipe(bool ready) {
    ExecutableInstantiation e;
    e.Recipe = RecipeInstantiation{};
    e.Recipe->Ready = ready;
    return e;
}

TEST(ExecutableBundle, Readiness) {
    EXPECT_FALSE(quillet(false).Ready());
    EXPECT_TRUE(quillet(true).Ready());
    EXPECT_TRUE(recipe(true).Ready());
    EXPECT_FALSE(recipe(false).Ready());
    EXPECT_FALSE(ExecutableInstantiation{}.Ready());

    ExecutableBundle b;
    EXPECT_FALSE(b.hasMissingInputs());
    b.Executables = {quillet(true), recipe(true)};
    EXPECT_FALSE(b.hasMissingInputs());
    b.Executables.push_back(quillet(false));
    EXPECT_TRUE(b.hasMissingInputs());
}

TEST(ExecutableBundle, MissingInputsNames) {
    const InputFlagMap flags = {
        {"A", {"unready"}}, {"B", {"sensitive"}}, {"C", {"sensitive", "unready"}}, {"D", {}}};
    auto q = quillet(false);
    q.Quillet->InputFlags = flags;
    EXPECT_THAT(q.MissingInputsNames(), UnorderedElementsAre("A", "C"));
    auto r = recipe(false);
    r.Recipe->InputFlags = flags;
    EXPECT_THAT(r.MissingInputsNames(), UnorderedElementsAre("A", "C"));
    EXPECT_TRUE(ExecutableInstantiation{}.MissingInputsNames().empty());
}

TEST(ExecutableBundle, ThreadAndPackagesAttachments) {
    ExecutableBundle b;
    EXPECT_EQ(b.Thread(), "");
    b.RunlistPolicy = RunlistPolicy{"nightly", "t7", 0};
    EXPECT_EQ(b.Thread(), "t7");

    b.Executables = {quillet(true, "git  curl", {"a.txt", "b.txt"}), recipe(true),
                     quillet(true, "curl", {"a.txt"}), quillet(true, " \t\n", {})};
    auto [packages, attachments] = b.getPackagesAttachments();
    EXPECT_THAT(packages, UnorderedElementsAre("git", "curl"));
    std::vector<std::string> names;
    for (const auto& a : attachments) names.push_back(a.FileName);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "a.txt"}));
}

// Answers every Post with one scripted result and records the requests.
class FakeClient : public testing::ClientStub {
  public:
    struct Request {
        std::string path, contentType, body;
    };
    std::vector<Request> requests;
    net::HTTPResult answer;

    void reply(int code, std::string status, std::string body = {}) {
        auto r = std::make_shared<net::Response>();
        r->StatusCode = code;
        r->Status = std::move(status);
        r->Body = std::move(body);
        answer = {r, {}};
    }

    net::HTTPResult Post(const std::string& path, const std::string& contentType,
                         const std::string& body) override {
        requests.push_back({path, contentType, body});
        return answer;
    }
};

const std::string agent = "qx-instance-0123456789abcdef0123456789abcdef01234567client";

TEST(FetchSpecialBundle, RequestAndStatuses) {
    std::string tooLong = json::parse(bundleFixture).dump();
    tooLong.insert(tooLong.size() - 1, ",\"pad\":\"" + std::string(MiB, 'x') + "\"");
    std::string shortBundle = json::parse(bundleFixture).dump();
    {
        json b = json::parse(shortBundle);
        b["bundle"]["data"].erase(8);
        shortBundle = b.dump();
    }
    struct Case {
        std::string label;
        std::string kind;
        std::function<void(FakeClient&)> script;
        std::string error;  // a prefix of the expected error; empty for success
    };
    const std::vector<Case> cases = {
        {"success", "boot", [](FakeClient& c) { c.reply(200, "200 OK", bundleFixture); }, ""},
        {"server error", "boot", [](FakeClient& c) { c.reply(500, "500 Internal Server Error"); },
         "Get boot bundle failed: 500 Internal Server Error"},
        {"no content is no bundle", "decommission",
         [](FakeClient& c) { c.reply(204, "204 No Content"); },
         "Get decommission bundle failed: 204 No Content"},
        {"transport error", "boot",
         [](FakeClient& c) {
             c.answer = {nullptr, Error("connection refused")};
         },
         "Error getting boot bundle: connection refused"},
        {"body over 1 MiB", "boot", [&](FakeClient& c) { c.reply(200, "200 OK", tooLong); },
         "Error reading or unmarshalling boot bundle: "},
        {"not an object", "boot", [](FakeClient& c) { c.reply(200, "200 OK", "[1, 2]"); },
         "Error reading or unmarshalling boot bundle: "},
        {"decoder failure", "decommission",
         [&](FakeClient& c) { c.reply(200, "200 OK", shortBundle); },
         "Error parsing decommission bundle: too few elements for ExecutableBundle: got 8 need 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeClient client;
        c.script(client);
        LogCapture log;
        auto [bundle, err] = fetchSpecialBundle(client, agent, c.kind);
        ASSERT_EQ(client.requests.size(), 1u);
        EXPECT_EQ(client.requests[0].path, "/api/corridon/booter/get_" + c.kind + "_bundle");
        EXPECT_EQ(client.requests[0].contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(client.requests[0].body, "agent_id=" + agent);
        if (c.error.empty()) {
            ASSERT_FALSE(err) << err.message();
            EXPECT_EQ(bundle->AuditId, 4321u);
            EXPECT_THAT(log.text(), HasSubstr("Get boot bundle successful; received (1 keys)\n"));
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.message().substr(0, c.error.size()), c.error);
            // The error is logged when it is made.
            EXPECT_THAT(log.text(), HasSubstr(" " + err.message() + "\n"));
        }
    }
}

TEST(FetchExecutableBundle, RequestBodyAndStatuses) {
    struct Case {
        std::string label;
        json data;
        std::string path;
        std::string body;  // after the agent id
    };
    const std::vector<Case> cases = {
        {"quillet with arguments",
         {{"quillet_id", 42.0}, {"thread", "t1"}, {"arguments", {{"A B", "x&y"}}}},
         "/api/corridon/scheduler/schedule_quillet",
         "&quillet_id=42&thread=t1&arguments[A+B]=x%26y"},
        {"recipe id only",
         {{"recipe_id", 7.0}},
         "/api/corridon/scheduler/schedule_recipe",
         "&recipe_id=7"},
        {"recipe name",
         {{"recipe", "web::deploy"}, {"recipe_id", nullptr}},
         "/api/corridon/scheduler/schedule_recipe",
         "&recipe=web%3A%3Adeploy&recipe_id=%3Cnil%3E"},
        {"fixed key order and shortest numbers",
         {{"thread", "a b"},
          {"json", "{\"k\":1}"},
          {"quillet_id", 1000000.0},
          {"quillet", "Do it/now"},
          {"other", "dropped"}},
         "/api/corridon/scheduler/schedule_quillet",
         "&quillet=Do+it%2Fnow&quillet_id=1e%2B06&json=%7B%22k%22%3A1%7D&thread=a+b"},
        {"arguments not an object",
         {{"quillet_id", 5.5}, {"arguments", "A=1"}},
         "/api/corridon/scheduler/schedule_quillet",
         "&quillet_id=5.5"},
        {"neither recipe nor quillet",
         {{"thread", "t"}},
         "/api/corridon/scheduler/schedule_quillet",
         "&thread=t"},
        {"not an object", json::array({1}), "/api/corridon/scheduler/schedule_quillet", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeClient client;
        client.reply(204, "204 No Content");
        LogCapture log;
        EXPECT_FALSE(fetchExecutableBundle(client, agent, c.data));
        ASSERT_EQ(client.requests.size(), 1u);
        EXPECT_EQ(client.requests[0].path, c.path);
        EXPECT_EQ(client.requests[0].contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(client.requests[0].body, "agent_id=" + agent + c.body);
        EXPECT_THAT(log.text(), HasSubstr("fEB: "));
    }

    json data = {{"quillet_id", 42.0}, {"arguments", {{"PASSWORD", "hunter2"}, {"N", 3}}}};
    {
        FakeClient client;
        client.reply(200, "200 OK");
        LogCapture log;
        Error err = fetchExecutableBundle(client, agent, data);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), "Get quillet bundle failed: 200 OK");
        EXPECT_EQ(
            client.requests[0].body,
            "agent_id=" + agent + "&quillet_id=42&arguments[N]=3&arguments[PASSWORD]=hunter2");
        EXPECT_THAT(log.text(), HasSubstr("fEB: map[string]json{\"arguments\":map[string]json{"));
        EXPECT_THAT(log.text(), HasSubstr("\"quillet_id\":42"));
        EXPECT_THAT(log.text(), Not(HasSubstr("hunter2")));
        EXPECT_THAT(log.text(), HasSubstr(" Get quillet bundle failed: 200 OK\n"));
    }
    {
        FakeClient client;
        client.answer = {nullptr, Error("timeout")};
        LogCapture log;
        Error err = fetchExecutableBundle(client, agent, {{"recipe", "r"}});
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), "Error getting recipe bundle: timeout");
        EXPECT_THAT(log.text(), HasSubstr(" Error getting recipe bundle: timeout\n"));
    }
}

}  // namespace
}  // namespace ostrevo
