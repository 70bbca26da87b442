#include "agent/options.h"
#include "agent/defaults.h"
#include "agent/state.h"
#include "base/log.h"
#include "base/os.h"
#include "base/streams.h"
#include "support/scoped_env.h"
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#endif

#include <cstdlib>
#include <sstream>

namespace ostrevo {
namespace {

using ::testing::HasSubstr;

std::optional<int> parse(std::vector<std::string> args, Options& o, std::string* err = nullptr) {
    args.insert(args.begin(), "ostrevo");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out;
    auto r = parseOptions(static_cast<int>(argv.size()), argv.data(), o, out);
    if (err) *err = out.str();
    return r;
}

TEST(ParseOptions, DashesEqualsBlanksAndBooleans) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const Options&)> check;
        const char* what;
    } cases[] = {
        {{"-client_id", "abc"}, [](auto& o) { return o.client_id == "abc"; }, "one dash, blank"},
        {{"--client_id=abc"}, [](auto& o) { return o.client_id == "abc"; }, "two dashes, equals"},
        {{"-client_id=a=b"}, [](auto& o) { return o.client_id == "a=b"; }, "equals in value"},
        {{"--account", "7"}, [](auto& o) { return o.account == "7"; }, "two dashes, blank"},
        {{"-debug"}, [](auto& o) { return o.debug; }, "bare boolean"},
        {{"-debug=false"}, [](auto& o) { return !o.debug; }, "boolean false"},
        {{"--norr=true"}, [](auto& o) { return o.norr; }, "boolean true"},
        {{"-boot="}, [](auto& o) { return o.boot.empty(); }, "empty value clears"},
        {{"-boot", ""}, [](auto& o) { return o.boot.empty(); }, "empty next value clears"},
        {{}, [](auto& o) { return o.boot == bootFile && o.listen == "127.0.0.1:0"; }, "defaults"},
        {{"-listen", ":8080", "-selfcheck"},
         [](auto& o) { return o.listen == ":8080" && o.selfcheck; },
         "listen and selfcheck"},
    };
    for (auto& c : cases) {
        Options o;
        std::string err;
        EXPECT_EQ(parse(c.args, o, &err), std::nullopt) << c.what << ": " << err;
        EXPECT_TRUE(c.check(o)) << c.what;
    }
}

TEST(ParseOptions, HelpAndBadOptionsPrintUsageAndGiveStatusTwo) {
    for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                          {"--help"},
                                          {"-nosuch"},
                                          {"-debug=maybe"},
                                          {"-client"},
                                          {"-client_id"}}) {
        Options o;
        std::string err;
        EXPECT_EQ(parse(args, o, &err), 2) << args[0];
        EXPECT_THAT(err, HasSubstr("Usage of ostrevo:")) << args[0];
        EXPECT_THAT(err, HasSubstr("Quorvex OAuth Client secret for this instance"));
        EXPECT_THAT(err, HasSubstr("print version and exit"));
    }
}

class OptionEnvironment : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto* n : names) env_.unset(n);
        saved_ = logDestination();
        log_ = std::make_shared<StringWriter>();
        setLogDestination(log_);
    }
    void TearDown() override { setLogDestination(saved_); }
    static constexpr const char* names[] = {"client_id", "client_secret", "api_hostname",
                                            "account",   "no_proxy",      "http_proxy"};
    testing::ScopedEnv env_;
    std::shared_ptr<StringWriter> log_;
    std::shared_ptr<Writer> saved_;
};

TEST_F(OptionEnvironment, FlagsAreExportedAndEnvironmentFillsTheRest) {
    Options o;
    o.client_id = "cid";
    o.client_secret = "supersecret";
    env_.set("api_hostname", "api.example");
    env_.set("account", "42");
    env_.set("http_proxy", "http://bob:pw@proxy:3128");
    EXPECT_FALSE(applyOptionEnvironment(o));
    EXPECT_EQ(o.api_hostname, "api.example");
    EXPECT_STREQ(std::getenv("client_id"), "cid");
    std::string log = log_->str();
    EXPECT_THAT(log, HasSubstr("Option client_id from flag: cid"));
    EXPECT_THAT(log, HasSubstr("Option client_secret from flag: supers...\n"));
    EXPECT_THAT(log, HasSubstr("Option api_hostname from environment: api.example"));
    EXPECT_THAT(log, HasSubstr("Option http_proxy from environment: http://bob:...@proxy:3128"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("no_proxy")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("supersecret")));
}

TEST_F(OptionEnvironment, MissingRequiredOptionIsNamed) {
    Options o;
    o.client_id = "cid";
    o.client_secret = "s";
    o.api_hostname = "h";
    Error err = applyOptionEnvironment(o);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "account option is missing");
    EXPECT_THAT(log_->str(), HasSubstr("Option client_secret from flag: ...\n"));
}

TEST(MaskSecret, SixCharactersAtMost) {
    EXPECT_EQ(maskSecret("1234567"), "123456...");
    EXPECT_EQ(maskSecret("123456"), "...");
    EXPECT_EQ(maskSecret(""), "...");
}

TEST(ListenEndpoint, OptionOverStateAndLoopbackForNoAddress) {
    struct Case {
        std::string listen, stateAddress;
        int statePort;
        std::string address;
        int port;
    } cases[] = {
        {"", "", 0, "127.0.0.1", 0},  // a state file without "ip_addr"
        {"", "10.1.2.3", 4321, "10.1.2.3", 4321},
        {":8080", "10.1.2.3", 4321, "127.0.0.1", 8080},
        {"192.168.0.9:0", "", 4321, "192.168.0.9", 4321},
        {"127.0.0.2:port", "", 4321, "127.0.0.2", 4321},
    };
    for (auto& c : cases) {
        auto [ep, err] = listenEndpoint(c.listen, c.stateAddress, c.statePort);
        ASSERT_FALSE(err) << c.listen;
        EXPECT_EQ(ep.address, c.address) << "'" << c.listen << "' '" << c.stateAddress << "'";
        EXPECT_EQ(ep.port, c.port) << "'" << c.listen << "'";
    }
    for (std::string bad : {"127.0.0.1", "1:2:3"}) {
        auto [ep, err] = listenEndpoint(bad, "", 0);
        EXPECT_EQ(err.message(), "--listen requires <interface-ip>:<port> argument") << bad;
    }
}

// A local interface that did not start leaves scripts no file rather than one that
// names port 0 or an empty secret (or the port of an earlier run).
TEST(SecretFile, WrittenWholeOwnerOnlyAndNeverWithoutPortOrSecret) {
    testing::TempDir dir;
    const std::string path = dir.file("secret");
    testing::writeFile(path, "QX_ORV_PORT=1\nQX_ORV_SECRET=old\n");
#ifndef _WIN32
    ::chmod(path.c_str(), 0644);
#endif
    ASSERT_FALSE(writeSecretFile(path, 4711, "0123456789abcdef01234567"));
    EXPECT_EQ(testing::readFile(path),
              "QX_ORV_PORT=4711\nQX_ORV_SECRET=0123456789abcdef01234567\n");
#ifdef _WIN32
    // Nothing inherited from the directory (ProgramData lets every user read), and no
    // entry for a group every account is in.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    // Wine keeps a file's access as mode bits and gives the flag back unset.
    if (!testing::underWine()) {
        EXPECT_TRUE(control & SE_DACL_PROTECTED);
    }
    ASSERT_NE(dacl, nullptr);
    // Everyone, the users, the authenticated users.
    const std::vector<std::string> broad{"S-1-1-0", "S-1-5-32-545", "S-1-5-11"};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        char* sid = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidA(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid));
        EXPECT_THAT(broad, ::testing::Not(::testing::Contains(std::string(sid))));
        LocalFree(sid);
    }
    LocalFree(sd);
#else
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    struct Case {
        int port;
        std::string secret;
        const char* reason;
    } cases[] = {
        {0, "0123456789abcdef01234567", "no port"}, {4711, "", "no secret"}, {0, "", "no port"}};
    for (auto& c : cases) {
        testing::writeFile(path, "QX_ORV_PORT=1\nQX_ORV_SECRET=old\n");
        Error err = writeSecretFile(path, c.port, c.secret);
        ASSERT_TRUE(err) << c.port << " '" << c.secret << "'";
        EXPECT_THAT(err.message(), HasSubstr(c.reason));
        EXPECT_FALSE(testing::fileExists(path)) << c.port << " '" << c.secret << "'";
    }
}

// The state, secret, recording and log files, made the way the agent makes them:
// on Windows each new one has exactly SYSTEM and the administrators with full control
// and nothing inherited (ProgramData would let every user read); here the modes hold.
TEST(PrivateFiles, StateSecretRecordingAndLogAreTheAgentsOwn) {
    testing::TempDir dir;
    auto append = [](unsigned perm) {
        return [perm](const std::string& path) {
            auto [file, err] = openAppend(path, perm);
            ASSERT_FALSE(err) << err.message();
            ASSERT_FALSE(file->Write("line\n").err);
            ASSERT_FALSE(file->Close());
        };
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        unsigned posixMode;
    } cases[] = {
        {"state", [](const std::string& path) { saveState(path); }, 0600},
        {"secret",
         [](const std::string& path) {
             ASSERT_FALSE(writeSecretFile(path, 4711, "0123456789abcdef01234567"));
         },
         0600},
        // As -record and -logfile open theirs (the log keeps its mode 0664 here).
        {"record", append(0600), 0600},
        {"log", append(0664), 0664},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        c.make(path);
#ifdef _WIN32
        const std::string list = testing::fileAccessList(path);
        if (!testing::underWine()) {
            EXPECT_EQ(list, "protected allow S-1-5-18 1f01ff allow S-1-5-32-544 1f01ff") << c.name;
        } else {
            // Wine keeps of a file's list only what mode bits say, and gives back SYSTEM,
            // the owner and, for a mode others may read, Everyone: what shows there is
            // that no other account got anything.
            EXPECT_THAT(list, ::testing::StartsWith("inherits allow S-1-5-18 1f01ff allow "))
                << c.name;
            for (const char* broad : {"S-1-1-0", "S-1-5-32-545", "S-1-5-11"})
                EXPECT_THAT(list, ::testing::Not(HasSubstr(std::string(" ") + broad + " ")))
                    << c.name;
            size_t entries = 0;
            for (size_t at = 0; (at = list.find(" allow ", at)) != std::string::npos; ++at)
                ++entries;
            EXPECT_EQ(entries, 2u) << c.name << ": " << list;
        }
#else
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 0777, c.posixMode & ~mask) << c.name;
#endif
    }
}

}  // namespace
}  // namespace ostrevo
