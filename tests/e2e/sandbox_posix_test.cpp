// The qx-sandbox program: started, spoken to and stopped with SIGTERM. On the
// Windows build the sandbox runs in the tests' own process, with no program of its
// own (and no signal to end one).
#include "sandbox/sandbox.h"
#include "sandbox_http.h"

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

// Runs the sandbox as a child process and tests it from outside. The test writes a config, spawns
// the program with its standard output sent to a file, polls that file for the ready line, and
// takes the addresses and CA path from the env file. It then makes its requests, sends SIGTERM and
// checks the exit status and the printed output. The order matters: the env file is read after the
// ready wait, and the final output after the child is gone.
extern char** environ;

namespace {

using ostrevo::testing::Http;

std::string slurp(const std::string& path) {
    // A file that cannot be opened reads as empty, so the ready loop just polls again until the
    // output exists.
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
    // The value ends at a quote right before a newline, so a quote inside does not cut it short.
    // The line export client_secret='it'\''s secret' gives it'\''s secret, with the inner escape
    // left as written.
    return file.substr(p, file.find("'\n", p) - p);
}

TEST(QxSandbox, ServesTheDemoConfigAndStopsCleanlyOnSigterm) {
    std::string dir = (std::filesystem::temp_directory_path() / "orvsbtest-XXXXXX").string();
    // mkdtemp replaces the X's in place, so dir holds the real name from here on.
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
    // The pointers refer to the strings in args, which must stay unchanged until the spawn.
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
    // In the form body %27 is a quote and + a space, so this matches the secret "it's secret" in
    // the config.
    auto ok = http.post("https://" + api + "/api/oauth2",
                        "grant_type=client_credentials&client_id=demo&client_secret=it%27s+secret");
    EXPECT_EQ(ok.status, 200);
    std::string tok = nlohmann::json::parse(ok.body).value("access_token", "");
    auto inst = http.get("https://" + api + "/api/session/instance", tok);
    auto j = nlohmann::json::parse(inst.body);
    // The config held the placeholder ${TSS_HOST}; the reply has to carry the address that was
    // exported for it.
    EXPECT_EQ(j["monitoring_collector_http"], envValue(env, "QX_SANDBOX_TSS_HOST"));
    Http plain("");
    EXPECT_EQ(plain.get(envValue(env, "ORV_METADATA_URL") + "/latest/meta-data/instance-id").body,
              "i-0demo");
    http.post("https://" + api + "/api/corridon/state_recorder/record", "agent_id=a&state=booting",
              tok);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // The value -1 does not read as a normal exit, so a child still running after 500 waits of 10
    // ms (about five seconds) takes the SIGKILL branch.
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
