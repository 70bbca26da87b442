// Cookbook archives unpacked safely, the debug cookbook sequence and recipe lookup.
#include "downloads/dl_fixture.h"

#include <gmock/gmock.h>

namespace ostrevo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class UntarTest : public DownloadFixture {
  protected:
    // An archive in the cookbook spool; returns the directory it unpacks into.
    std::string spoolArchive(const std::string& blob, const std::string& bytes) {
        std::string dir = pathJoin(cookbookSpoolDir, blob);
        writeFile(dir + ".tar", bytes);
        return dir;
    }
};

TEST_F(UntarTest, WritesOnlyRegularFilesInsideTheDirectory) {
    std::string dir =
        spoolArchive("cb", makeTar({
                               {"recipes/", "", AE_IFDIR, 0755},
                               {"recipes/install.ps1", "echo install", AE_IFREG, 0750},
                               {"../evil.ps1", "evil", AE_IFREG, 0644},
                               {"/abs.ps1", "evil", AE_IFREG, 0644},
                               {"recipes/../../evil2.ps1", "evil", AE_IFREG, 0644},
                               {"recipes/./../top.ps1", "top", AE_IFREG, 0600},
                               {"link", "", AE_IFLNK, 0777, "/etc/passwd"},
                               {"hard", "", AE_IFREG, 0644, "recipes/install.ps1"},
                               {"dev", "", AE_IFCHR, 0644},
                               {"dup.txt", "first", AE_IFREG, 0644},
                               {"dup.txt", "second", AE_IFREG, 0644},
                           }));
    auto [count, err] = untar(dir);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(count, 4);  // install.ps1, top.ps1 and dup.txt twice
    EXPECT_THAT(listDir(dir), ElementsAre("dup.txt", "recipes", "top.ps1"));
    EXPECT_THAT(listDir(dir + "/recipes"), ElementsAre("install.ps1"));
    EXPECT_EQ(readFile(dir + "/recipes/install.ps1"), "echo install");
    EXPECT_EQ(readFile(dir + "/dup.txt"), "second");
    // Nothing beside the directory but its archive, and nothing above the spool.
    EXPECT_THAT(listDir(cookbookSpoolDir), ElementsAre("cb", "cb.tar"));
    EXPECT_THAT(listDir(dir_.path()), ElementsAre("attachments", "cookbooks"));
}

TEST_F(UntarTest, BrokenArchivesFailWithoutLeavingADirectory) {
    std::string good = makeTar({{"a.ps1", std::string(20000, 'a')}, {"b.ps1", "b"}});
    struct Case {
        std::string name, bytes, errorPart;
    };
    std::vector<Case> cases = {
        {"truncated-data", good.substr(0, 3000), " writing "},
        {"truncated-header", good.substr(0, 100), " reading "},
        {"not-a-tar", std::string(2048, 'x'), " reading "},
    };
    for (const auto& c : cases) {
        std::string dir = spoolArchive(c.name, c.bytes);
        auto [count, err] = untar(dir);
        ASSERT_TRUE(err) << c.name;
        EXPECT_THAT(err.message(), HasSubstr(c.errorPart)) << c.name;
        EXPECT_THAT(err.message(), HasSubstr(dir)) << c.name;
        EXPECT_FALSE(fileExists(dir)) << c.name;
        // The broken archive goes, so the next run fetches it again.
        EXPECT_FALSE(fileExists(dir + ".tar")) << c.name;
    }
    EXPECT_THAT(listDir(cookbookSpoolDir), IsEmpty());
}

TEST_F(UntarTest, MissingArchiveGivesTheOpenError) {
    std::string dir = pathJoin(cookbookSpoolDir, "absent");
    auto [count, err] = untar(dir);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "open " + dir + ".tar: No such file or directory");
}

TEST_F(UntarTest, EmptyArchiveUnpacksToAnEmptyDirectory) {
    std::string dir = spoolArchive("empty", makeTar({}));
    auto [count, err] = untar(dir);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(fileExists(dir));
}

class RecipeTest : public DownloadFixture {
  protected:
    // A bundle cookbook "name" unpacked in the spool under blob.
    static CookbookSequence bundleSequence(const std::string& name, const std::string& blob) {
        CookbookSequence seq;
        Cookbook cb;
        cb.Name = name;
        cb.AuthToken = blob + "?sig=x";
        seq.Positions.push_back({"1", cb});
        return seq;
    }
    void file(const std::string& path) {
        (void)mkdirAll(std::filesystem::path(path).parent_path().string(), 0700);
        writeFile(path, "x");
    }
};

TEST_F(RecipeTest, ExactFileThenFirstOfNameDotAnything) {
    auto seqs = std::vector{bundleSequence("web", "blobw")};
    std::string cb = pathJoin(cookbookSpoolDir, "blobw");
    file(cb + "/install.sh");
    file(cb + "/install.ps1");
    file(cb + "/configure.ps1");

    auto [p1, e1] = findCookbookRecipe("web::install", seqs);
    ASSERT_FALSE(e1) << e1.message();
    EXPECT_EQ(p1, pathJoin(cb, "install.ps1"));
    EXPECT_THAT(log(), HasSubstr("    Cookbook: web, Script: install\n"));
    EXPECT_THAT(log(), HasSubstr("      Searching " + pathJoin(cb, "install.*") + "\n"));
    EXPECT_THAT(log(), HasSubstr("        Oops, got 2 matches, using first one\n"));

    auto [p2, e2] = findCookbookRecipe("web::configure", seqs);
    ASSERT_FALSE(e2);
    EXPECT_EQ(p2, pathJoin(cb, "configure.ps1"));

    file(cb + "/install");
    auto [p3, e3] = findCookbookRecipe("web::install", seqs);
    ASSERT_FALSE(e3);
    EXPECT_EQ(p3, pathJoin(cb, "install"));
}

TEST_F(RecipeTest, DebugCookbooksAreSearchedFirst) {
    std::string debug = dir_.file("debug");
    file(debug + "/web/install.ps1");
    file(debug + "/db/setup.ps1");
    file(debug + "/notadir");
    file(pathJoin(cookbookSpoolDir, "blobw") + "/install.ps1");
    file(pathJoin(cookbookSpoolDir, "blobw") + "/only-bundle.ps1");
    setDebugCookbookPath(debug);

    auto seqs = genDebugCookbookSequence();
    ASSERT_EQ(seqs.size(), 1u);
    EXPECT_THAT(seqs[0].Paths, ElementsAre("."));
    EXPECT_EQ(seqs[0].Hash, "");
    ASSERT_EQ(seqs[0].Positions.size(), 2u);
    EXPECT_EQ(seqs[0].Positions[0].Cookbook->Name, "db");
    EXPECT_EQ(seqs[0].Positions[1].Cookbook->Name, "web");
    EXPECT_EQ(seqs[0].Positions[1].Position, "");
    EXPECT_EQ(seqs[0].Positions[1].Cookbook->AuthToken, "");

    auto bundle = std::vector{bundleSequence("web", "blobw")};
    auto [p, err] = findCookbookRecipe("web::install", bundle);
    ASSERT_FALSE(err);
    EXPECT_EQ(p, pathJoin(pathJoin(debug, "web"), "install.ps1"));
    // Not in the debug copy: the bundle's cookbook still serves it.
    auto [q, err2] = findCookbookRecipe("web::only-bundle", bundle);
    ASSERT_FALSE(err2);
    EXPECT_EQ(q, pathJoin(pathJoin(cookbookSpoolDir, "blobw"), "only-bundle.ps1"));

    setDebugCookbookPath("");
    EXPECT_THAT(genDebugCookbookSequence(), IsEmpty());
}

TEST_F(RecipeTest, BadAndUnknownNames) {
    std::string cb = pathJoin(cookbookSpoolDir, "blobw");
    file(cb + "/install.ps1");
    file(dir_.file("outside.ps1"));
    auto seqs = std::vector{bundleSequence("web", "blobw")};
    struct Case {
        std::string name, error;
    };
    std::vector<Case> cases = {
        {"webinstall", "Cannot parse webinstall into cookbook::recipe names"},
        {"web::", "Cannot parse web:: into cookbook::recipe names"},
        {"web::../../../outside.ps1",
         "Cannot parse web::../../../outside.ps1 into cookbook::recipe names"},
        {"web::/etc/passwd", "Cannot parse web::/etc/passwd into cookbook::recipe names"},
        {"web::missing", "Cannot find web::missing"},
        {"db::install", "Cannot find db::install"},
    };
    for (const auto& c : cases) {
        auto [p, err] = findCookbookRecipe(c.name, seqs);
        ASSERT_TRUE(err) << c.name << " gave " << p;
        EXPECT_EQ(err.message(), c.error);
    }
}

TEST_F(RecipeTest, CookbookDirOfSpoolAndDebugCookbooks) {
    Cookbook spooled{"blob1?sig=x", "", "web"};
    EXPECT_EQ(cookbookDir(spooled), pathJoin(cookbookSpoolDir, "blob1"));
    Cookbook local{"", "", "web"};
    EXPECT_EQ(cookbookDir(local), "");  // no debug directory set
    setDebugCookbookPath("/srv/cookbooks");
    EXPECT_EQ(cookbookDir(local), pathJoin("/srv/cookbooks", "web"));
    EXPECT_EQ(cookbookDir(Cookbook{"", "", ".."}), "");
    EXPECT_EQ(cookbookDir(Cookbook{"../x?sig=y", "", "web"}), "");
}

}  // namespace
}  // namespace ostrevo::testing
