#include "dl_cookbooks.h"

#include "defaults.h"
#include "misc.h"

namespace ostrevo {

Error initCookbookSpoolDir() {
    return initSpoolDir(cookbookSpoolDir, "orv-cookbooks", "Cookbook spool dir");
}

}  // namespace ostrevo
