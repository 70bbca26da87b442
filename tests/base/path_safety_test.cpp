// Names from outside (archive entries, recipes, attachments) and the relative path
// each may take inside a directory, on either platform.
#include "base/os.h"
#include "downloads/dl_manager.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrevo {
namespace {

#ifdef _WIN32
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

constexpr const char* refused = nullptr;

struct Case {
    const char* name;
    const char* posix;  // the cleaned path, or refused
    const char* win;
};

const Case cases[] = {
    {"a", "a", "a"},
    {"recipes/install.ps1", "recipes/install.ps1", "recipes/install.ps1"},
    {"./a//b", "a/b", "a/b"},
    {"recipes/./../top.ps1", "top.ps1", "top.ps1"},
    {"...", "...", refused},
    {" lead", " lead", " lead"},
    {"COM10", "COM10", "COM10"},
    {"console.log", "console.log", "console.log"},
    {"nullify", "nullify", "nullify"},
    // Leaving the directory, or naming none of its files, on both.
    {"", refused, refused},
    {"/etc/passwd", refused, refused},
    {"../x", refused, refused},
    {"a/../../x", refused, refused},
    {".", refused, refused},
    {"..", refused, refused},
    {"a/", refused, refused},
    {"a/.", refused, refused},
    {"a/b/..", refused, refused},
    // Windows' separator, drives, shares and streams: plain names here.
    {"a\\b", "a\\b", "a/b"},
    {"\\x", "\\x", refused},
    {"..\\x", "..\\x", refused},
    {"a\\..\\..\\x", "a\\..\\..\\x", refused},
    {"\\\\server\\share\\x", "\\\\server\\share\\x", refused},
    {"\\\\?\\C:\\x", "\\\\?\\C:\\x", refused},
    {"C:x", "C:x", refused},
    {"C:\\x", "C:\\x", refused},
    {"c:/x", "c:/x", refused},
    {"x:stream", "x:stream", refused},
    {"x::$DATA", "x::$DATA", refused},
    {"recipes/x:y.ps1", "recipes/x:y.ps1", refused},
    // Devices, with an extension and in any case, as any element.
    {"CON", "CON", refused},
    {"con", "con", refused},
    {"nul.txt", "nul.txt", refused},
    {"NUL.tar.gz", "NUL.tar.gz", refused},
    {"Con .txt", "Con .txt", refused},
    {"COM1", "COM1", refused},
    {"com9.log", "com9.log", refused},
    {"LPT1", "LPT1", refused},
    {"lpt3.ps1", "lpt3.ps1", refused},
    {"AUX", "AUX", refused},
    {"prn.ps1", "prn.ps1", refused},
    {"CONOUT$", "CONOUT$", refused},
    {"recipes/aux/x.ps1", "recipes/aux/x.ps1", refused},
    // Names the system trims to another one.
    {"x.", "x.", refused},
    {"x ", "x ", refused},
    {"x. .", "x. .", refused},
    {"a./b", "a./b", refused},
    // Wildcards and characters the file system refuses.
    {"a*b", "a*b", refused},
    {"a?b", "a?b", refused},
    {"a<b", "a<b", refused},
    {"a|b", "a|b", refused},
    {"a\"b", "a\"b", refused},
    {"a\tb", "a\tb", refused},
};

TEST(PathSafety, NamesStayInsideTheirDirectory) {
    for (const auto& c : cases) {
        const char* want = windows ? c.win : c.posix;
        auto [rel, err] = osSafeRelativePath(c.name);
        if (want) {
            EXPECT_FALSE(err) << "'" << c.name << "': " << err.message();
            EXPECT_EQ(rel, want) << "'" << c.name << "'";
        } else {
            EXPECT_TRUE(err) << "'" << c.name << "' became '" << rel << "'";
        }
    }
    // A NUL inside ends the name for the system: the rest would be dropped.
    EXPECT_TRUE(osSafeRelativePath(std::string_view("a\0/../../x", 10)).err);
}

// Attachment names (Etag, FileName) and cookbook names are single elements: no
// separator of either platform, and nothing the table refuses.
TEST(PathSafety, PlainFileNamesAreSingleNamesThatStayInside) {
    for (const auto& c : cases) {
        std::string name = c.name;
        const char* want = windows ? c.win : c.posix;
        bool single = name.find_first_of("/\\") == std::string::npos;
        EXPECT_EQ(isPlainFileName(name), single && want && name == want) << "'" << name << "'";
    }
}

}  // namespace
}  // namespace ostrevo
