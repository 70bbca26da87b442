/*
 * Gathers the route registrars of eight modules into one list, so that a caller can register their
 * routes without including each module's header.
 */
#include "local_routes.h"

#include "dl_cookbooks.h"
#include "docker_control.h"
#include "exec_env.h"
#include "login_policy6.h"
#include "proc.h"
#include "run_local.h"
#include "tss_routes.h"
#include "upgrade.h"

namespace ostrevo {

std::vector<qxclient::RouteRegistrar> orvRouteRegistrars() {
    return {addDebugCookbookRoutes, addDockerRoutes, addEnvRoutes,  addRunRoutes,
            addTSSRoutes,           addLoginRoutes,  addProcRoutes, addUpgradeRoutes};
}

}  // namespace ostrevo
