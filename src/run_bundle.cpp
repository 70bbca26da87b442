#include "run_bundle.h"

#include "defaults.h"
#include "misc.h"

namespace ostrevo {

Error initScriptSpoolDir() {
    return initSpoolDir(scriptSpoolDir, "orv-scripts", "Script spool dir");
}

}  // namespace ostrevo
