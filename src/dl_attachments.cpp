#include "dl_attachments.h"

#include "defaults.h"
#include "misc.h"

namespace ostrevo {

Error initAttachmentSpoolDir() {
    return initSpoolDir(attachmentSpoolDir, "orv-attachments", "Attachment spool dir");
}

}  // namespace ostrevo
