// Cookbook downloads, unpacking and recipe lookup.
#pragma once

#include "error.h"

namespace ostrevo {

// Creates the cookbook spool directory (falling back to a fresh temporary one).
Error initCookbookSpoolDir();

}  // namespace ostrevo
