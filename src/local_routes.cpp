#include "local_routes.h"

#include "dl_cookbooks.h"
#include "exec_env.h"
#include "proc.h"
#include "run_local.h"
#include "tss_routes.h"
#include "upgrade.h"

namespace ostrevo {

std::vector<qxclient::RouteRegistrar> orvRouteRegistrars() {
    return {addDebugCookbookRoutes, addEnvRoutes,  addRunRoutes,
            addTSSRoutes,           addProcRoutes, addUpgradeRoutes};
}

}  // namespace ostrevo
