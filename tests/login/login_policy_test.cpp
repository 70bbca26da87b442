#include "login/login_policy.h"

#include "agent/options.h"
#include "agent/state.h"
#include "base/misc.h"
#include "base/task.h"
#include "lifecycle/lifecycle.h"
#include "qxclient/client.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/response_recorder.h"
#include "support/scripted_client.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedOverride;
using testing::TempDir;

const std::string header =
    "# policy-version:1\n#\n"
    "# preferred_username:quorvex_unique_username:quorvex_uid:local_uid:sudo_permission:"
    "email_address:ssh-key\n";
const std::string keyA = "ssh-rsa AAAAB3NzaC1yc2E+/AQAB= alice@laptop";
const std::string keyB = "ssh-dss AAAAB3NzaC1kc3M= bob";
const char* const policyPath = "/api/corridon/booter/get_login_policy";
const char* const keysPath = "/api/corridon/key_server/retrieve_public_keys";

struct UserSpec {
    std::string uuid, name, cn;
    bool su = false;
    std::vector<std::string> keys, fps;
};

json userJson(const UserSpec& u) {
    return {{"json_class", "Quorvex::LoginUser"},
            {"data", {u.uuid, u.name, "", u.cn, u.su, 0, u.keys, "profile", u.fps}}};
}

json policyJson(const std::vector<UserSpec>& users) {
    json list = json::array();
    for (const auto& u : users) list.push_back(userJson(u));
    return {{"json_class", "Quorvex::LoginPolicy"}, {"data", {7, 0, false, list}}};
}

std::string formValue(const std::string& body, const std::string& name) {
    net::LocalRequest r;
    r.RawQuery = body;
    auto q = r.Query();
    auto it = q.find(name);
    return it == q.end() ? "" : it->second;
}

// Everything below root, as paths relative to it.
std::set<std::string> tree(const std::string& root) {
    std::set<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        out.insert(std::filesystem::relative(e.path(), root).string());
    return out;
}

class LoginPolicyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(nssDir);
        std::filesystem::create_directories(keysDir);
        loginPolicyFile = nssDir + "/policy";
        loginKeysDir = keysDir;
        opts.boot = dir.file("state");
        agentId = "qx-instance-test";
        quorvex = client;
        {
            std::unique_lock lock(StateLock);
            State = freshBootState("cid");
            State.EnableLogin = "on";
        }
        lookupAccountById = [this](std::uint32_t uid) {
            std::lock_guard lock(mu);
            for (auto& [name, a] : accounts)
                if (a.Uid == uid) return AccountLookup{true, a, {}};
            return AccountLookup{};
        };
        lookupAccountByName = [this](const std::string& name) {
            std::lock_guard lock(mu);
            auto it = accounts.find(name);
            return it == accounts.end() ? AccountLookup{} : AccountLookup{true, it->second, {}};
        };
        // Owners are kept here: the suite need not run as root to hand files to 10042.
        loginFileOps().chown = [this](const std::string& path, std::uint32_t uid) {
            std::lock_guard lock(mu);
            owners[path] = uid;
            return Error();
        };
        auto realStatus = defaultLoginFileOps().status;
        loginFileOps().status = [this, realStatus](const std::string& path) {
            auto r = realStatus(path);
            std::lock_guard lock(mu);
            auto it = owners.find(path);
            r.value.Uid = r.value.Gid = it == owners.end() ? 0 : it->second;
            return r;
        };
        client->handle(keysPath, [this](const testing::PostCall& c) {
            std::string fp = formValue(c.body, "public_key_fingerprints[]");
            std::lock_guard lock(mu);
            if (fp == "broken") return testing::reply(500);
            json j = json::object();
            if (auto it = keyServer.find(fp); it != keyServer.end()) j[fp] = it->second;
            return testing::reply(200, j.dump());
        });
        resetLoginPolicy();
    }
    void TearDown() override { resetLoginPolicy(); }

    void serve(const std::vector<UserSpec>& users) {
        client->script(policyPath, {testing::reply(200, policyJson(users).dump())});
    }
    std::string policyFile() { return testing::readFile(loginPolicyFile); }
    std::vector<std::string> records() {
        auto lines = split(policyFile(), "\n");
        std::vector<std::string> out(lines.begin() + std::min<size_t>(3, lines.size()),
                                     lines.end());
        if (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }
    static std::vector<std::string> split(const std::string& s, const std::string& sep) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + sep.size())
            out.push_back(s.substr(start, at - start));
        out.push_back(s.substr(start));
        return out;
    }

    TempDir dir;
    std::string nssDir = dir.file("nss");
    std::string keysDir = dir.file("nss/keys");
    LogCapture log;
    std::shared_ptr<testing::ScriptedClient> client = std::make_shared<testing::ScriptedClient>();
    std::mutex mu;
    std::map<std::string, LocalAccount> accounts = {{"root", {"root", 0, "/root", "root"}}};
    std::map<std::string, std::uint32_t> owners;
    std::map<std::string, std::string> keyServer = {{"fpA", keyA}, {"fpB", keyB}};

    ScopedOverride<std::string> policyOverride{loginPolicyFile};
    ScopedOverride<std::string> keysOverride{loginKeysDir};
    ScopedOverride<std::string> bootOverride{opts.boot};
    ScopedOverride<std::string> agentOverride{agentId};
    ScopedOverride<qxclient::ClientPtr> clientOverride{quorvex};
    ScopedOverride<orvState> stateOverride{State};
    ScopedOverride<std::function<AccountLookup(std::uint32_t)>> byIdOverride{lookupAccountById};
    ScopedOverride<std::function<AccountLookup(const std::string&)>> byNameOverride{
        lookupAccountByName};
    ScopedOverride<LoginFileOps> opsOverride{loginFileOps()};
};

TEST_F(LoginPolicyTest, TheControlRouteStoresTheSwitchAndRefusesOtherValues) {
    loginPolicyFile.clear();
    struct Case {
        std::string query;
        int status;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"enable_login=compat", 200, "compat"},
        {"enable_login=off", 200, "off"},
        {"enable_login=On", 400, "off"},
        {"enable_login=", 400, "off"},
        {"", 400, "off"},
        {"enable_login=on&enable_login=bogus", 200, "on"},
        {"enable_login=on%0A", 400, "on"},
        {"enable_login=off", 200, "off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        log.clear();
        net::LocalRequest put;
        put.Method = "PUT";
        put.RawQuery = c.query;
        testing::ResponseRecorder w;
        handlePutManagedLoginControl(put, w);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.body, c.status == 400 ? "Unknown state provided" : "");

        net::LocalRequest get;
        testing::ResponseRecorder g;
        handleGetManagedLoginControl(get, g);
        EXPECT_EQ(g.status, 200);
        EXPECT_EQ(g.body, "{\"enable_login\":\"" + c.stored + "\"}");
        if (c.status == 200) {
            EXPECT_EQ(decodeState(testing::readFile(opts.boot)).value.EnableLogin, c.stored);
        }
        if (c.status == 200 && c.stored != "off") {
            // The started fetch finds no policy path here and does nothing else.
            EXPECT_TRUE(testing::waitFor([&] {
                return log.has(
                    "Managed login disabled: No path for the NSS login policy file has been "
                    "defined for this OS");
            }));
        }
    }
    // The fetches the switch started end here, not during the exit.
    EXPECT_TRUE(agentTasks().waitLive(0, 30s));
    EXPECT_TRUE(client->posts(policyPath).empty());
}

TEST_F(LoginPolicyTest, TheEnablementCheckNamesWhatIsMissing) {
    struct Case {
        std::string path, enable, want;
    };
    const std::vector<Case> cases = {
        {"", "on", "Skipping login policy: " + std::string(loginPolicyNoPath)},
        {dir.file("gone/policy"), "on",
         "Skipping login policy: stat " + dir.file("gone") + ": No such file or directory"},
        {nssDir + "/policy", "off", "Skipping login policy: State shows not enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        log.clear();
        loginPolicyFile = c.path;
        {
            std::unique_lock lock(StateLock);
            State.EnableLogin = c.enable;
        }
        updateLoginPolicy(policyJson({{"42", "alice", "a@x", false, {keyA}, {"fpA"}}}));
        EXPECT_TRUE(log.has(c.want)) << log.text();
        EXPECT_FALSE(log.has("Managed Login Enabled"));
        EXPECT_FALSE(testing::fileExists(nssDir + "/policy"));
    }
}

TEST_F(LoginPolicyTest, TheFetchRetriesAndWritesThePolicyFile) {
    FakeClock clock;
    client->script(
        policyPath,
        {testing::reply(500),
         {nullptr, Error("connection refused")},
         testing::reply(
             200, policyJson({{"42", "alice", "alice@example.com", true, {"", ""}, {"fpA", "fpB"}},
                              {"7", "", "e@x", false, {keyB}, {"fpB"}}})
                      .dump())});
    initLoginPolicy();

    EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{1s, 2s}));
    EXPECT_TRUE(log.has("Get login policy failed: 500 Internal Server Error"));
    EXPECT_TRUE(log.has("Error getting login policy: connection refused"));
    EXPECT_TRUE(log.has("Get login policy successful; received 2 entries"));
    EXPECT_EQ(policyFile(), header +
                                "alice:quorvex42:42:10042:Y:alice@example.com:ssh-rsa "
                                "AAAAB3NzaC1yc2E+/AQAB=:ssh-dss AAAAB3NzaC1kc3M=\n"
                                ":quorvex7:7:10007:N:e@x:ssh-dss AAAAB3NzaC1kc3M=\n");
    struct stat st {};
    ASSERT_EQ(::stat(loginPolicyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(tree(nssDir), (std::set<std::string>{"keys", "policy"}));
    EXPECT_TRUE(log.has("Users allowed to login: alice, quorvex7"));
    EXPECT_TRUE(log.has("Users skipped to login: \n"));

    auto posts = client->posts(policyPath);
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(posts[0].body, "agent_id=qx-instance-test&use_login_name=true&ssh_host_keys[]=");
    // Only the missing keys are asked for, one fingerprint per request.
    auto keyPosts = client->posts(keysPath);
    ASSERT_EQ(keyPosts.size(), 2u);
    EXPECT_EQ(keyPosts[0].body, "agent_id=qx-instance-test&public_key_fingerprints[]=fpA");
}

TEST_F(LoginPolicyTest, APushMergesRenamesAndRemovesUsers) {
    serve({{"42", "admin", "a@x", false, {keyA}, {"fpA"}},
           {"43", "admin", "b@x", false, {keyB}, {"fpB"}},
           {"44", "carol", "c@x", false, {keyA}, {"fpA"}}});
    initLoginPolicy();
    EXPECT_TRUE(
        log.has("Preferred username conflict found with 'a@x' - updating 'admin' to "
                "'admin_42'"));
    EXPECT_TRUE(log.has("New users to process (3): admin_42, admin_43, carol"));
    EXPECT_THAT(records(), ::testing::ElementsAre(
                               "admin_42:quorvex42:42:10042:N:a@x:ssh-rsa AAAAB3NzaC1yc2E+/AQAB=",
                               "admin_43:quorvex43:43:10043:N:b@x:ssh-dss AAAAB3NzaC1kc3M=",
                               "carol:quorvex44:44:10044:N:c@x:ssh-rsa AAAAB3NzaC1yc2E+/AQAB="));

    log.clear();
    updateLoginPolicy(policyJson({{"42", "dave", "d@x", true, {keyB}, {"fpB"}},
                                  {"43", "admin", "b@x", false, {keyB}, {"fpB"}},
                                  {"45", "erin", "e@x", false, {""}, {"fpA"}}}));
    for (const char* line :
         {"Updating username for QX UID 42: admin_42 -> dave",
          "Updating email/common name for 'dave' (42): a@x -> d@x",
          "Updating superuser access for 'dave' (42): false -> true",
          "Updating keys for 'dave' (42): fpA -> fpB",
          "Updating username for QX UID 43: admin_43 -> admin",
          "User removed from policy: 44 carol c@x", "New users to process (1): erin"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
    EXPECT_FALSE(log.has("Error processing login policy update"));
    EXPECT_THAT(records(), ::testing::ElementsAre(
                               "dave:quorvex42:42:10042:Y:d@x:ssh-dss AAAAB3NzaC1kc3M=",
                               "admin:quorvex43:43:10043:N:b@x:ssh-dss AAAAB3NzaC1kc3M=",
                               "erin:quorvex45:45:10045:N:e@x:ssh-rsa AAAAB3NzaC1yc2E+/AQAB="));
}

TEST_F(LoginPolicyTest, KeysAreFetchedOnceAndUnusableOnesSkipTheirUser) {
    std::vector<UserSpec> users = {
        {"1", "fetched", "f@x", false, {}, {"fpA"}},             // short list: fetched
        {"2", "failing", "g@x", false, {""}, {"broken"}},        // key server answers 500
        {"3", "unknown", "u@x", false, {""}, {"fpZ"}},           // no key for it
        {"4", "garbled", "h@x", false, {"not a key"}, {"fpC"}},  // no match
        {"5", "mixed", "m@x", false, {"junk", ""}, {"fpC", "fpB"}},
    };
    updateLoginPolicy(policyJson(users));
    EXPECT_TRUE(
        log.has("Issue obtaining public key for failing: Response Error obtaining public "
                "key: 500 Internal Server Error"));
    EXPECT_TRUE(log.has("Key not obtained for fingerprint fpZ (unknown)"));
    EXPECT_TRUE(log.has("Cannot parse public key for user garbled (m=0): not a key"));
    EXPECT_TRUE(log.has("Unable to obtain public keys for user: garbled, 4, h@x"));
    EXPECT_TRUE(log.has("Users allowed to login: fetched, mixed"));
    EXPECT_TRUE(log.has("Users skipped to login: failing, unknown, garbled"));
    EXPECT_THAT(records(), ::testing::ElementsAre(
                               "fetched:quorvex1:1:10001:N:f@x:ssh-rsa AAAAB3NzaC1yc2E+/AQAB=",
                               "mixed:quorvex5:5:10005:N:m@x:ssh-dss AAAAB3NzaC1kc3M="));
    size_t asked = client->posts(keysPath).size();
    EXPECT_EQ(asked, 4u);

    // The same policy again: only what is still missing is asked for.
    updateLoginPolicy(policyJson(users));
    EXPECT_EQ(client->posts(keysPath).size(), asked + 2);
}

TEST_F(LoginPolicyTest, AMalformedPolicyLeavesThePreviousFileIntact) {
    updateLoginPolicy(policyJson({{"42", "alice", "a@x", false, {keyA}, {"fpA"}}}));
    const std::string before = policyFile();
    ASSERT_NE(before.find("alice:quorvex42"), std::string::npos);

    struct Case {
        json data;
        std::string want;
    };
    const std::vector<Case> cases = {
        {json{{"x", 1}}, "Error parsing login policy update: "},
        {json::array({1, 2}), "Error parsing login policy update: "},
        {policyJson({{"4x2", "bob", "b@x", false, {keyB}, {"fpB"}}}),
         "Error using user.Uuid: parsing \"4x2\": invalid syntax"},
        {policyJson({{"../7", "bob", "b@x", false, {keyB}, {"fpB"}}}),
         "Error processing login policy update: parsing \"../7\": invalid syntax"},
        {policyJson({{"-7", "bob", "b@x", false, {keyB}, {"fpB"}}}),
         "Error processing login policy update: parsing \"-7\": invalid syntax"},
        {policyJson({{"4294967290", "bob", "b@x", false, {keyB}, {"fpB"}}}),
         "Error processing login policy update: parsing \"4294967290\": value out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        log.clear();
        updateLoginPolicy(c.data);
        EXPECT_TRUE(log.has(c.want)) << log.text();
        EXPECT_EQ(policyFile(), before);
        EXPECT_EQ(tree(nssDir), (std::set<std::string>{"keys", "policy"}));
    }

    // A fetch answering something that is not a policy changes nothing either.
    FakeClock clock;
    client->script(policyPath, {testing::reply(200, "<html>"), testing::reply(200, "[1]"),
                                testing::reply(200, "{\"json_class\":\"Quorvex::Nope\"}"),
                                testing::reply(200, policyJson({}).dump())});
    log.clear();
    initLoginPolicy();
    EXPECT_TRUE(log.has("Error reading or unmarshalling login policy: "));
    EXPECT_TRUE(
        log.has("Error reading or unmarshalling login policy: expected an object, got array"));
    EXPECT_TRUE(log.has("Error parsing login policy: "));
    EXPECT_EQ(clock.sleeps().size(), 3u);
    EXPECT_EQ(policyFile(), header);
}

TEST_F(LoginPolicyTest, HostileNamesAndKeysNeverLeaveTheirPlace) {
    accounts["mallory"] = {"mallory", 1001, "/home/quorvex50/../x", "Mallory M"};
    accounts["other"] = {"other", 10060, "/home/other", "Other"};
    accounts["quorvex61"] = {"quorvex61", 10061, "/home/quorvex61", "ours"};
    accounts["ours"] = {"ours", 5000, "/home/quorvex62", "Ours"};
    accounts["other64"] = {"other64", 10064, "/home/other64", "Other"};
    accounts["quorvex64"] = {"quorvex64", 99, "/home/quorvex64", "moved"};
    {
        std::unique_lock lock(StateLock);
        State.EnableLogin = "compat";
    }
    testing::writeFile(dir.file("outside"), "untouched\n");
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), (keysDir + "/ok").c_str()), 0);
    testing::writeFile(keysDir + "/stale", "ssh-rsa OLD\n");

    struct Case {
        UserSpec user;
        std::string record;  // empty: not admitted
        std::vector<std::string> keyFiles;
    };
    const std::vector<Case> cases = {
        {{"10", "../../outside", "a@x", false, {keyA}, {"f"}}, "", {}},
        {{"11", "/etc/passwd", "a@x", false, {keyA}, {"f"}}, "", {}},
        {{"12", "a:b", "a@x", false, {keyA}, {"f"}}, "", {}},
        {{"13", "evil\nroot::0:0:Y:x:ssh-rsa AAAA", "a@x", false, {keyA}, {"f"}}, "", {}},
        {{"14", "-rf", "a@x", false, {keyA}, {"f"}}, "", {}},
        {{"15", ".hidden", "a@x", false, {keyA}, {"f"}}, "", {}},
        {{"16", "..", "a@x", false, {keyA}, {"f"}}, "", {}},
        {{"17", "$(reboot)", "a@x", false, {keyA}, {"f"}}, "", {}},
        {{"18", "okcn", "x@y\nroot:quorvex1:1:0:Y:x:ssh-rsa AAAA", false, {keyA}, {"f"}}, "", {}},
        {{"19", "ok2", "a:b@c", false, {keyA}, {"f"}}, "", {}},
        {{"20", "k1", "a@x", false, {"ssh-rsa AAAA:0:0 c"}, {"f"}}, "", {}},
        {{"21", "k2", "a@x", false, {"ssh-rsa AAAA\nssh-rsa BBBB"}, {"f"}},
         "k2:quorvex21:21:10021:N:a@x:ssh-rsa AAAA",
         {"k2", "quorvex21"}},
        {{"22", "", "a@x", false, {keyB}, {"f"}},
         ":quorvex22:22:10022:N:a@x:ssh-dss AAAAB3NzaC1kc3M=",
         {"quorvex22"}},
        // Local accounts that are not ours keep their names: no key file under them.
        {{"23", "root", "r@x", true, {keyB}, {"f"}},
         "root:quorvex23:23:10023:Y:r@x:ssh-dss AAAAB3NzaC1kc3M=",
         {"quorvex23"}},
        {{"50", "mallory", "m@x", false, {keyB}, {"f"}},
         "mallory:quorvex50:50:10050:N:m@x:ssh-dss AAAAB3NzaC1kc3M=",
         {"quorvex50"}},
        {{"60", "sixty", "s@x", false, {keyB}, {"f"}}, "", {}},
        {{"61", "sixtyone", "s@x", false, {keyB}, {"f"}},
         "sixtyone:quorvex61:61:10061:N:s@x:ssh-dss AAAAB3NzaC1kc3M=",
         {"sixtyone", "quorvex61"}},
        {{"62", "ours", "o@x", false, {keyB}, {"f"}},
         "ours:quorvex62:62:10062:N:o@x:ssh-dss AAAAB3NzaC1kc3M=",
         {"ours", "quorvex62"}},
        {{"64", "sixtyfour", "s@x", false, {keyB}, {"f"}}, "", {}},
        // Another user's unique name, or a name a renamed user holds, is the first one's.
        {{"70", "quorvex63", "q@x", false, {keyB}, {"f"}}, "", {}},
        {{"80", "dup", "d@x", false, {keyB}, {"f"}},
         "dup_80:quorvex80:80:10080:N:d@x:ssh-dss AAAAB3NzaC1kc3M=",
         {"dup_80", "quorvex80"}},
        {{"81", "dup", "d@x", false, {keyB}, {"f"}},
         "dup_81:quorvex81:81:10081:N:d@x:ssh-dss AAAAB3NzaC1kc3M=",
         {"dup_81", "quorvex81"}},
        {{"82", "dup_80", "d@x", false, {keyB}, {"f"}}, "", {}},
        // Leading zeros name the same local id: the first user keeps it.
        {{"0063", "zeros", "z@x", false, {keyA}, {"f"}}, "", {}},
        // Found by fuzzing: so many zeros that the unique name is no usable account name.
        {{std::string(70, '0') + "65", "padded", "p@x", false, {keyA}, {"f"}}, "", {}},
        {{"63", "ok", "o@x", false, {keyA}, {"f"}},
         "ok:quorvex63:63:10063:N:o@x:ssh-rsa AAAAB3NzaC1yc2E+/AQAB=",
         {"ok", "quorvex63"}},
    };
    std::vector<UserSpec> users;
    for (const auto& c : cases) users.push_back(c.user);
    updateLoginPolicy(policyJson(users));

    std::vector<std::string> wantRecords;
    std::set<std::string> wantTree = {"keys", "policy"};
    for (const auto& c : cases) {
        if (!c.record.empty()) wantRecords.push_back(c.record);
        for (const auto& f : c.keyFiles) wantTree.insert("keys/" + f);
    }
    std::sort(wantRecords.begin(), wantRecords.end(),
              [](const std::string& a, const std::string& b) {
                  auto unique = [](const std::string& r) { return r.substr(r.find(':') + 1); };
                  return unique(a) < unique(b);
              });
    EXPECT_EQ(records(), wantRecords) << log.text();
    EXPECT_EQ(policyFile().substr(0, header.size()), header);
    EXPECT_EQ(tree(nssDir), wantTree);
    EXPECT_EQ(testing::readFile(dir.file("outside")), "untouched\n");
    EXPECT_EQ(tree(dir.path()).count("outside"), 1u);

    for (const char* line :
         {"Unusable username \"../../outside\" - not adding ../../outside to policy file",
          "Unusable username \"evil\\nroot::0:0:Y:x:ssh-rsa AAAA\" - not adding",
          "Unusable email/common name \"a:b@c\" - not adding ok2 to policy file",
          "Unusable platform id \"0000000000",
          "Cannot parse public key for user k1 (m=4): ssh-rsa AAAA:0:0 c",
          "Error comparing unique UID - will not add to policy file: user: unknown user "
          "quorvex60 - not adding sixty to policy file",
          "UID '10064' already in use by username 'other64' - not adding sixtyfour to policy file",
          "Username 'quorvex63' already taken by another user - not adding quorvex63",
          "Username 'dup_80' already taken by another user - not adding dup_80",
          "UID '10063' already in use by username 'quorvex63' - not adding quorvex0063",
          "Username 'root' already in use by 'root' - other NSS plugins may take priority",
          "Username 'mallory' already in use by 'Mallory M' - other NSS plugins may take priority",
          "Removing key file: " /* stale */, "Compatible key files created"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
    EXPECT_FALSE(log.has("Username 'ours' already in use"));

    // Key files: the usable keys only, handed to the user, mode 0644, no link followed.
    struct stat st {};
    ASSERT_EQ(::lstat((keysDir + "/ok").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(testing::readFile(keysDir + "/ok"), "ssh-rsa AAAAB3NzaC1yc2E+/AQAB=\n");
    EXPECT_EQ(testing::readFile(keysDir + "/k2"), "ssh-rsa AAAA\n");
    EXPECT_EQ(owners[keysDir + "/sixtyone"], 10061u);

    // In line already: a second pass changes nothing.
    log.clear();
    updateLoginPolicy(policyJson(users));
    EXPECT_FALSE(log.has("Updating/Creating key file")) << log.text();
    EXPECT_FALSE(log.has("Removing key file"));
    EXPECT_EQ(tree(nssDir), wantTree);
}

TEST_F(LoginPolicyTest, AFingerprintCannotAddFieldsToTheKeyRequest) {
    updateLoginPolicy(policyJson({{"1", "a", "a@x", false, {""}, {"fp&agent_id=evil"}}}));
    auto posts = client->posts(keysPath);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body,
              "agent_id=qx-instance-test&public_key_fingerprints[]=fp%26agent_id%3Devil");
}

TEST_F(LoginPolicyTest, TheKeyFilesFollowTheirOwnerModeAndContent) {
    {
        std::unique_lock lock(StateLock);
        State.EnableLogin = "compat";
    }
    std::vector<UserSpec> users = {{"42", "alice", "a@x", false, {keyA, keyB}, {"fpA", "fpB"}}};
    updateLoginPolicy(policyJson(users));
    EXPECT_TRUE(log.has("User key file for 'alice' does not exist - creating"));
    const std::string want = "ssh-rsa AAAAB3NzaC1yc2E+/AQAB=\nssh-dss AAAAB3NzaC1kc3M=\n";
    EXPECT_EQ(testing::readFile(keysDir + "/alice"), want);
    EXPECT_EQ(testing::readFile(keysDir + "/quorvex42"), want);

    struct Case {
        std::function<void()> spoil;
        std::string want;
    };
    const std::vector<Case> cases = {
        {[&] { owners[keysDir + "/alice"] = 0; }, "User ownership incorrectly set"},
        {[&] { ::chmod((keysDir + "/alice").c_str(), 0666); }, "Permissions incorrectly set"},
        {[&] { testing::writeFile(keysDir + "/alice", "ssh-rsa EVIL\n"); },
         "Content requires update"},
        {[&] { std::filesystem::remove(keysDir + "/alice"); },
         "User key file for 'alice' does not exist - creating"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        c.spoil();
        log.clear();
        updateLoginPolicy(policyJson(users));
        EXPECT_TRUE(log.has(c.want)) << log.text();
        EXPECT_TRUE(log.has("Updating/Creating key file: " + keysDir + "/alice"));
        EXPECT_FALSE(log.has("Updating/Creating key file: " + keysDir + "/quorvex42"));
        EXPECT_EQ(testing::readFile(keysDir + "/alice"), want);
        struct stat st {};
        ASSERT_EQ(::stat((keysDir + "/alice").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(owners[keysDir + "/alice"], 10042u);
    }

    // A missing key directory is reported; the policy file is written all the same.
    std::filesystem::remove_all(keysDir);
    log.clear();
    updateLoginPolicy(policyJson(users));
    EXPECT_TRUE(log.has("Error creating compatible key files: open " + keysDir)) << log.text();
    EXPECT_EQ(records().size(), 1u);
}

TEST(LoginPolicyFile, IsReplacedWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::string path = dir.file("policy");
    testing::writeFile(path, "old\n");
    ::chmod(path.c_str(), 0600);
    EXPECT_FALSE(writePolicyFileSafely(path, "new\n"));
    EXPECT_EQ(testing::readFile(path), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"policy"}));

    // A directory in the target's place: the rename fails and nothing is left behind.
    std::string blocked = dir.file("blocked");
    std::filesystem::create_directories(blocked + "/inside");
    Error err = writePolicyFileSafely(blocked, "x\n");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), ::testing::StartsWith("rename " + dir.file(".policy-")));
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"policy", "blocked", "blocked/inside"}));
    EXPECT_TRUE(writePolicyFileSafely(dir.file("missing/policy"), "x\n"));
}

TEST(LoginNames, OnlyPlainNamesAreUsable) {
    for (const char* ok : {"alice", "a", "john.doe", "x_1-2", "Admin", "_svc"})
        EXPECT_TRUE(loginNameUsable(ok)) << ok;
    for (const char* bad :
         {"", ".", "..", ".x", "-x", "a/b", "a:b", "a b", "a\n", "a\\b", "$x", "\xc3\xa9", "a\x01"})
        EXPECT_FALSE(loginNameUsable(bad)) << bad;
    EXPECT_TRUE(loginNameUsable(std::string(64, 'a')));
    EXPECT_FALSE(loginNameUsable(std::string(65, 'a')));
}

}  // namespace
}  // namespace ostrevo
