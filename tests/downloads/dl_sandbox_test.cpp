// Attachments and cookbooks fetched from the sandbox's HTTPS storage host.
#include "downloads/dl_attachments.h"
#include "downloads/dl_fixture.h"
#include "sandbox/sandbox.h"
#include "support/scoped_env.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace ostrevo::testing {
namespace {

using namespace std::chrono_literals;
using sandbox::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::string bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

class StorageTest : public DownloadFixture {
  protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        env_.set("SSL_CERT_FILE", sb_.caFile());
        host_ = sb_.storageHost();
    }
    QuilletAttachment attachment(const std::string& etag, const std::string& name,
                                 const std::string& path, const std::string& scheme = "https") {
        return {scheme + "://" + host_ + path, name, etag, "", ""};
    }
    std::string spool(const std::string& etag) const { return pathJoin(attachmentSpoolDir, etag); }
    size_t storageRequests(const std::string& path) const {
        return sb_.requests("storage", path).size();
    }

    testing::ScopedEnv env_;
    sandbox::Sandbox sb_;
    std::string host_;
};

TEST_F(StorageTest, AttachmentsLandInTheSpoolOnceEach) {
    std::string a = bytes(MiB, 'a'), b = bytes(MiB, 'b'), c = bytes(MiB, 'c');
    sb_.addFile("/att/a", a);
    sb_.addFile("/att/b", b);
    sb_.addFile("/att/c", c);
    sb_.addFile("/att/d", "never fetched");
    writeFile(spool("e4"), "kept as it is");
    std::vector<QuilletAttachment> list = {
        attachment("e1", "a.bin", "/att/a?tok=1%2B2"),
        attachment("e2", "b.bin", "/att/b", "http"),  // still fetched over https
        attachment("e3", "c.bin", "/att/c"),
        attachment("e4", "d.bin", "/att/d"),
    };
    Error err = downloadAttachments(list);
    ASSERT_FALSE(err) << err.message() << "\n" << log();
    EXPECT_EQ(readFile(spool("e1")), a);
    EXPECT_EQ(readFile(spool("e2")), b);
    EXPECT_EQ(readFile(spool("e3")), c);
    EXPECT_EQ(readFile(spool("e4")), "kept as it is");
    EXPECT_THAT(listDir(attachmentSpoolDir), ElementsAre("e1", "e2", "e3", "e4"));
    auto reqA = sb_.requests("storage", "/att/a");
    ASSERT_EQ(reqA.size(), 1u);
    EXPECT_EQ(reqA[0].query, "tok=1%2B2");
    EXPECT_EQ(storageRequests("/att/b"), 1u);
    EXPECT_EQ(storageRequests("/att/d"), 0u);
    EXPECT_THAT(log(), HasSubstr("    Downloading 4 attachments into " + attachmentSpoolDir));
    EXPECT_THAT(log(), HasSubstr("        Downloading attachment e1/a.bin \n"));
    EXPECT_THAT(log(), HasSubstr("        1024.0KB in "));
    EXPECT_THAT(log(), HasSubstr("        Skipping existing attachment e4/d.bin\n"));
    EXPECT_THAT(log(), HasSubstr("    Done with 4 attachments: 3072KB in "));

    // A second run finds everything in the spool.
    ASSERT_FALSE(downloadAttachments(list));
    EXPECT_EQ(sb_.requests("storage", "/att/a").size(), 1u);
    EXPECT_THAT(log(), HasSubstr("    Done with 4 attachments: 0KB in "));
}

TEST_F(StorageTest, NoAttachmentsAndBadInput) {
    EXPECT_FALSE(downloadAttachments({}));
    EXPECT_THAT(log(), HasSubstr("    No attachments to download\n"));

    Error bad = downloadAttachments({{"https://[nope", "a", "e1", "", ""}});
    ASSERT_TRUE(bad);
    EXPECT_THAT(bad.message(), StartsWith("Cannot parse download URL https://[nope : "));

    for (std::string etag : {"../escape", "a/b", "..", ""}) {
        Error err = downloadAttachments({attachment(etag, "x", "/att/x")});
        ASSERT_TRUE(err) << etag;
        EXPECT_THAT(err.message(), HasSubstr("Cannot store attachment x under the name"));
    }
    EXPECT_TRUE(sb_.requests().empty());
    EXPECT_THAT(listDir(dir_.path()), ElementsAre("attachments", "cookbooks"));
}

TEST_F(StorageTest, ServerErrorsAreRetriedWithGrowingPausesOthersAreFinal) {
    sb_.addFile("/att/flaky", "payload");
    for (int i = 0; i < 3; ++i) sb_.once("storage", "GET", "/att/flaky", Reply{503});
    ASSERT_FALSE(downloadAttachments({attachment("e1", "f", "/att/flaky")})) << log();
    EXPECT_EQ(readFile(spool("e1")), "payload");
    EXPECT_EQ(storageRequests("/att/flaky"), 4u);
    EXPECT_THAT(sleeps(), ElementsAre(Duration(500ms), Duration(1s), Duration(2s)));
    EXPECT_THAT(log(), HasSubstr("          503 Service Unavailable -- URL=https://" + host_ +
                                 "/att/flaky\n"));

    struct Case {
        int status;
        std::string text;
    };
    for (const Case& c : {Case{403, "403 Forbidden"}, Case{404, "404 Not Found"}}) {
        std::string path = "/att/final" + std::to_string(c.status);
        sb_.always("storage", "GET", path, Reply{c.status, {}, "no"});
        Error err = downloadAttachments({attachment("f" + std::to_string(c.status), "f", path)});
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), c.text + " -- URL=https://" + host_ + path);
        EXPECT_EQ(storageRequests(path), 1u) << c.status;
    }
    EXPECT_EQ(sleeps().size(), 3u);
    EXPECT_THAT(listDir(attachmentSpoolDir), ElementsAre("e1"));
}

TEST_F(StorageTest, NotFoundOnTheTestHostIsFetchedOnceFromTheFallback) {
    std::string port = host_.substr(host_.find(':'));
    testDownloadHost = "localhost" + port;
    fallbackDownloadHost = host_;
    sb_.addFile("/att/moved", "from the fallback");
    sb_.once("storage", "GET", "/att/moved", Reply{404});
    QuilletAttachment a{"https://localhost" + port + "/att/moved?q=1", "m", "e1", "", ""};
    ASSERT_FALSE(downloadAttachments({a})) << log();
    EXPECT_EQ(readFile(spool("e1")), "from the fallback");
    auto reqs = sb_.requests("storage", "/att/moved");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Host"), "localhost" + port);
    EXPECT_EQ(reqs[1].header("Host"), host_);
    EXPECT_EQ(reqs[1].query, "q=1");
    EXPECT_THAT(log(), HasSubstr("        Re-downloading e1/m from skerry1...\n"));

    // The fallback's own answer is final like any other.
    sb_.always("storage", "GET", "/att/gone", Reply{404});
    QuilletAttachment g{"https://localhost" + port + "/att/gone", "g", "e2", "", ""};
    Error err = downloadAttachments({g});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "404 Not Found -- URL=https://" + host_ + "/att/gone");
    EXPECT_EQ(storageRequests("/att/gone"), 2u);
    EXPECT_FALSE(fileExists(spool("e2")));
}

TEST_F(StorageTest, ABodyCutShortIsRetriedAndNeverLeftBehind) {
    std::string body = bytes(256 * 1024, 'z');
    sb_.addFile("/att/cut", body);
    Reply cut{200, {}, body};
    cut.closeMidBody = true;
    sb_.once("storage", "GET", "/att/cut", cut);
    ASSERT_FALSE(downloadAttachments({attachment("e1", "c", "/att/cut")})) << log();
    EXPECT_EQ(readFile(spool("e1")), body);
    EXPECT_EQ(storageRequests("/att/cut"), 2u);
    EXPECT_THAT(log(), HasSubstr(" -- Reading e1/c\n"));

    sb_.always("storage", "GET", "/att/alwayscut", cut);
    Error err = downloadAttachments({attachment("e2", "c", "/att/alwayscut")});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(" -- Reading e2/c"));
    EXPECT_EQ(storageRequests("/att/alwayscut"), 10u);
    EXPECT_EQ(sleeps().size(), 11u);
    EXPECT_THAT(listDir(attachmentSpoolDir), ElementsAre("e1"));
}

// A transfer that stays below the speed floor for the window is a failed attempt,
// retried like any other: a dribble of bytes, or no answer at all.
TEST_F(StorageTest, ATransferBelowTheSpeedFloorFailsTheAttemptAndIsRetried) {
    struct Restore {
        ~Restore() { downloadFloor.windowSeconds = 60; }
    } restore;
    downloadFloor.windowSeconds = 1;  // real time: keeps the test short
    std::string body = bytes(2048, 'd');
    Reply dribble{200, {}, body};
    dribble.bytesPerSecond = 100;  // would take 20 s
    Reply silent{200, {}, body};
    silent.delay = 15s;
    struct Case {
        std::string etag;
        Reply slow;
        std::string error;  // what the failed attempt logs after the curl error text
    };
    std::vector<Case> cases = {
        {"dribble", dribble, " -- Reading dribble/s\n"},
        {"silent", silent, " -- URL=https://" + host_ + "/att/silent\n"},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.etag);
        std::string path = "/att/" + tc.etag;
        sb_.addFile(path, body);
        sb_.once("storage", "GET", path, tc.slow);
        ASSERT_FALSE(downloadAttachments({attachment(tc.etag, "s", path)})) << log();
        EXPECT_EQ(readFile(spool(tc.etag)), body);
        EXPECT_EQ(storageRequests(path), 2u);
        EXPECT_THAT(log(), HasSubstr("        Error downloading " + tc.etag + "/s:\n"));
        EXPECT_THAT(log(), HasSubstr(tc.error));
    }
    EXPECT_THAT(log(), HasSubstr("Operation too slow"));
    EXPECT_EQ(sleeps(), (std::vector<Duration>{500ms, 500ms}));
}

TEST_F(StorageTest, AnUntrustedCertificateFailsAtOnce) {
    env_.unset("SSL_CERT_FILE");  // the system's store does not know the sandbox's CA
    sb_.addFile("/att/x", "secret");
    Error err = downloadAttachments({attachment("e1", "x", "/att/x")});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr("certificate"));
    EXPECT_THAT(err.message(), HasSubstr(" -- URL=https://" + host_ + "/att/x"));
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(storageRequests("/att/x"), 0u);
    EXPECT_THAT(listDir(attachmentSpoolDir), IsEmpty());
}

TEST_F(StorageTest, NeverMoreThanFourRequestsAtOnceAcrossTwoBatches) {
    std::vector<QuilletAttachment> one, two;
    for (int i = 0; i < 12; ++i) {
        std::string path = "/att/slow" + std::to_string(i);
        sb_.always("storage", "GET", path, Reply{200, {}, "data" + std::to_string(i), 100ms});
        if (i % 3 == 0) sb_.once("storage", "GET", path, Reply{503, {}, "busy", 100ms});
        (i < 6 ? one : two).push_back(attachment("s" + std::to_string(i), "f", path));
    }
    Error e2;
    std::thread other([&] { e2 = downloadAttachments(two); });
    Error e1 = downloadAttachments(one);
    other.join();
    EXPECT_FALSE(e1);
    EXPECT_FALSE(e2);
    EXPECT_EQ(sb_.requests().size(), 16u);
    EXPECT_LE(sb_.maxConcurrent("storage"), 4);
    EXPECT_GE(sb_.maxConcurrent("storage"), 2);
    EXPECT_EQ(listDir(attachmentSpoolDir).size(), 12u);
}

TEST_F(StorageTest, LinkingReplacesExistingFilesAndRefusesEscapingNames) {
    writeFile(spool("e1"), "one");
    std::string work = dir_.file("work");
    (void)mkdirAll(work, 0700);
    writeFile(work + "/a.txt", "stale");
    ASSERT_FALSE(linkAttachments({{"", "a.txt", "e1", "", ""}}, work));
    EXPECT_EQ(readFile(work + "/a.txt"), "one");
    EXPECT_TRUE(std::filesystem::equivalent(spool("e1"), work + "/a.txt"));
    EXPECT_THAT(log(), HasSubstr("    Linking attachment " + pathJoin(work, "a.txt") + " -> " +
                                 spool("e1")));

    for (auto [name, etag] : std::vector<std::pair<std::string, std::string>>{
             {"../up.txt", "e1"}, {"sub/x.txt", "e1"}, {"..", "e1"}, {"ok.txt", "../e1"}}) {
        Error err = linkAttachments({{"", name, etag, "", ""}}, work);
        ASSERT_TRUE(err) << name;
        EXPECT_THAT(err.message(), StartsWith("link "));
    }
    EXPECT_THAT(listDir(work), ElementsAre("a.txt"));
    EXPECT_THAT(listDir(dir_.path()), ElementsAre("attachments", "cookbooks", "work"));

    Error missing = linkAttachments({{"", "b.txt", "absent", "", ""}}, work);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.message(), "link " + spool("absent") + " " + pathJoin(work, "b.txt") +
                                     ": No such file or directory");
}

TEST_F(StorageTest, CookbookFetchedWithItsQueryAndUnpackedOnce) {
    sb_.addFile("/cookbooks/blob1", makeTar({{"install.ps1", "echo hi"}, {"../evil.ps1", "evil"}}));
    CookbookSequence seq;
    seq.Positions.push_back({"1", Cookbook{"blob1?sig=x", "", "web"}});
    seq.Positions.push_back({"2", std::nullopt});
    seq.Positions.push_back({"3", Cookbook{"", "", "local"}});
    std::vector<CookbookSequence> seqs{seq};
    std::string dir = pathJoin(cookbookSpoolDir, "blob1");

    ASSERT_FALSE(downloadCookbooks(seqs, {host_})) << log();
    auto reqs = sb_.requests("storage", "/cookbooks/blob1");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "sig=x");
    EXPECT_THAT(listDir(cookbookSpoolDir), ElementsAre("blob1", "blob1.tar"));
    EXPECT_THAT(listDir(dir), ElementsAre("install.ps1"));
    EXPECT_THAT(log(), HasSubstr("    Downloading 1 cookbooks into " + cookbookSpoolDir));
    EXPECT_THAT(log(), HasSubstr("    Unarchiving cookbook " + dir + "\n"));
    EXPECT_THAT(log(), HasSubstr("      Extracted 1 files\n"));
    auto [path, err] = findCookbookRecipe("web::install", seqs);
    ASSERT_FALSE(err);
    EXPECT_EQ(path, pathJoin(dir, "install.ps1"));

    ASSERT_FALSE(downloadCookbooks(seqs, {host_}));
    EXPECT_EQ(sb_.requests("storage", "/cookbooks/blob1").size(), 1u);
    EXPECT_THAT(log(), HasSubstr("        Skipping existing cookbook web\n"));
    EXPECT_THAT(log(), HasSubstr("    Skipping already expanded cookbook " + dir + "\n"));

    EXPECT_FALSE(downloadCookbooks({}, {host_}));
    EXPECT_THAT(log(), HasSubstr("    No cookbooks to download\n"));
}

TEST_F(StorageTest, CookbookFailuresStopThePreparation) {
    sb_.addFile("/cookbooks/broken", "this is no archive at all");
    CookbookSequence seq;
    seq.Positions.push_back({"1", Cookbook{"broken?sig=1", "", "web"}});
    Error err = downloadCookbooks({seq}, {host_});
    ASSERT_TRUE(err);
    std::string dir = pathJoin(cookbookSpoolDir, "broken");
    EXPECT_THAT(err.message(), HasSubstr(" reading " + dir));
    EXPECT_THAT(log(), HasSubstr("      " + err.message() + "\n"));
    EXPECT_THAT(listDir(cookbookSpoolDir), IsEmpty());

    CookbookSequence missing;
    missing.Positions.push_back({"1", Cookbook{"absent?sig=1", "", "db"}});
    Error notFound = downloadCookbooks({missing}, {host_});
    ASSERT_TRUE(notFound);
    EXPECT_THAT(notFound.message(),
                StartsWith("404 Not Found -- URL=https://" + host_ + "/cookbooks/absent?sig=1"));

    CookbookSequence escaping;
    escaping.Positions.push_back({"1", Cookbook{"../../x?sig=1", "", "db"}});
    Error bad = downloadCookbooks({escaping}, {host_});
    ASSERT_TRUE(bad);
    EXPECT_THAT(bad.message(), HasSubstr("Cannot store cookbook db under the name"));

    Error noHosts = downloadCookbooks({missing}, {});
    ASSERT_TRUE(noHosts);
    EXPECT_THAT(listDir(dir_.path()), ElementsAre("attachments", "cookbooks"));
}

}  // namespace
}  // namespace ostrevo::testing
