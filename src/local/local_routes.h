// The agent's "/orv/" routes: every module with local routes adds its registrar here.
#pragma once

#include "qxclient/proxy.h"

#include <vector>

namespace ostrevo {

std::vector<qxclient::RouteRegistrar> orvRouteRegistrars();

}  // namespace ostrevo
