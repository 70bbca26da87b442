#include "runs/exec_env.h"
#include "agent/options.h"
#include "agent/state.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/response_recorder.h"
#include "support/scoped_env.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace ostrevo {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using testing::LogCapture;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

TEST(BaseEnv, FiltersNormalisesAndMasks) {
    LogCapture log;
    EnvMap env = buildBaseEnv({
        "client_id=abc",
        "client_secret=TopSecretValue",
        "CLIENT_SECRET=TopSecretValue",
        "no_proxy=localhost,127.0.0.1",
        "http_proxy=proxy:3128",
        "PATH=/usr/bin:/bin",
        "NOVALUE",
        "EMPTY=",
        "A=b=c",
    });
    EXPECT_EQ(env, (EnvMap{{"client_id", "abc"},
                           {"no_proxy", "localhost,127.0.0.1"},
                           {"http_proxy", "http://proxy:3128"},
                           {"https_proxy", "http://proxy:3128"},
                           {"PATH", "/usr/bin:/bin"},
                           {"NOVALUE", ""},
                           {"EMPTY", ""},
                           {"A", "b=c"}}));
    std::string text = log.text();
    EXPECT_THAT(text, HasSubstr(" Base environment:\n"));
    EXPECT_THAT(text, HasSubstr(" no_proxy=localhost,127.0.0.1\n"));
    EXPECT_THAT(text, HasSubstr("       http_proxy, https_proxy=http://proxy:3128\n"));
    EXPECT_THAT(text, HasSubstr("       client_id=abc\n"));
    EXPECT_THAT(text, Not(HasSubstr("TopSecret")));
    EXPECT_THAT(text, Not(HasSubstr("secret")));
}

TEST(BaseEnv, ProxyCases) {
    struct Case {
        std::vector<std::string> entries;
        EnvMap wantProxies;  // http_proxy / https_proxy / no_proxy entries only
        std::string wantLog, secret;
    } cases[] = {
        {{"http_proxy=http://user:pa55word@proxy:3128"},
         {{"http_proxy", "http://user:pa55word@proxy:3128"},
          {"https_proxy", "http://user:pa55word@proxy:3128"}},
         "http_proxy, https_proxy=http://user:...@proxy:3128\n",
         "pa55word"},
        {{"http_proxy=user:pa55word@proxy:3128"},
         {{"http_proxy", "http://user:pa55word@proxy:3128"},
          {"https_proxy", "http://user:pa55word@proxy:3128"}},
         "http_proxy, https_proxy=http://user:...@proxy:3128\n",
         "pa55word"},
        {{"http_proxy=https://proxy"},
         {{"http_proxy", "https://proxy"}, {"https_proxy", "https://proxy"}},
         "http_proxy, https_proxy=https://proxy\n",
         ""},
        // A later https_proxy replaces the derived one; its password stays out of the log.
        {{"http_proxy=proxy:1", "https_proxy=http://u:hush@other:2"},
         {{"http_proxy", "http://proxy:1"}, {"https_proxy", "http://u:hush@other:2"}},
         "https_proxy=http://u:...@other:2\n",
         "hush"},
        {{"http_proxy=", "no_proxy="}, {}, " Base environment:\n", ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EnvMap env = buildBaseEnv(c.entries);
        EnvMap proxies;
        for (const char* n : {"http_proxy", "https_proxy", "no_proxy"})
            if (env.count(n)) proxies[n] = env[n];
        EXPECT_EQ(proxies, c.wantProxies) << c.entries[0];
        EXPECT_THAT(log.text(), HasSubstr(c.wantLog));
        if (!c.secret.empty()) {
            EXPECT_THAT(log.text(), Not(HasSubstr(c.secret)));
        }
    }
}

// The base environment is taken once per process: every test that reads it
// sets its variables first.
const EnvMap& primeBaseEnv() {
    static std::once_flag once;
    static testing::ScopedEnv env;
    std::call_once(once, [] {
        env.set("ORV_TEST_BASE_MARK", "first");
        env.set("client_secret", "NeverCopied");
        env.set("ORV_TEST_LAYER", "base");
        env.set("ORV_TEST_BASE_ONLY", "base");
    });
    return osGetBaseEnv();
}

TEST(BaseEnv, ComputedOnceFromTheProcessEnvironment) {
    primeBaseEnv();
    const EnvMap* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = &osGetBaseEnv(); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    testing::ScopedEnv later("ORV_TEST_BASE_MARK", "second");
    const EnvMap& base = osGetBaseEnv();
    EXPECT_EQ(base.at("ORV_TEST_BASE_MARK"), "first");
    EXPECT_EQ(base.count("client_secret"), 0u);
}

TEST(SensitiveInput, FlagLookup) {
    InputFlagMap flags = {{"pw", {"unready", "sensitive"}}, {"plain", {"unready"}}, {"none", {}}};
    EXPECT_TRUE(sensitiveInput(flags, "pw"));
    EXPECT_FALSE(sensitiveInput(flags, "plain"));
    EXPECT_FALSE(sensitiveInput(flags, "none"));
    EXPECT_FALSE(sensitiveInput(flags, "absent"));
}

// Extra variables in the state record for the test's lifetime.
class ScriptEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        primeBaseEnv();
        std::unique_lock lock(StateLock);
        saved_ = State.ScriptExtraEnv;
        State.ScriptExtraEnv = {{"ORV_TEST_LAYER", "extra"}, {"ORV_TEST_EXTRA_ONLY", "extra"}};
    }
    void TearDown() override {
        std::unique_lock lock(StateLock);
        State.ScriptExtraEnv = saved_;
    }
    static std::map<std::string, std::string> asMap(const std::vector<std::string>& env) {
        std::map<std::string, std::string> m;
        for (const auto& e : env) {
            auto eq = e.find('=');
            EXPECT_NE(eq, std::string::npos) << e;
            EXPECT_EQ(m.count(e.substr(0, eq)), 0u) << "duplicate " << e;
            m[e.substr(0, eq)] = e.substr(eq + 1);
        }
        return m;
    }

  private:
    std::map<std::string, std::string> saved_;
};

TEST_F(ScriptEnv, PrecedenceRunnerOverInputsOverExtraOverBase) {
    LogCapture log;
    EnvMap params = {{"ORV_TEST_LAYER", "input"},
                     {"ORV_TEST_INPUT_ONLY", "input"},
                     {"QX_SELF_HREF", "/api/hijack"}};
    EnvMap runner = {{"QX_SELF_HREF", "/api/clouds/1/instances/2"}, {"QX_ATTACH_DIR", "/w"}};
    auto env = asMap(createScriptEnv(&params, nullptr, &runner, nullptr));
    EXPECT_EQ(env["ORV_TEST_BASE_ONLY"], "base");
    EXPECT_EQ(env["ORV_TEST_EXTRA_ONLY"], "extra");
    EXPECT_EQ(env["ORV_TEST_INPUT_ONLY"], "input");
    EXPECT_EQ(env["ORV_TEST_LAYER"], "input");
    EXPECT_EQ(env["QX_SELF_HREF"], "/api/clouds/1/instances/2");
    EXPECT_EQ(env["QX_ATTACH_DIR"], "/w");

    auto noInputs = asMap(createScriptEnv(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(noInputs["ORV_TEST_LAYER"], "extra");
    EXPECT_EQ(noInputs.count("QX_SELF_HREF"), 0u);
    EXPECT_EQ(noInputs.count("client_secret"), 0u);
}

TEST_F(ScriptEnv, SensitiveQuilletInputsStayOutOfTheLog) {
    LogCapture log;
    QuilletInstantiation q;
    q.Parameters = {{"DB_PASSWORD", "s3cr3t-value"}, {"DB_USER", "admin"}};
    q.InputFlags = {{"DB_PASSWORD", {"sensitive"}}, {"DB_USER", {"unready"}}};
    auto env = createScriptEnv(&q.Parameters, nullptr, nullptr, &q.InputFlags);
    EXPECT_THAT(env, Contains("DB_PASSWORD=s3cr3t-value"));
    EXPECT_THAT(log.text(), HasSubstr("     DB_PASSWORD = <value hidden>\n"));
    EXPECT_THAT(log.text(), HasSubstr("     DB_USER = 'admin'\n"));
    EXPECT_THAT(log.text(), Not(HasSubstr("s3cr3t")));
}

TEST_F(ScriptEnv, RecipeAttributeTypes) {
    LogCapture log;
    using nlohmann::json;
    std::map<std::string, json> attrs = {
        {"STR", "plain"},
        {"LIST", json::array({"a", "b"})},
        {"EMPTY_LIST", json::array()},
        {"MIXED", json::array({"a", 1})},
        {"NUM", 5},
        {"BOOL", true},
        {"OBJ", json::object({{"k", "v"}})},
        {"NUL", nullptr},
        {"quorvex", "internal"},
        {"SECRET_LIST", json::array({"x1", "y2"})},
    };
    InputFlagMap flags = {{"SECRET_LIST", {"sensitive"}}};
    auto env = createScriptEnv(nullptr, &attrs, nullptr, &flags);
    EXPECT_THAT(env, IsSupersetOf({"STR=plain", "LIST=a,b", "EMPTY_LIST=", "SECRET_LIST=x1,y2"}));
    for (const char* absent : {"MIXED=", "NUM=", "BOOL=", "OBJ=", "NUL=", "quorvex="})
        for (const auto& e : env) EXPECT_NE(e.rfind(absent, 0), 0u) << e;
    std::string text = log.text();
    for (const char* name : {"MIXED", "NUM", "BOOL", "OBJ", "NUL"})
        EXPECT_THAT(text, HasSubstr(std::string("     Ignoring ") + name +
                                    ": value is not a string or array of strings\n"));
    EXPECT_THAT(text, HasSubstr("     LIST = 'a,b'\n"));
    EXPECT_THAT(text, HasSubstr("     SECRET_LIST = <value hidden>\n"));
    EXPECT_THAT(text, Not(HasSubstr("x1,y2")));
    EXPECT_THAT(text, Not(HasSubstr("quorvex")));
}

TEST(ReadPayload, ContentTypes) {
    struct Case {
        std::string contentType, body, want, wantErr;
    } cases[] = {
        {"text/plain", "abc", "abc", ""},
        {"", "raw\nbody", "raw\nbody", ""},
        {"application/json", R"({"payload":"v1"})", "v1", ""},
        {"application/json", R"({"payload":5})", "", "payload parameter missing"},
        {"application/json", R"({"other":"x"})", "", "payload parameter missing"},
        {"application/json; charset=utf-8", R"({"payload":"v1"})", R"({"payload":"v1"})", ""},
        {"application/json", "{not json", "", "*"},
        {"application/json", "[1]", "", "*"},
    };
    for (const auto& c : cases) {
        StringReader body(c.body);
        auto [value, err] = readPayload(body, c.contentType);
        if (c.wantErr.empty()) {
            EXPECT_FALSE(err) << c.body;
            EXPECT_EQ(value, c.want);
        } else {
            ASSERT_TRUE(err) << c.body;
            if (c.wantErr != "*") {
                EXPECT_EQ(err.message(), c.wantErr);
            }
        }
    }
}

TEST(ReadPayload, BodyCutAtOneMiB) {
    StringReader body(std::string(MiB + 10, 'z'));
    auto [value, err] = readPayload(body, "text/plain");
    EXPECT_FALSE(err);
    EXPECT_EQ(value.size(), MiB);
}

// Names go through the routes as Windows takes them: only what no variable can
// be called is refused, and an unset name is simply not found.
TEST(EnvRoutes, NamesAsWindowsTakesThem) {
    testing::TempDir dir;
    LogCapture log;
    testing::ScopedOverride<orvState> state{State, orvState{}};
    testing::ScopedOverride<Options> options{opts};
    opts.boot = dir.file("state");

    auto call = [](void (*handler)(net::LocalRequest&, net::ResponseWriter&),
                   const std::string& name, const std::string& body = "") {
        net::LocalRequest req;
        req.Params["name"] = name;
        req.Body = body;
        testing::ResponseRecorder w;
        handler(req, w);
        return std::pair{w.status, w.body};
    };
    auto stored = [] {
        std::shared_lock lock(StateLock);
        return State.ScriptExtraEnv;
    };

    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"PLAIN", true},
        {"my-var", true},
        {"dotted.name", true},
        {"1starts_with_digit", true},
        {"with space", true},
        {"ProgramFiles(x86)", true},
        {std::string(maxEnvNameLength, 'n'), true},
        {"", false},
        {"a=b", false},
        {"=C:", false},
        {std::string("nul\0inside", 10), false},
        {std::string(maxEnvNameLength + 1, 'n'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        auto before = stored();
        if (!c.valid) {
            for (auto handler : {handleGetEnv, handlePutEnv, handleDeleteEnv})
                EXPECT_EQ(call(handler, c.name, "v").first, 400);
            EXPECT_EQ(stored(), before);
            continue;
        }
        EXPECT_EQ(call(handleGetEnv, c.name), std::pair(404, std::string()));
        EXPECT_EQ(call(handlePutEnv, c.name, "value of " + c.name).first, 200);
        EXPECT_EQ(call(handleGetEnv, c.name), std::pair(200, "value of " + c.name));
        EXPECT_EQ(stored().at(c.name), "value of " + c.name);
        EXPECT_EQ(call(handleDeleteEnv, c.name).first, 204);
        EXPECT_EQ(call(handleGetEnv, c.name).first, 404);
        EXPECT_EQ(stored(), before);
    }
}

}  // namespace
}  // namespace ostrevo
