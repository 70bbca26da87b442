// Runlist execution: running a bundle's items and reporting into its audit entry.
#pragma once

#include "error.h"

namespace ostrevo {

// Creates the script spool directory (falling back to a fresh temporary one).
Error initScriptSpoolDir();

}  // namespace ostrevo
