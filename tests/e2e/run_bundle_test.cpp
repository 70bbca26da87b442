// Runlists run through the real launcher and stand-ins, their audit text as the
// sandbox platform received it.
#include "e2e/run_bundle_fixture.h"

#include "downloads/dl_fixture.h"
#include "support/platform_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <filesystem>

namespace ostrevo::testing {
namespace {

TEST_F(RunBundle, QuilletsRunInOrderIntoTheAuditEntry) {
    auto bundle = sandbox::quilletBundle(
        "deploy", "default",
        {BundleScript{
             "greet",
             platformScript("#!/bin/sh\necho hello $WHO", "Write-Output \"hello $env:WHO\""),
             {{"WHO", "world"}}},
         BundleScript{"list", platformScript("ls; echo err >&2",
                                             "Get-ChildItem -Name\n"
                                             "[Console]::Error.WriteLine('err')")}});
    ASSERT_FALSE(run(bundle, false)) << log.text();
    auto e = entry();
    EXPECT_EQ(e.summary, "Completed: greet, list");
    EXPECT_EQ(e.auditeeHref, SelfHref());
    EXPECT_TRUE(e.detail.starts_with(
        stars + "\n*QX> Starting runlist 'deploy' with 2 executables on thread 'default' ***\n" +
        stars + "\n*QX> Quillet: 'greet' ***\n*QX> Starting at "))
        << e.detail;
    // RE2, the same on both builds (gtest's own regular expressions differ by platform).
    EXPECT_TRUE(
        RE2::PartialMatch(e.detail,
                          "\\*QX> Starting at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [A-Z]+\n"
                          "hello world\n\\*QX> Status: OK\n\\*QX> Duration: [0-9]+\\.[0-9]{2} "
                          "seconds\n"))
        << e.detail;
    // Items are numbered from 0, each in a fresh directory of its own.
    EXPECT_THAT(e.detail, HasSubstr("__script-1.ps1\n"));
    EXPECT_THAT(e.detail, HasSubstr("STDERR> err\n"));
    EXPECT_THAT(log.text(), HasSubstr("*** Starting runlist 'deploy' with 2 executables"));
    EXPECT_THAT(log.text(), HasSubstr("+++ Quillet: 'list'"));
    EXPECT_THAT(log.text(), HasSubstr("    Quillet execution successful"));
    EXPECT_TRUE(std::filesystem::is_empty(scriptSpoolDir));
}

TEST_F(RunBundle, FailedItemAbortsOrStrandsWithTheNamesSoFar) {
    for (bool boot : {false, true}) {
        auto bundle = sandbox::quilletBundle(
            "", "t",
            {{"A", succeeds()},
             {"B", platformScript("echo failing; exit 3", "Write-Output failing\nexit 3")},
             {"C", "echo never"}});
        sb.clear("api", "POST", "/api/audit_entries");
        Error err = run(bundle, boot);
        EXPECT_EQ(err, execBundleScriptError);
        auto e = sb.auditEntries().back();
        EXPECT_EQ(e.summary, boot ? "Stranded: A, B, " : "Aborted: A, B, ");
        EXPECT_THAT(e.detail, HasSubstr("failing\n*QX> Status: FAILED with exit status 3\n"));
        EXPECT_EQ(e.detail.ends_with("*QX> Server entered stranded state"), boot) << e.detail;
        EXPECT_THAT(e.detail, Not(HasSubstr("never")));
        EXPECT_TRUE(std::filesystem::is_empty(scriptSpoolDir));
        freshAuditDaemon();
    }
    EXPECT_THAT(log.text(), HasSubstr("    Quillet execution error: exit status 3"));
}

// A runlist without a name is called 'boot' in the audit text when run with the boot flag. With no
// items it still succeeds and still writes an entry.
TEST_F(RunBundle, EmptyBootRunlistIsNamedBoot) {
    ASSERT_FALSE(run(sandbox::quilletBundle("", "", {}), true));
    auto e = entry();
    EXPECT_EQ(e.summary, "Completed: ");
    EXPECT_EQ(e.detail,
              stars + "\n*QX> Starting runlist 'boot' with 0 executables on thread '' ***\n");
}

TEST_F(RunBundle, HaltSkipsTheRestExceptOnTheDecommissionThread) {
    sigtermReceived = true;
    ASSERT_FALSE(
        run(sandbox::quilletBundle("r", "t1", {{"A", succeeds()}, {"B", succeeds()}}), false));
    EXPECT_EQ(entry().summary, "Completed: , ");
    EXPECT_THAT(log.text(),
                HasSubstr("    Skipping execution of rest of runlist 'r' because we got a "
                          "signal to halt.\n"));
    freshAuditDaemon();
    ASSERT_FALSE(run(
        sandbox::quilletBundle("d", "decommission", {{"A", "echo a"}, {"B", "echo b"}}), false));
    EXPECT_EQ(sb.auditEntries().back().summary, "Completed: A, B");
}

TEST_F(RunBundle, DebugEnvironmentHidesSensitiveInputs) {
    setLogLevel(1);
    auto bundle =
        sandbox::quilletBundle("s", "", {{"A", succeeds(), {{"PASSWORD", "hunter2-value"}}}});
    // Flag the input as sensitive in the serialized item (its input-flags position).
    auto& item = bundle["data"][0][0]["data"];
    item[8] = {{"PASSWORD", {"sensitive"}}};
    Error err = run(bundle, false);
    setLogLevel(0);
    ASSERT_FALSE(err) << log.text();
    EXPECT_THAT(log.text(), HasSubstr("    Environment: ["));
    EXPECT_THAT(log.text(), HasSubstr("PASSWORD=<hidden>"));
    EXPECT_THAT(log.text(), Not(HasSubstr("hunter2-value")));
}

TEST_F(RunBundle, RunnerVariablesOverInputsOverExtraVariables) {
    State.ScriptExtraEnv = {{"FROM_EXTRA", "extra"}, {"BOTH", "extra"}, {"QX_SELF_HREF", "extra"}};
    auto bundle = sandbox::quilletBundle("env", "",
                                         {{"show",
                                           platformScript("echo $FROM_EXTRA $BOTH $QX_SELF_HREF",
                                                          "Write-Output \"$env:FROM_EXTRA "
                                                          "$env:BOTH $env:QX_SELF_HREF\""),
                                           {{"BOTH", "input"}, {"QX_SELF_HREF", "input"}}}});
    ASSERT_FALSE(run(bundle, false)) << log.text();
    EXPECT_THAT(entry().detail, HasSubstr("\nextra input " + SelfHref() + "\n"));
    State.ScriptExtraEnv.clear();
}

// A Quillet with an attachment and a recipe from a cookbook, both from the
// storage host, run as one runlist.
TEST_F(RunBundle, AttachmentsAndCookbookRecipesRunFromTheStorageHost) {
    using json = nlohmann::json;
    std::string host = sb.storageHost();
    sb.addFile("/files/conf", "listen 8080\n");
    // A one-file cookbook archive.
    sb.addFile("/cookbooks/webblob",
               makeTar({{"recipes/", "", AE_IFDIR, 0755},
                        {"recipes/install.sh",
                         platformScript("#!/bin/sh\necho installed by recipe in $(pwd)\n",
                                        "Write-Output \"installed by recipe in $PWD\"\n")}}));

    json attachment =
        obj("QuilletAttachment", {"https://" + host + "/files/conf", "app.conf", "etag-1", "", ""});
    json quillet =
        obj("QuilletInstantiation",
            {"configure", platformScript("cat app.conf", "Get-Content app.conf"), json::object(),
             json::array({attachment}), "", 1, true, nullptr, json::object(), "1"});
    json recipe = obj("RecipeInstantiation", {"web::recipes/install.sh", json::object(), 2, true,
                                              nullptr, json::object()});
    json cookbook = obj("Cookbook", {"webblob?sig=xyz", "sha", "web"});
    json sequence =
        obj("CookbookSequence",
            {json::array({"."}), json::array({obj("CookbookPosition", {"1", cookbook})}), "hash"});
    json bundle = obj("ExecutableBundle", {json::array({quillet, recipe}), nullptr, 0, false,
                                           json::array({sequence}), json::array({host}), nullptr,
                                           obj("RunlistPolicy", {"site", "default", 0}), nullptr});
    ASSERT_FALSE(run(bundle, false)) << log.text();
    auto e = entry();
    EXPECT_EQ(e.summary, "Completed: configure, web::recipes/install.sh");
    EXPECT_THAT(e.detail, HasSubstr("*QX> Quillet: 'configure' ***\n"));
    EXPECT_THAT(e.detail, HasSubstr("listen 8080\n*QX> Status: OK\n"));
    EXPECT_THAT(e.detail, HasSubstr("*QX> Recipe: 'web::recipes/install.sh' ***\n"));
    // A recipe runs in its own directory of the unpacked cookbook.
    auto recipeDir = std::filesystem::path(cookbookSpoolDir + "/webblob/recipes").make_preferred();
    EXPECT_THAT(e.detail, HasSubstr("installed by recipe in " + recipeDir.string() + "\n"));
}

TEST_F(RunBundle, MissingSelfHrefFailsBeforeAnyItem) {
    {
        // The inner block ends the lock before run() is called, so code that takes selfMu during
        // the run cannot block on it.
        std::lock_guard lock(selfMu);
        self = nullptr;
    }
    // The same message is expected from the returned error and in the log.
    Error err = run(sandbox::quilletBundle("s", "", {{"A", "echo x"}}), false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Internal failure due to missing self-href");
    EXPECT_THAT(log.text(), HasSubstr("    Internal failure due to missing self-href"));
}

// A run that cannot get its files or its script ends there: its log line, the error
// for the caller, and the entry left at the summary it had, with no status line.
TEST_F(RunBundle, EarlyReturnsLeaveTheEntryAtItsLastSummary) {
    using json = nlohmann::json;
    std::string host = sb.storageHost();
    sb.addFile("/files/conf", "listen 8080\n");
    auto withCookbook = [&](json bundle, const std::string& blob) {
        json cookbook = obj("Cookbook", {blob + "?sig=xyz", "sha", "web"});
        bundle["data"][4] = json::array({obj(
            "CookbookSequence",
            {json::array({"."}), json::array({obj("CookbookPosition", {"1", cookbook})}), "h"})});
        bundle["data"][5] = json::array({host});
        return bundle;
    };
    auto quillet = [&](const std::string& url, const std::string& fileName) {
        return sandbox::quilletBundle("site", "default",
                                      {{"configure", "echo ran", {}, {{url, fileName, "etag-1"}}}});
    };
    json recipe = sandbox::quilletBundle("site", "default", {});
    recipe["data"][0].push_back(obj(
        "RecipeInstantiation", {"web::install", json::object(), 2, true, nullptr, json::object()}));

    struct Case {
        std::string what;
        json bundle;
        std::string error;    // the returned error begins with it
        std::string logLine;  // followed by the error where the line carries it
        bool lineHasError;
        std::string summary;
    } cases[] = {
        {"attachment download", quillet("https://" + host + "/files/absent", "app.conf"),
         "404 Not Found -- URL=", "    Failed downloading attachments\n", false,
         "Starting runlist site"},
        {"cookbook download",
         withCookbook(quillet("https://" + host + "/files/conf", "app.conf"), "absentblob"),
         "404 Not Found -- URL=", "    Failed downloading cookbooks\n", false,
         "Starting runlist site"},
        {"attachment link", quillet("https://" + host + "/files/conf", "../outside.conf"), "link ",
         "    Failed linking attachments: ", true, "Quillet: 'configure'"},
        {"recipe not found", recipe, "Cannot find web::install",
         "    Failed creating/locating script: ", true, "Recipe: 'web::install'"},
    };
    size_t runs = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        Error err = run(c.bundle, false);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
        EXPECT_THAT(log.text(),
                    HasSubstr(c.logLine + (c.lineHasError ? err.message() + "\n" : "")));
        EXPECT_THAT(log.text(), Not(HasSubstr("Quillet execution")));
        auto entries = sb.auditEntries();
        ASSERT_EQ(entries.size(), ++runs);  // one entry per run
        auto e = entries.back();
        EXPECT_EQ(e.summary, c.summary);
        EXPECT_TRUE(e.detail.starts_with(stars + "\n*QX> Starting runlist 'site' with " +
                                         std::to_string(c.bundle["data"][0].size()) +
                                         " executables on thread 'default' ***\n"))
            << e.detail;
        EXPECT_THAT(e.detail, Not(HasSubstr("*QX> Status:")));
        EXPECT_THAT(e.detail, Not(HasSubstr("ran\n")));
        EXPECT_TRUE(std::filesystem::is_empty(scriptSpoolDir));
        freshAuditDaemon();
    }
}

}  // namespace
}  // namespace ostrevo::testing
