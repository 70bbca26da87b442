// A serialized bundle's attachments and cookbook recipe prepared from the sandbox's
// storage host the way a run prepares them, and the resolved recipe run.
#include "downloads/dl_attachments.h"
#include "downloads/dl_fixture.h"
#include "runs/exec_bundle.h"
#include "sandbox/sandbox.h"
#include "support/scoped_env.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>

namespace ostrevo::testing {
namespace {

using json = nlohmann::json;

// Serialized objects carry their class name and a positional array of fields, so the order of the
// values in each call below is what gives them meaning.
json obj(const std::string& cls, json data) {
    return {{"json_class", "Quorvex::" + cls}, {"data", std::move(data)}};
}

class BundlePreparationTest : public DownloadFixture {
  protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        // The attachment is fetched over https from the sandbox, whose certificate authority has
        // to be known before the first download.
        env_.set("SSL_CERT_FILE", sb_.caFile());
    }
    testing::ScopedEnv env_;
    sandbox::Sandbox sb_;
};

TEST_F(BundlePreparationTest, AttachmentsAndRecipeOfABundleResolveAndRun) {
    std::string host = sb_.storageHost();
    sb_.addFile("/files/conf", "listen 8080\n");
    sb_.addFile(
        "/cookbooks/webblob",
        makeTar({{"recipes/", "", AE_IFDIR, 0755},
                 {"install.sh", "#!/bin/sh\necho installed from cookbook\n", AE_IFREG, 0644}}));
    // The URL is absolute and carries its own query. The second field is the file name the
    // attachment gets in the working directory.
    json attachment = obj("QuilletAttachment", {"https://" + host + "/files/conf?sig=abc",
                                                "app.conf", "etag-1", "", ""});
    json quillet = obj("QuilletInstantiation",
                       {"configure", "cat app.conf", json::object(), json::array({attachment}), "",
                        1, true, nullptr, json::object(), "1"});
    // The recipe name has two parts: "web" matches the cookbook's name below, and "install" leads
    // to install.sh in its archive.
    json recipe = obj("RecipeInstantiation",
                      {"web::install", json::object(), 2, true, nullptr, json::object()});
    // The first field is both the storage path and its query; only the part before "?" names the
    // spool directory.
    json cookbook = obj("Cookbook", {"webblob?sig=xyz", "sha", "web"});
    json sequence =
        obj("CookbookSequence",
            {json::array({"."}), json::array({obj("CookbookPosition", {"1", cookbook})}), "hash"});
    json bundle = obj("ExecutableBundle", {json::array({quillet, recipe}), nullptr, 7, false,
                                           json::array({sequence}), json::array({host}), nullptr,
                                           obj("RunlistPolicy", {"boot", "default", 0}), nullptr});

    auto [b, perr] = parseExecutableBundle(bundle);
    ASSERT_FALSE(perr) << perr.message();
    // Only the quillet has an attachment, so one is expected for the whole bundle.
    auto [packages, attachments] = b->getPackagesAttachments();
    ASSERT_EQ(attachments.size(), 1u);

    // Downloading comes first, as linking then places the fetched file in the working directory as
    // app.conf. Both calls return something false on success.
    ASSERT_FALSE(downloadAttachments(attachments)) << log();
    std::string work = dir_.file("work");
    (void)mkdirAll(work, 0700);
    ASSERT_FALSE(linkAttachments(attachments, work)) << log();
    EXPECT_EQ(readFile(work + "/app.conf"), "listen 8080\n");

    // The cookbooks must be in the spool before the lookup, which returns the path of a script
    // inside them.
    ASSERT_FALSE(downloadCookbooks(b->Cookbooks, b->VaultraServers)) << log();
    // Index 1 is the recipe; the quillet comes first in the bundle.
    auto [script, ferr] = findCookbookRecipe(b->Executables[1].Name(), b->Cookbooks);
    ASSERT_FALSE(ferr) << ferr.message();
    EXPECT_EQ(script, pathJoin(pathJoin(cookbookSpoolDir, "webblob"), "install.sh"));
    // The recipe as the archive held it, byte for byte.
    EXPECT_EQ(readFile(script), "#!/bin/sh\necho installed from cookbook\n");

    auto reqs = sb_.requests("storage", "/cookbooks/webblob");
    // Exactly one request: the archive is fetched once, and the query from the cookbook's first
    // field reaches the server unchanged.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "sig=xyz");
    EXPECT_EQ(sb_.requests("storage", "/files/conf").at(0).query, "sig=abc");
}

}  // namespace
}  // namespace ostrevo::testing
