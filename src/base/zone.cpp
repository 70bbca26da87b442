#include "base/zone.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace ostrevo {

std::string zoneAbbreviation(std::string_view name, long utcOffset) {
    // Abbreviations are at most six letters, digits and signs (tzdata's rule).
    bool abbreviated =
        !name.empty() && name.size() <= 6 && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-';
        });
    if (abbreviated) return std::string(name);
    if (utcOffset == 0) return "UTC";
    char sign = utcOffset < 0 ? '-' : '+';
    long off = std::labs(utcOffset);
    if (off % 3600 / 60 == 0) return fmt::format("{}{:02d}", sign, off / 3600);
    return fmt::format("{}{:02d}{:02d}", sign, off / 3600, off % 3600 / 60);
}

}  // namespace ostrevo
