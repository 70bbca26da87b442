#include "options.h"
#include "base/log.h"
#include "defaults.h"
#include "support/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrevo
