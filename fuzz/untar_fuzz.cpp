// Arbitrary bytes as a downloaded cookbook archive, unpacked as the agent does:
// nothing lands outside the cookbook's directory, only regular files are
// written, no half-unpacked directory is left, and the count it reports covers
// what is there.
#include "downloads/dl_cookbooks.h"
#include "fuzz_support.h"

#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A scratch directory of this process, and a bound on any one file written, so
// a compressed archive that unpacks to gigabytes fails its write instead of
// filling the disk.
const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "orv-untar-fuzz-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{64 << 20, 64 << 20};
        setrlimit(RLIMIT_FSIZE, &lim);
        return fs::path(tmpl);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ostrevo::fuzz::quietLog();
    const fs::path& root = scratch();
    const fs::path dir = root / "cookbook";
    {
        std::ofstream tar(dir.string() + ".tar", std::ios::binary | std::ios::trunc);
        tar.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto [count, err] = ostrevo::untar(dir.string());

    int files = 0;
    for (const auto& e : fs::directory_iterator(root)) {
        std::string name = e.path().filename().string();
        // Only the archive and the directory it became may be there.
        ORV_FUZZ_CHECK(name == "cookbook" || name == "cookbook.tar");
    }
    if (fs::exists(dir)) {
        ORV_FUZZ_CHECK(!err);
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            ORV_FUZZ_CHECK(!e.is_symlink());
            ORV_FUZZ_CHECK(e.is_regular_file() || e.is_directory());
            if (e.is_regular_file()) ++files;
        }
        // A name repeated in the archive is written (and counted) each time; the last one stays.
        ORV_FUZZ_CHECK(files <= count);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove(dir.string() + ".tar", ec);
    return 0;
}
