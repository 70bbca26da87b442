#include "audit/spool.h"

#include "base/os.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <memory>
#include <sstream>

namespace ostrevo::audit {

namespace {

constexpr std::string_view magic = "ostrevo audit spool 1";
constexpr size_t chunk = 64 * 1024;
// Longest length field read back: a record never holds more than this.
constexpr uint64_t maxRecord = uint64_t(1) << 40;

bool counts(char tag) {
    return tag == 'S' || tag == 'D';
}

size_t recordSize(size_t len) {
    return 3 + fmt::formatted_size("{}", len) + len;
}

// Reads records off a stream. A record that ends early is a cut tail; anything
// that is not a record is damage.
class recordReader {
  public:
    enum class Got { record, end, cut, damaged };

    explicit recordReader(std::istream& in) : in_(in) {}

    // The next record's tag and length; its payload must then be taken by payload().
    Got next(char& tag, uint64_t& len) {
        start_ = off_;
        int c = in_.get();
        if (c == std::char_traits<char>::eof()) return Got::end;
        ++off_;
        tag = static_cast<char>(c);
        if (std::string_view("OBIASD").find(tag) == std::string_view::npos) return Got::damaged;
        len = 0;
        int digits = 0;
        for (;;) {
            c = in_.get();
            if (c == std::char_traits<char>::eof()) return Got::cut;
            ++off_;
            if (c == ':') break;
            if (c < '0' || c > '9' || ++digits > 13) return Got::damaged;
            len = len * 10 + uint64_t(c - '0');
        }
        if (digits == 0 || len > maxRecord) return Got::damaged;
        return Got::record;
    }

    // Hands the payload on in pieces (or skips it with a null sink); then the line feed.
    Got payload(uint64_t len, const std::function<void(std::string_view)>* sink) {
        char buf[chunk];
        while (len > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(len, chunk));
            in_.read(buf, static_cast<std::streamsize>(n));
            size_t got = static_cast<size_t>(in_.gcount());
            off_ += got;
            if (sink && got > 0) (*sink)(std::string_view(buf, got));
            if (got < n) return Got::cut;
            len -= n;
        }
        int c = in_.get();
        if (c == std::char_traits<char>::eof()) return Got::cut;
        ++off_;
        return c == '\n' ? Got::record : Got::damaged;
    }

    std::string small(uint64_t len, Got& got) {
        std::string s;
        std::function<void(std::string_view)> sink = [&](std::string_view p) { s.append(p); };
        got = payload(len, &sink);
        return s;
    }

    uint64_t start() const { return start_; }
    uint64_t offset() const { return off_; }

  private:
    std::istream& in_;
    uint64_t off_ = 0;
    uint64_t start_ = 0;
};

bool parseNumber(std::string_view s, uint64_t& v) {
    if (s.empty() || s.size() > 20) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    return true;
}

}  // namespace

entrySpool::entrySpool(std::string path, uint64_t id, Spawner spawn, Reporter report)
    : path_(std::move(path)), spawn_(std::move(spawn)), report_(std::move(report)), id_(id) {}

entrySpool::~entrySpool() {
    if (fd_ >= 0) osCloseFd(fd_);
}

void entrySpool::appendRecord(std::string& out, char tag, std::string_view payload) {
    out += tag;
    fmt::format_to(std::back_inserter(out), "{}:", payload.size());
    out.append(payload);
    out += '\n';
}

bool entrySpool::add(char tag, std::string_view payload, uint64_t& pos) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return failed_ || pending_.size() < bufferLimit; });
    // What could not be written waits in pending_ for the reader; nothing more joins it.
    if (failed_) return false;
    if (counts(tag)) end_ += recordSize(payload.size());
    appendRecord(pending_, tag, payload);
    pos = end_;
    if (!flushing_ && !failed_) {
        flushing_ = true;
        lock.unlock();
        try {
            auto self = shared_from_this();
            spawn_([self] { self->flushTask(); });
        } catch (const std::exception&) {
            // Written by the next writer's task or the reader instead.
            std::lock_guard relock(mu_);
            flushing_ = false;
        }
    }
    return true;
}

void entrySpool::setId(uint64_t id) {
    {
        std::lock_guard lock(mu_);
        id_ = id;
    }
    mark('I', std::to_string(id));
}

void entrySpool::delivered(uint64_t pos, uint64_t offset) {
    {
        std::lock_guard lock(mu_);
        deliveredPos_ = pos;
        deliveredOffset_ = offset;
    }
    mark('A', fmt::format("{} {}", pos, offset));
}

// In the file before the request counts as done: an agent that exits right after
// its flush must not send the text again at its next start.
void entrySpool::mark(char tag, std::string payload) {
    uint64_t pos;
    if (add(tag, payload, pos)) flush();
}

bool entrySpool::openLocked() {
    if (fd_ >= 0) return true;
    std::string prelude;
    {
        std::lock_guard lock(mu_);
        appendRecord(prelude, 'O', magic);
        appendRecord(prelude, 'B', std::to_string(fileBase_));
        if (id_ != 0) appendRecord(prelude, 'I', std::to_string(id_));
        if (deliveredPos_ != 0 || deliveredOffset_ != 0)
            appendRecord(prelude, 'A', fmt::format("{} {}", deliveredPos_, deliveredOffset_));
    }
    int fd = osOpenAppend(path_, 0600);
    if (fd < 0) {
        report_(fmt::format("Audit spool {}: cannot open: {}; keeping the text in memory\n", path_,
                            std::strerror(errno)));
        return false;
    }
    if (osWriteFd(fd, prelude.data(), prelude.size()) != static_cast<long>(prelude.size())) {
        report_(fmt::format("Audit spool {}: cannot write: {}; keeping the text in memory\n", path_,
                            std::strerror(errno)));
        osCloseFd(fd);
        osRemoveFile(path_);
        return false;
    }
    fd_ = fd;
    fileSize_ = prelude.size();
    readFileOff_ = prelude.size();
    preludeSize_ = prelude.size();
    return true;
}

// One batch of the buffer into the file; fileMu_ held by the caller, mu_ by lock.
void entrySpool::writeLocked(std::unique_lock<std::mutex>& lock) {
    std::string data;
    data.swap(spare_);
    data.clear();
    data.swap(pending_);
    // The buffers trade places, so that neither is made again for every batch.
    if (pending_.capacity() < bufferLimit) pending_.reserve(bufferLimit + 4096);
    room_.notify_all();
    lock.unlock();
    bool ok = openLocked();
    size_t done = 0;
    while (ok && done < data.size()) {
        long n = osWriteFd(fd_, data.data() + done, data.size() - done);
        if (n <= 0) {
            report_(fmt::format("Audit spool {}: cannot write: {}; keeping the text in memory\n",
                                path_, std::strerror(errno)));
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    lock.lock();
    fileSize_ += done;
    if (!ok) {
        // The rest stays in memory, ahead of what came meanwhile; the reader takes it from there.
        failed_ = true;
        pending_.insert(0, data, done, std::string::npos);
        room_.notify_all();
    }
    if (data.capacity() <= 2 * bufferLimit) spare_.swap(data);
}

void entrySpool::flushTask() {
    std::lock_guard file(fileMu_);
    std::unique_lock lock(mu_);
    while (!pending_.empty() && !failed_) writeLocked(lock);
    flushing_ = false;
}

void entrySpool::flush() {
    std::lock_guard file(fileMu_);
    std::unique_lock lock(mu_);
    while (!pending_.empty() && !failed_) writeLocked(lock);
}

void entrySpool::readNext(uint64_t to, const std::function<void(std::string_view)>& detail) {
    flush();
    // Only this task reads or removes the file, and writes only append to it: the
    // reading itself needs no lock.
    uint64_t size;
    bool open;
    {
        std::lock_guard file(fileMu_);
        std::lock_guard lock(mu_);
        size = fileSize_;
        open = fd_ >= 0;
    }
    // Walks records from in, taking S and D ones until the stream position reaches to.
    auto walk = [&](std::istream& in, uint64_t limit) -> uint64_t {
        recordReader r(in);
        while (readPos_ < to && r.offset() < limit) {
            char tag;
            uint64_t len;
            if (r.next(tag, len) != recordReader::Got::record) break;
            bool take = tag == 'D';
            if (r.payload(len, take ? &detail : nullptr) != recordReader::Got::record) break;
            if (counts(tag)) readPos_ += recordSize(static_cast<size_t>(len));
        }
        return r.offset();
    };
    if (open && readFileOff_ < size) {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(readFileOff_));
        if (in) readFileOff_ += walk(in, size - readFileOff_);
    }
    if (readPos_ < to) {
        // What the file could not take.
        std::lock_guard lock(mu_);
        std::istringstream in(pending_);
        uint64_t used = walk(in, pending_.size());
        pending_.erase(0, static_cast<size_t>(used));
    }
}

void entrySpool::retire() {
    flush();
    std::lock_guard file(fileMu_);
    std::lock_guard lock(mu_);
    if (end_ != deliveredPos_ || (!pending_.empty() && !failed_)) return;
    if (fd_ >= 0) {
        osCloseFd(fd_);
        fd_ = -1;
    }
    osRemoveFile(path_);
    pending_.clear();
    failed_ = false;
    fileSize_ = 0;
    readFileOff_ = 0;
    fileBase_ = end_;
    readPos_ = end_;
}

void entrySpool::discard() {
    std::lock_guard file(fileMu_);
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
        osCloseFd(fd_);
        fd_ = -1;
    }
    osRemoveFile(path_);
    pending_.clear();
    failed_ = true;  // nothing more is written
    room_.notify_all();
}

namespace {

// Walks the intact records of a checked file, calling on(tag, stream position,
// whether it is still to be delivered) for each S or D one; summary gets S payloads.
void walkSpool(const std::string& path, const spoolContent& c,
               const std::function<void(std::string_view)>* detail, std::string* summary,
               std::string* firstSummary, bool* undelivered) {
    using Got = recordReader::Got;
    std::ifstream in(path, std::ios::binary);
    recordReader r(in);
    uint64_t pos = 0;
    while (r.offset() < c.validEnd) {
        char tag;
        uint64_t len;
        if (r.next(tag, len) != Got::record) break;
        bool pending = counts(tag) && pos >= c.deliveredPos;
        Got got;
        if (tag == 'S' && summary) {
            std::string s = r.small(len, got);
            *firstSummary = s;
            if (pending) *summary = std::move(s);
        } else if (tag == 'B') {
            parseNumber(r.small(len, got), pos);
        } else {
            got = r.payload(len, tag == 'D' && pending ? detail : nullptr);
        }
        if (got != Got::record) break;
        if (counts(tag)) {
            if (undelivered && pending) *undelivered = true;
            pos += recordSize(static_cast<size_t>(len));
        }
    }
}

}  // namespace

void readSpoolText(const std::string& path, const spoolContent& c,
                   const std::function<void(std::string_view)>& detail) {
    walkSpool(path, c, &detail, nullptr, nullptr, nullptr);
}

Result<spoolContent> readSpoolFile(const std::string& path) {
    using Got = recordReader::Got;
    spoolContent out;
    uint64_t& deliveredPos = out.deliveredPos;
    uint64_t& validEnd = out.validEnd;
    // First pass: the whole file checked, the last delivery mark found.
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return {{}, errorf("{}: {}", path, std::strerror(errno))};
        recordReader r(in);
        bool first = true;
        for (;;) {
            char tag;
            uint64_t len;
            Got got = r.next(tag, len);
            if (got == Got::end) break;
            std::string value;
            if (got == Got::record) {
                if (counts(tag)) {
                    got = r.payload(len, nullptr);
                } else if (len > 64) {
                    got = Got::damaged;
                } else {
                    value = r.small(len, got);
                }
            }
            if (got == Got::cut) {
                out.cutNote = fmt::format("cut record at byte {}", r.start());
                break;
            }
            if (got == Got::damaged || (first && (tag != 'O' || value != magic)))
                return {{}, errorf("{}: damaged record at byte {}", path, r.start())};
            first = false;
            uint64_t base;
            if ((tag == 'I' && !parseNumber(value, out.id)) ||
                (tag == 'B' && !parseNumber(value, base)))
                return {{}, errorf("{}: damaged record at byte {}", path, r.start())};
            if (tag == 'A') {
                auto blank = value.find(' ');
                if (blank == std::string::npos ||
                    !parseNumber(std::string_view(value).substr(0, blank), deliveredPos) ||
                    !parseNumber(std::string_view(value).substr(blank + 1), out.offset))
                    return {{}, errorf("{}: damaged record at byte {}", path, r.start())};
            }
            validEnd = r.offset();
        }
        if (first) return {{}, errorf("{}: empty", path)};
    }
    // Second pass: the summaries, and whether anything is left to send.
    walkSpool(path, out, nullptr, &out.summary, &out.firstSummary, &out.undelivered);
    return {out, {}};
}

}  // namespace ostrevo::audit
