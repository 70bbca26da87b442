// GET "/orv/status": the agent's condition for scripts on the server, read-only.
#pragma once

#include "qxclient/proxy.h"

#include <string>

namespace ostrevo {

// The status as JSON (keys sorted): "state", "websocket_connected", "last_error" and
// "last_error_at" (null when none), "monitoring", "docker", "version".
std::string statusJSON();

void handleGetStatus(net::LocalRequest& req, net::ResponseWriter& w);
void addStatusRoutes(qxclient::Router& router);

}  // namespace ostrevo
