// The WMI query behind the built-in collectors: WQL in, rows of named
// properties out. On Windows it runs over COM; elsewhere a row source builds
// the same rows, in WMI's units, from the system's own figures.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace ostrevo::monitoring {

// A property value: absent (NULL), text or an unsigned counter.
using WMIValue = std::variant<std::monostate, std::string, uint64_t>;
using WMIRow = std::map<std::string, WMIValue>;

// Runs one WQL query against the local machine's default namespace; replaceable.
extern std::function<Result<std::vector<WMIRow>>(const std::string& query)> wmiQuery;

// The platform's own query.
Result<std::vector<WMIRow>> osWMIQuery(const std::string& query);

// The row's text or counter property; an error names what is missing.
Result<std::string> wmiString(const WMIRow& row, const std::string& name);
Result<uint64_t> wmiUint(const WMIRow& row, const std::string& name);

}  // namespace ostrevo::monitoring
