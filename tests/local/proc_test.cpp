// Process variables and the log-level change through the route handlers.
#include "local/proc.h"

#include "agent/defaults.h"
#include "agent/options.h"
#include "agent/state.h"
#include "base/log.h"
#include "lifecycle/lifecycle.h"
#include "support/client_stub.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/response_recorder.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>

namespace ostrevo {
namespace {

using testing::LogCapture;
using testing::ResponseRecorder;
using testing::ScopedOverride;

class DebugClient : public testing::ClientStub {
  public:
    void SetDebug(bool on) override {
        std::lock_guard lock(mu);
        calls.push_back(on);
    }
    std::mutex mu;
    std::vector<bool> calls;
};

class ProcVars : public ::testing::Test {
  protected:
    void SetUp() override {
        VERSION = "Ostrevo 1.4.2 - 2026-12-01 10:11:12 - 0123456789abcdef0123456789abcdef01234567";
        agentId = "qx-instance-abc-cid";
        std::unique_lock lock(StateLock);
        State = orvState{};
        State.ShutdownKind = "terminate";
        setDebugEnabled(false);
        opts.boot = dir.file("state");
        quorvex = client;
        dockerDebugHook = [this](bool on) { dockerCalls.push_back(on); };
    }

    void TearDown() override { setBinPath(savedPath); }

    struct Answer {
        int status;
        std::string body;
    };
    Answer put(const std::string& name, const std::string& body,
               const std::string& contentType = "") {
        net::LocalRequest req;
        req.Method = "PUT";
        req.Path = "/orv/proc/" + name;
        req.Params["name"] = name;
        req.Body = body;
        if (!contentType.empty()) req.Header.Set("Content-Type", contentType);
        ResponseRecorder w;
        handlePutProc(req, w);
        return {w.status, w.body};
    }
    int level() {
        std::shared_lock lock(StateLock);
        return State.LogLevel;
    }

    testing::TempDir dir;
    LogCapture log;
    ScopedOverride<std::string> version{VERSION};
    ScopedOverride<std::string> id{agentId};
    ScopedOverride<orvState> state{State};
    ScopedOverride<Options> options{opts};
    ScopedOverride<qxclient::ClientPtr> savedClient{quorvex};
    ScopedOverride<std::function<void(bool)>> savedHook{dockerDebugHook};
    std::optional<std::string> savedPath = binPath();
    std::shared_ptr<DebugClient> client = std::make_shared<DebugClient>();
    std::vector<bool> dockerCalls;
};

TEST_F(ProcVars, TableAndRoutes) {
    setBinPath("/opt/qx/ostrevo");
    auto vars = procVars();
    EXPECT_EQ(vars, (std::map<std::string, std::string>{
                        {"bin_path", "/opt/qx/ostrevo"},
                        {"full_version", VERSION},
                        {"identity", "qx-instance-abc-cid"},
                        {"log_level", "info"},
                        {"protocol_version", "24"},
                        {"shutdown_kind", "terminate"},
                        {"version", "1.4.2"},
                    }));

    net::LocalRequest req;
    ResponseRecorder all;
    handleIndexProc(req, all);
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(all.body, nlohmann::json(vars).dump());
    EXPECT_TRUE(all.body.starts_with("{\"bin_path\":\"/opt/qx/ostrevo\",\"full_version\":"));

    struct Case {
        std::string name;
        int status;
        std::string body;
    };
    for (const auto& tc : std::vector<Case>{{"version", 200, "1.4.2"},
                                            {"full_version", 200, VERSION},
                                            {"shutdown_kind", 200, "terminate"},
                                            {"log_level", 200, "info"},
                                            {"bin_paths", 404, ""},
                                            {"", 404, ""}}) {
        req.Params["name"] = tc.name;
        ResponseRecorder w;
        handleGetProc(req, w);
        EXPECT_EQ(w.status, tc.status) << tc.name;
        EXPECT_EQ(w.body, tc.body) << tc.name;
    }

    // Without a known path the variable is left out, and the log says so each time.
    setBinPath(std::nullopt);
    EXPECT_EQ(procVars().count("bin_path"), 0u);
    procVars();
    std::string text = log.text();
    std::string line = "Error finding path to executable, upgrade may not work\n";
    size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find(line, first + 1), std::string::npos);
}

TEST_F(ProcVars, PathOfTheRunningExecutable) {
    auto [path, err] = osExecutablePath();
    ASSERT_FALSE(err) << fmt::format("{}", err);
#ifdef _WIN32
    EXPECT_TRUE(path.ends_with("\\unit_local.exe")) << path;
#else
    EXPECT_TRUE(path.ends_with("/unit_local")) << path;
#endif
    initBinPath();
    EXPECT_EQ(binPath(), path);
}

TEST_F(ProcVars, LogLevelChangeIsSavedAndSwitchesTheDebugOutputs) {
    auto w = put("log_level", "debug");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(level(), 1);
    EXPECT_TRUE(debugEnabled());
    EXPECT_TRUE(log.has("Ostrevo10 logging set to debug\n"));
    EXPECT_EQ(client->calls, std::vector<bool>{true});
    EXPECT_EQ(dockerCalls, std::vector<bool>{true});
    EXPECT_THAT(testing::readFile(opts.boot), ::testing::HasSubstr("\"log_level\":1"));

    // The same level again: answered, nothing else happens.
    log.clear();
    w = put("log_level", "debug");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(client->calls.size(), 1u);

    w = put("log_level", R"({"payload": "info"})", "application/json");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(level(), 0);
    EXPECT_FALSE(debugEnabled());
    EXPECT_EQ(client->calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(dockerCalls, (std::vector<bool>{true, false}));
    EXPECT_THAT(testing::readFile(opts.boot), ::testing::HasSubstr("\"log_level\":0"));
}

TEST_F(ProcVars, BadChangesAreRefusedAndChangeNothing) {
    struct Case {
        std::string name, body, contentType;
        std::string answer;
    };
    std::vector<Case> cases = {
        {"log_level", "{}", "application/json", "payload parameter missing"},
        {"log_level", R"({"payload": 1})", "application/json", "payload parameter missing"},
        {"log_level", R"({"payload": ["debug"]})", "application/json", "payload parameter missing"},
        {"log_level", "[\"debug\"]", "application/json", "payload is not a JSON object"},
        {"shutdown_kind", "debug", "", "Unsupported proc var name. Supported values: log_level"},
        {"log_level", "Debug", "",
         "Unknown value for log_level provided, must be either info or "
         "debug"},
        {"log_level", "debug\n", "",
         "Unknown value for log_level provided, must be either info "
         "or debug"},
        {"log_level", std::string(MiB + 1, 'd'), "", "payload larger than 1048576 bytes"},
    };
    for (const auto& tc : cases) {
        auto w = put(tc.name, tc.body, tc.contentType);
        EXPECT_EQ(w.status, 400) << tc.body.substr(0, 40);
        EXPECT_EQ(w.body, tc.answer) << tc.body.substr(0, 40);
    }
    // Malformed JSON is refused with the decoder's reason.
    auto w = put("log_level", "{\"payload\":", "application/json");
    EXPECT_EQ(w.status, 400);
    EXPECT_FALSE(w.body.empty());
    EXPECT_EQ(level(), 0);
    EXPECT_TRUE(client->calls.empty());
    EXPECT_TRUE(dockerCalls.empty());
    EXPECT_FALSE(testing::fileExists(opts.boot));
    EXPECT_FALSE(log.has("logging set to"));
}

}  // namespace
}  // namespace ostrevo
