#include "local/local_routes.h"

#include "downloads/dl_cookbooks.h"
#include "local/docker_control.h"
#include "local/proc.h"
#include "local/run_local.h"
#include "local/status.h"
#include "local/tss_routes.h"
#include "local/upgrade.h"
#include "login/login_policy.h"
#include "runs/exec_env.h"

namespace ostrevo {

std::vector<qxclient::RouteRegistrar> orvRouteRegistrars() {
    return {addDebugCookbookRoutes, addDockerRoutes, addEnvRoutes,     addRunRoutes,   addTSSRoutes,
            addLoginRoutes,         addProcRoutes,   addUpgradeRoutes, addStatusRoutes};
}

}  // namespace ostrevo
