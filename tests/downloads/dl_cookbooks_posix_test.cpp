// Cookbook archives keep their files' modes, less what others could do.
#include "downloads/dl_fixture.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace ostrevo::testing {
namespace {

unsigned permOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class UntarModes : public DownloadFixture {};

TEST_F(UntarModes, FilesKeepTheirModesAndDirectoriesAreOwnerOnly) {
    ::umask(022);
    std::string dir = pathJoin(cookbookSpoolDir, "cb");
    writeFile(dir + ".tar", makeTar({
                                {"recipes/", "", AE_IFDIR, 0755},
                                {"recipes/install.ps1", "echo install", AE_IFREG, 0750},
                                {"top.ps1", "top", AE_IFREG, 0600},
                            }));
    auto [count, err] = untar(dir);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(count, 2);
    EXPECT_EQ(permOf(dir + "/recipes/install.ps1"), 0750u);
    EXPECT_EQ(permOf(dir + "/top.ps1"), 0600u);
    EXPECT_EQ(permOf(dir + "/recipes"), 0700u);
}

}  // namespace
}  // namespace ostrevo::testing
