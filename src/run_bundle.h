// Runlist execution: runs an executable bundle's Quillets and recipes into its
// audit entry.
#pragma once

#include "base/error.h"

namespace ostrevo {

// Creates the script spool directory (falling back to a fresh temporary one).
Error initScriptSpoolDir();

}  // namespace ostrevo
