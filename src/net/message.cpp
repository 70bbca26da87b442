#include "net/message.h"

#include "base/misc.h"

#include <algorithm>

namespace ostrevo::net {

// Header names are ASCII: compared without the locale, whose facet lookups cost
// more than the rest of a proxied request's header handling.
std::string Headers::Get(std::string_view name) const {
    for (auto& [k, v] : fields_)
        if (equalFold(k, name)) return v;
    return "";
}

bool Headers::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](auto& f) { return equalFold(f.first, name); });
}

void Headers::Set(std::string name, std::string value) {
    Del(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
    std::erase_if(fields_, [&](auto& f) { return equalFold(f.first, name); });
}

}  // namespace ostrevo::net
