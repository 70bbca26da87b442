// Arbitrary bytes through the %q, %v and %g renderings: %q always gives one
// printable, valid UTF-8 line that reads back to exactly the input; %g reads
// back to the same double.
#include "base/verbs.h"
#include "fuzz_support.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Walks sequence by sequence: the high bits of the lead byte give the length, and each byte after
// it must have the form 10xxxxxx. For E2 82 AC, E2 masked with F0 is E0, so the length is 3 and
// the walk moves on by 3.
bool validUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80             ? 1
                     : (b & 0xE0) == 0xC0 ? 2
                     : (b & 0xF0) == 0xE0 ? 3
                     : (b & 0xF8) == 0xF0 ? 4
                                          : 0;
        // Length 0 means a stray continuation byte or a lead of F8 and above. The second test
        // keeps the loop below from reading past the end when a sequence is cut short.
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// Spreads the code point over one to four bytes, six bits to each byte after the first: 0x20AC
// becomes E2 82 AC.
void appendUTF8(std::string& out, uint32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

// Reads a %q text back; nothing when it is not one.
std::optional<std::string> unquote(std::string_view q) {
    // The size test comes first because a lone quote would otherwise count as both its own opening
    // and closing one.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (size_t i = 0; i < q.size();) {
        char c = q[i];
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= q.size()) return std::nullopt;
        char e = q[i + 1];
        i += 2;
        // The single-character escapes continue the outer loop, with i already past both
        // characters; only the numeric ones leave the switch, with hex set to the digits they
        // need.
        size_t hex = 0;
        switch (e) {
            case '\\':
                out += '\\';
                continue;
            case '"':
                out += '"';
                continue;
            case 'a':
                out += '\a';
                continue;
            case 'b':
                out += '\b';
                continue;
            case 'f':
                out += '\f';
                continue;
            case 'n':
                out += '\n';
                continue;
            case 'r':
                out += '\r';
                continue;
            case 't':
                out += '\t';
                continue;
            case 'v':
                out += '\v';
                continue;
            case 'x':
                hex = 2;
                break;
            case 'u':
                hex = 4;
                break;
            case 'U':
                hex = 8;
                break;
            default:
                return std::nullopt;
        }
        if (i + hex > q.size()) return std::nullopt;
        // strtoul needs a terminated string, which a view into q is not.
        std::string digits(q.substr(i, hex));
        char* end = nullptr;
        unsigned long v = std::strtoul(digits.c_str(), &end, 16);
        if (end != digits.c_str() + hex) return std::nullopt;
        i += hex;
        if (e == 'x')
            out += static_cast<char>(v);
        else
            appendUTF8(out, static_cast<uint32_t>(v));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    std::string q = ostrevo::quote(in);
    ORV_FUZZ_CHECK(validUTF8(q));
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and fail the
    // lower bound.
    for (unsigned char c : q) ORV_FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    auto back = unquote(q);
    ORV_FUZZ_CHECK(back && *back == in);

    // Lists and maps of the input's lines.
    std::vector<std::string> items;
    std::map<std::string, std::string> m;
    // "a\n\nb" gives "a", "" and "b"; a final line feed adds no empty item, and empty input leaves
    // both containers empty.
    for (std::string_view rest = in; !rest.empty();) {
        size_t nl = rest.find('\n');
        std::string item(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // Must come before the move below, which gives up the item's text.
        m[item] = ostrevo::quote(item);
        items.push_back(std::move(item));
    }
    std::string list = ostrevo::vList(items);
    ORV_FUZZ_CHECK(list.front() == '[' && list.back() == ']');
    std::string map = ostrevo::vMap(m);
    ORV_FUZZ_CHECK(map.starts_with("map[") && map.back() == ']');

    // Every 8 bytes as a double.
    for (size_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
        double v;
        // Copied because data + at need not be aligned for a double.
        std::memcpy(&v, data + at, sizeof v);
        std::string g = ostrevo::shortestG(v);
        // NaN compares unequal even to itself, so the round trip at the end could never hold for
        // it.
        if (std::isnan(v)) {
            ORV_FUZZ_CHECK(g == "NaN");
        } else if (std::isinf(v)) {
            ORV_FUZZ_CHECK(g == (v < 0 ? "-Inf" : "+Inf"));
        } else {
            ORV_FUZZ_CHECK(std::strtod(g.c_str(), nullptr) == v);
        }
    }
    return 0;
}
