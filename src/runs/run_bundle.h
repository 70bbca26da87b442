// Runlist execution: runs an executable bundle's Quillets and recipes into its
// audit entry.
#pragma once

#include "base/error.h"

#include <string_view>

namespace ostrevo {

// Creates the script spool directory (falling back to a fresh temporary one).
Error initScriptSpoolDir();

// True for the name of a Quillet's run directory: "orv-" and up to ten digits.
bool isScriptRunDirName(std::string_view name);

}  // namespace ostrevo
