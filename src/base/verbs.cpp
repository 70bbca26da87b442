/*
 * Renders byte strings and doubles as printf-style text. quote walks its input one UTF-8 sequence
 * at a time: decodeRune measures and validates the sequence, then printableRune decides between
 * copying it and escaping it. shortestG takes the shortest round-trip digits from std::to_chars
 * and lays them out again in fixed or exponent form. Nothing here keeps state between calls.
 */
#include "base/verbs.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace ostrevo {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& rune) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        rune = b;
        return 1;
    }
    size_t len;
    uint32_t min;
    if ((b & 0xE0) == 0xC0) {
        len = 2, rune = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, rune = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, rune = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        rune = (rune << 6) | (c & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so the sequence
    // is invalid. Surrogates and values past the Unicode range are refused too.
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return len;
}

bool printableRune(uint32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
    switch (r) {
        case 0xAD:    // soft hyphen
        case 0x2028:  // line and paragraph separators
        case 0x2029:
        case 0xFEFF:
            return false;
        default:
            break;
    }
    if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
    if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
    // The mask drops the plane number, so this matches the last two code points of a plane, such
    // as U+1FFFE and U+1FFFF.
    if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
    return true;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        uint32_t r = 0;
        size_t len = decodeRune(s, i, r);
        if (len == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            // Only one byte is skipped, so the bytes after a bad lead byte are examined afresh. A
            // trailing E2 82 comes out as \xe2\x82.
            ++i;
            continue;
        }
        switch (r) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (printableRune(r)) {
                    out.append(s.substr(i, len));
                } else if (r < 0x80) {
                    out += fmt::format("\\x{:02x}", r);
                } else if (r < 0x10000) {
                    out += fmt::format("\\u{:04x}", r);
                } else {
                    out += fmt::format("\\U{:08x}", r);
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string shortestG(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // Finite values hold neither letter. "inf" contains an n as well, so NaN is recognised by an n
    // without "inf".
    if (sci.find_first_of("ni") != std::string::npos) {  // nan, inf
        if (sci.find('n') != std::string::npos && sci.find("inf") == std::string::npos)
            return "NaN";
        return v < 0 ? "-Inf" : "+Inf";
    }
    bool neg = !sci.empty() && sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    // For 1234.5 the text is "1.2345e+03", which gives the digits "12345" and the exponent 3.
    int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    if (exp < -4 || exp >= 6) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
        return out;
    }
    if (exp < 0) {
        // 0.00015 has the digits "15" and exponent -4, so three zeros go in after the point.
        out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
        // No fraction is left: 1200 has the digits "12" and exponent 3, so two zeros are appended.
        // Zero itself gives "0".
        out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
               digits.substr(static_cast<size_t>(exp) + 1);
    }
    return out;
}

}  // namespace ostrevo
