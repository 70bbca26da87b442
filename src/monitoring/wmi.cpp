/*
 * Holds the replaceable query hook, which starts out as the platform's osWMIQuery, and two typed
 * readers for its rows, which return an error when a property is absent, NULL or of another type.
 */
#include "monitoring/wmi.h"

namespace ostrevo::monitoring {

std::function<Result<std::vector<WMIRow>>(const std::string&)> wmiQuery = osWMIQuery;

Result<std::string> wmiString(const WMIRow& row, const std::string& name) {
    auto it = row.find(name);
    if (it == row.end() || !std::holds_alternative<std::string>(it->second))
        return {"", errorf("property {} missing or not a string", name)};
    return {std::get<std::string>(it->second), {}};
}

Result<uint64_t> wmiUint(const WMIRow& row, const std::string& name) {
    auto it = row.find(name);
    if (it == row.end() || !std::holds_alternative<uint64_t>(it->second))
        return {0, errorf("property {} missing or not a number", name)};
    return {std::get<uint64_t>(it->second), {}};
}

}  // namespace ostrevo::monitoring
