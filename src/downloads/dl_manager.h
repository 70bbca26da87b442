// The download manager: batches of files fetched over HTTPS into the spool
// directories, at most four at a time for the whole agent, with retries.
#pragma once

#include "base/chan.h"
#include "base/error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo {

struct downloadItem {
    std::string nickname;            // shown in log lines
    std::string scheme;              // always "https" in practice
    std::vector<std::string> hosts;  // one is picked at random per attempt
    std::string path;
    std::string rawQuery;  // without "?"
    std::string filename;  // local file to create
};

// What one attempt came to: whether a failure may be retried, the bytes written.
struct downloadResult {
    bool retry = false;
    int64_t bytes = 0;
    Error err;
};

// The agent's four download slots; every attempt holds one while it runs.
inline constexpr size_t downloadSlots = 4;
extern Chan<Unit> downloadTokens;

// The test download host and its fallback ("skerry1" in log lines), from
// ORV_TEST_DOWNLOAD_HOST and ORV_FALLBACK_DOWNLOAD_HOST; empty means no fallback.
extern std::string testDownloadHost;
extern std::string fallbackDownloadHost;

// A download that stays below bytesPerSecond for a whole window is an attempt that
// failed (and is retried). Process-wide; tests shorten the window.
struct downloadSpeedFloor {
    std::atomic<long> bytesPerSecond{1024};
    std::atomic<long> windowSeconds{60};
};
extern downloadSpeedFloor downloadFloor;

// Fetches a batch in parallel; kind ("attachment", "cookbook") appears in log lines.
// Returns the last recorded item error.
Error downloadManager(const std::string& kind, const std::vector<downloadItem>& items);

// One attempt at one item; an existing file counts as done with 0 bytes.
downloadResult downloadOneItem(const std::string& kind, const downloadItem& item);

// The attempt the manager makes; tests swap it to observe the schedule.
extern std::function<downloadResult(const std::string& kind, const downloadItem& item)>
    downloadOneFunc;

// True for the name of a download still being written: "." + target name +
// ".part-" + six letters or digits.
bool isPartialDownloadName(std::string_view name);

// True for a name that is one path element of its own ("x", not "", ".", "..",
// "a/b" or "a\b", nor on Windows "nul.txt" or "x:stream").
bool isPlainFileName(std::string_view name);

}  // namespace ostrevo
