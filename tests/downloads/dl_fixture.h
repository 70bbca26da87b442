// Shared set-up of the download and cookbook tests: spool directories in a scratch
// directory, a captured process log, recorded (not slept) pauses, full token pool.
#pragma once

#include "agent/defaults.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/streams.h"
#include "downloads/dl_cookbooks.h"
#include "downloads/dl_manager.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/testutil.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrevo::testing {

class DownloadFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.emplace();
        attachmentSpoolDir = dir_.file("attachments");
        cookbookSpoolDir = dir_.file("cookbooks");
        (void)mkdirAll(attachmentSpoolDir, 0700);
        (void)mkdirAll(cookbookSpoolDir, 0700);
        while (downloadTokens.trySend(Unit{})) {
        }
        setDebugCookbookPath("");
    }

    void TearDown() override {
        EXPECT_EQ(downloadTokens.size(), 4u) << "a download slot was not given back";
        setDebugCookbookPath("");
        log_.reset();
    }

    std::string log() const { return log_->text(); }
    std::vector<Duration> sleeps() {
        std::lock_guard lock(sleepMu_);
        return sleeps_;
    }
    // Names in a directory, sorted.
    static std::vector<std::string> listDir(const std::string& path) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(path, ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;

  private:
    std::optional<LogCapture> log_;
    std::mutex sleepMu_;
    std::vector<Duration> sleeps_;
    ScopedOverride<std::string> attach_{attachmentSpoolDir}, cookbook_{cookbookSpoolDir},
        test_{testDownloadHost}, fallback_{fallbackDownloadHost};
    ScopedOverride<std::function<void(Duration)>> sleep_{timeSleep, [this](Duration d) {
                                                             std::lock_guard lock(sleepMu_);
                                                             sleeps_.push_back(d);
                                                         }};
};

// One entry of a tar archive built by a test.
struct TarEntry {
    std::string name;
    std::string content;
    unsigned type = AE_IFREG;
    unsigned perm = 0644;
    std::string link;  // symlink target or hard-link source
};

// A tar archive of the entries, as bytes.
inline std::string makeTar(const std::vector<TarEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    std::vector<char> buf(4 * 1024 * 1024);
    size_t used = 0;
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
        if (e.type == AE_IFREG && !e.link.empty())
            archive_entry_set_hardlink(entry, e.link.c_str());
        if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, 0x0103);
        bool data = e.type == AE_IFREG && e.link.empty();
        archive_entry_set_size(entry, data ? static_cast<la_int64_t>(e.content.size()) : 0);
        archive_write_header(a, entry);
        if (data) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

}  // namespace ostrevo::testing
