// Attachment downloads and their spool directory.
#pragma once

#include "error.h"

namespace ostrevo {

// Creates the attachment spool directory (falling back to a fresh temporary one).
Error initAttachmentSpoolDir();

}  // namespace ostrevo
