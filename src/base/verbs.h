// Renderings of the printf verbs that {fmt} lacks, so message texts come out
// exactly as the platform and operators expect them.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo {

// %q: a double-quoted string with backslash escapes; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// %g: the shortest decimal form that reads back as the same value, in
// exponent form below 1e-4 and from 1e6 on (1e+06, 1.5e-05).
std::string shortestG(double v);

// %v of a list: elements in square brackets separated by blanks.
template <typename T>
std::string vList(const std::vector<T>& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
}

// %v of a map: map[key:value ...], keys in sorted order.
template <typename K, typename V>
std::string vMap(const std::map<K, V>& m) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ' ';
        first = false;
        out += fmt::format("{}:{}", k, v);
    }
    return out + "]";
}

}  // namespace ostrevo
