// Attachment downloads and their spool directory.
#pragma once

#include "base/error.h"
#include "downloads/dl_items.h"

#include <string>
#include <vector>

namespace ostrevo {

// Creates the attachment spool directory (falling back to a fresh temporary one).
Error initAttachmentSpoolDir();

// Fetches every attachment into the spool, stored under its Etag.
Error downloadAttachments(const std::vector<QuilletAttachment>& attachments);

// Hard-links each spooled attachment into directory under its FileName.
Error linkAttachments(const std::vector<QuilletAttachment>& attachments,
                      const std::string& directory);

}  // namespace ostrevo
