// Process variables: a few facts about the running agent for scripts and
// operators on the server, and the log level switched without a restart.
#pragma once

#include "qxclient/proxy.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ostrevo {

// Reads the running executable's full path; called once at start.
void initBinPath();
// The path found by initBinPath; nothing when it could not be determined.
std::optional<std::string> binPath();
// Sets the path as initBinPath would have found it (tests).
void setBinPath(std::optional<std::string> path);

// The process variables, built anew for every call.
std::map<std::string, std::string> procVars();

// Switches the Docker watcher's debug output; set by the watcher once it exists.
extern std::function<void(bool on)> dockerDebugHook;

void handleIndexProc(net::LocalRequest& req, net::ResponseWriter& w);
void handleGetProc(net::LocalRequest& req, net::ResponseWriter& w);
void handlePutProc(net::LocalRequest& req, net::ResponseWriter& w);

// The "/orv/proc" routes.
void addProcRoutes(qxclient::Router& router);

// The platform's way to find the running executable; an error when it cannot.
Result<std::string> osExecutablePath();

}  // namespace ostrevo
