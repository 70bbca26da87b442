// The spool of an audit entry: the entry's text as it is written, in a file, so
// that what the platform has not yet received survives the agent's end and
// does not wait in memory.
//
// A file is a sequence of records, each a tag letter, the payload's length in
// decimal, a colon, the payload and a line feed; a cut tail shows as a record
// that runs past the end or lacks its line feed. Tags:
//   O  first record: "ostrevo audit spool 1"
//   B  the stream position of the first S or D record that follows
//   I  the entry's platform id
//   A  "<position> <offset>": the text before that stream position reached the
//      platform, which holds offset bytes of detail
//   S  a summary
//   D  detail text, carriage returns already removed
// Stream positions count the bytes of S and D records only, from the entry's start.
#pragma once

#include "base/error.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo::audit {

// One entry's spool file, written behind the writers: add() only copies into a
// bounded buffer that a short flushing task (or a reader) writes out.
class entrySpool : public std::enable_shared_from_this<entrySpool> {
  public:
    // Starts a flushing task; the spool stays alive until it returns.
    using Spawner = std::function<void(std::function<void()>)>;
    // Reports trouble with the file (once per kind of trouble).
    using Reporter = std::function<void(std::string)>;

    entrySpool(std::string path, uint64_t id, Spawner spawn, Reporter report);
    ~entrySpool();
    entrySpool(const entrySpool&) = delete;
    entrySpool& operator=(const entrySpool&) = delete;

    // Records text (tag 'D') or a summary ('S') and sets pos to the stream position
    // after it. Waits only while more than bufferLimit bytes are not yet written out.
    // False once the file cannot be written: the caller keeps the text itself.
    bool add(char tag, std::string_view payload, uint64_t& pos);
    // The entry now exists on the platform under this id. Both marks are in the
    // file when these return.
    void setId(uint64_t id);
    // Everything before stream position pos reached the platform, which holds offset bytes.
    void delivered(uint64_t pos, uint64_t offset);
    // Appends to detail the D payloads from where the last call stopped up to
    // stream position to.
    void readNext(uint64_t to, const std::function<void(std::string_view)>& detail);
    // Once everything written was delivered the file goes; later text starts a new one.
    void retire();
    // Drops the file and whatever it holds.
    void discard();
    // Writes out the buffer now.
    void flush();
    const std::string& path() const { return path_; }

    // Small: with the next batch filling while one is written, twice this is what
    // the spool holds in memory.
    static constexpr size_t bufferLimit = 128 * 1024;

  private:
    void mark(char tag, std::string payload);
    void appendRecord(std::string& out, char tag, std::string_view payload);
    bool openLocked();
    void writeLocked(std::unique_lock<std::mutex>& lock);
    void flushTask();

    std::string path_;
    Spawner spawn_;
    Reporter report_;
    std::mutex mu_;
    std::condition_variable room_;
    std::mutex fileMu_;  // one writer of the file at a time; taken before mu_
    int fd_ = -1;
    bool failed_ = false;    // the file cannot be written: text stays in pending_
    bool flushing_ = false;  // a flushing task runs
    std::string pending_;    // records not yet in the file
    std::string spare_;      // the other buffer, its room kept between batches
    uint64_t id_ = 0;
    uint64_t end_ = 0;  // stream position after the last S or D record added
    uint64_t deliveredPos_ = 0;
    uint64_t deliveredOffset_ = 0;
    // Reading: file offset and stream position where readNext stopped.
    uint64_t readFileOff_ = 0;
    uint64_t readPos_ = 0;
    uint64_t fileSize_ = 0;     // bytes in the file
    uint64_t fileBase_ = 0;     // stream position of the file's first S or D record
    uint64_t preludeSize_ = 0;  // bytes before it
};

// What a spool file left behind by an earlier run of the agent holds.
struct spoolContent {
    uint64_t id = 0;
    uint64_t offset = 0;        // detail bytes the platform holds
    std::string summary;        // latest summary not known to reach the platform ("" none)
    std::string firstSummary;   // latest summary of all (for an entry never created)
    bool undelivered = false;   // text or a summary still to send
    std::string cutNote;        // why the tail was ignored, when it was
    uint64_t deliveredPos = 0;  // stream position up to which the text reached the platform
    uint64_t validEnd = 0;      // file bytes of intact records
};

// Checks a spool file and reads what it says; an error for anything that is not one.
Result<spoolContent> readSpoolFile(const std::string& path);
// Hands the detail not yet delivered to detail, piece by piece.
void readSpoolText(const std::string& path, const spoolContent& c,
                   const std::function<void(std::string_view)>& detail);

}  // namespace ostrevo::audit
