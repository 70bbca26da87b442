#include "base/misc.h"

#include "base/os.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

namespace ostrevo {

Error withBackOff(int attempts, const std::function<Error()>& op) {
    Duration delay = std::chrono::seconds(1);
    Error last;
    for (int made = 0; made < attempts; ++made) {
        last = op();
        if (!last) return {};
        timeSleep(delay);
        delay = std::min<Duration>(delay * 2, std::chrono::seconds(60));
    }
    return last;
}

Result<std::string> ReadLimited(Reader& reader, size_t limit) {
    std::string out;
    char buf[32768];
    while (out.size() < limit) {
        size_t want = std::min(sizeof buf, limit - out.size());
        auto [n, err] = reader.Read(buf, want);
        out.append(buf, n);
        if (err == ioEOF) break;
        if (err) return {std::move(out), err};
    }
    return {std::move(out), {}};
}

std::string logExcerpt(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    size_t cut = limit;
    // Back off over continuation bytes so the excerpt ends on a whole character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

std::string replacePassword(std::string_view text) {
    static const RE2 re("(http(s)?://)?([^:]+):(.*)@");
    std::string out(text);
    RE2::GlobalReplace(&out, re, "\\1\\3:...@");
    return out;
}

Result<size_t> carriageReturnAdder::Write(std::string_view data) {
    if (std::memchr(data.data(), '\n', data.size()) == nullptr) return inner_->Write(data);
    std::string out;
    out.reserve(data.size() + data.size() / 16 + 1);
    while (!data.empty()) {
        const void* nl = std::memchr(data.data(), '\n', data.size());
        size_t len =
            nl ? static_cast<size_t>(static_cast<const char*>(nl) - data.data()) : data.size();
        out.append(data.data(), len);
        if (!nl) break;
        out += "\r\n";
        data.remove_prefix(len + 1);
    }
    return inner_->Write(out);
}

Result<std::string> resolveRelativePath(std::string_view name, std::string_view separators,
                                        std::string (*elementError)(std::string_view)) {
    if (name.empty()) return {"", Error("empty name")};
    if (name.find('\0') != std::string_view::npos) return {"", Error("name holds a NUL")};
    if (separators.find(name[0]) != std::string_view::npos) return {"", Error("absolute name")};
    std::vector<std::string_view> kept;
    std::string_view last;
    for (size_t at = 0; at <= name.size();) {
        size_t end = std::min(name.find_first_of(separators, at), name.size());
        last = name.substr(at, end - at);
        at = end + 1;
        if (last.empty() || last == ".") continue;
        if (last == "..") {
            if (kept.empty()) return {"", Error("leads outside its directory")};
            kept.pop_back();
            continue;
        }
        if (std::string why = elementError(last); !why.empty()) return {"", Error(why)};
        kept.push_back(last);
    }
    // "a/", "a/." and "a/b/.." name a directory, never a file.
    if (kept.empty() || last.empty() || last == "." || last == "..")
        return {"", Error("names no file")};
    std::string out;
    for (auto element : kept) {
        if (!out.empty()) out += '/';
        out += element;
    }
    return {std::move(out), {}};
}

std::string pathJoin(std::string_view a, std::string_view b) {
    return (std::filesystem::path(a) / std::filesystem::path(b)).string();
}

ReplaceFileError replaceFile(const std::string& path, std::string_view content, int perm) {
    // Renaming over a FIFO or a device would swap it away unseen; opening one may block.
    if (osPathKind(path) == PathKind::other)
        return {errorf("open {}: not a regular file", path), true};
    const std::string tmp = path + ".tmp";
    // A file left by a crash goes first: it may be a link the new file must not follow.
    osRemoveFile(tmp);
    int fd = osCreateNewFile(tmp, perm);
    if (fd < 0) return {errorf("open {}: {}", tmp, std::strerror(errno)), true};
    Error err;
    {
        FdWriter file(fd, false);
        auto [n, werr] = file.Write(content);
        if (werr) err = errorf("write {}: {}", tmp, werr);
        if (!err && osSyncFd(fd) != 0) err = errorf("sync {}: {}", tmp, std::strerror(errno));
        if (osCloseFd(fd) != 0 && !err) err = errorf("close {}: {}", tmp, std::strerror(errno));
    }
    if (!err && osReplaceFile(tmp, path) != 0)
        err = errorf("rename {} {}: {}", tmp, path, std::strerror(errno));
    if (err) osRemoveFile(tmp);
    return {err, false};
}

Error mkdirAll(const std::string& dir, unsigned perm) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p(dir);
    std::vector<fs::path> missing;
    for (fs::path q = p; !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
        missing.push_back(q);
        if (q == q.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        fs::create_directory(*it, ec);
        if (ec) return errorf("mkdir {}: {}", it->string(), ec.message());
        fs::permissions(*it, static_cast<fs::perms>(perm), ec);
    }
    if (!fs::is_directory(p, ec)) return errorf("mkdir {}: not a directory", dir);
    return {};
}

bool hasTemplateSuffix(std::string_view name, std::string_view marker) {
    constexpr size_t random = 6;
    if (name.size() <= marker.size() + random) return false;
    size_t at = name.size() - random - marker.size();
    if (name.substr(at, marker.size()) != marker) return false;
    for (char c : name.substr(name.size() - random))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

namespace {
LocalTime localTm(Time t) {
    return osLocalTime(Clock::to_time_t(t));
}

long nanosOf(Time t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    long r = static_cast<long>(ns % 1000000000);
    return r < 0 ? r + 1000000000 : r;
}

std::string zoneOffset(const LocalTime& lt, bool colon) {
    long off = lt.utcOffset;
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    return colon ? fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60)
                 : fmt::format("{}{:02d}{:02d}", sign, off / 3600, off % 3600 / 60);
}

std::string fraction(Time t) {
    long ns = nanosOf(t);
    if (ns == 0) return "";
    std::string f = fmt::format(".{:09d}", ns);
    while (f.back() == '0') f.pop_back();
    return f;
}
}  // namespace

std::string formatLogTime(Time t) {
    std::tm tm = localTm(t).tm;
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatRFC3339Nano(Time t) {
    LocalTime lt = localTm(t);
    const std::tm& tm = lt.tm;
    std::string zone = lt.utcOffset == 0 ? "Z" : zoneOffset(lt, true);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(t),
                       zone);
}

std::string formatRFC3339UTC(Time t) {
    using namespace std::chrono;
    auto secs = floor<seconds>(t);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss hms{secs - day};
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string formatTimeFull(Time t) {
    LocalTime lt = localTm(t);
    const std::tm& tm = lt.tm;
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(t),
                       zoneOffset(lt, false), lt.zone);
}

std::string formatTimeZone(std::time_t t) {
    LocalTime lt = osLocalTime(t);
    const std::tm& tm = lt.tm;
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, lt.zone);
}

std::string sha1Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

namespace {
// What each byte becomes in a form field: 0 itself, 1 a "+", 2 "%XX".
struct formEscapeTable {
    unsigned char kind[256];
    constexpr formEscapeTable() : kind() {
        for (int c = 0; c < 256; ++c) {
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            bool keep = alnum || c == '-' || c == '_' || c == '.' || c == '~';
            kind[c] = keep ? 0 : c == ' ' ? 1 : 2;
        }
    }
};
constexpr formEscapeTable formEscapes;
}  // namespace

void formEscapeAppend(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    // Sized once, then filled by pointer: audit text runs to megabytes.
    size_t extra = 0;
    for (size_t i = 0; i < n; ++i) extra += formEscapes.kind[in[i]] == 2 ? 2 : 0;
    size_t at = out.size();
    out.resize(at + n + extra);
    char* o = out.data() + at;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = in[i];
        switch (formEscapes.kind[c]) {
            case 0:
                *o++ = static_cast<char>(c);
                break;
            case 1:
                *o++ = '+';
                break;
            default:
                *o++ = '%';
                *o++ = hex[c >> 4];
                *o++ = hex[c & 0xF];
        }
    }
}

std::string escapeHTML(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string formEscape(std::string_view s) {
    std::string out;
    formEscapeAppend(out, s);
    return out;
}

}  // namespace ostrevo
