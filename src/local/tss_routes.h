// The local interface's "/orv/tss/" routes.
#pragma once

#include "qxclient/proxy.h"

namespace ostrevo {

void addTSSRoutes(qxclient::Router& router);

}  // namespace ostrevo
