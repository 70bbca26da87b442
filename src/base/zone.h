// Zone names as logs and audit text show them, on every platform.
#pragma once

#include <string>
#include <string_view>

namespace ostrevo {

// The zone as an abbreviation, the way the C library on Linux names it: a short
// name such as "CET" as it is, else "UTC" at offset 0 or the numeric offset
// ("+01", "-0330") where the system gives only a long name ("W. Europe
// Standard Time", as Windows does).
std::string zoneAbbreviation(std::string_view name, long utcOffset);

}  // namespace ostrevo
