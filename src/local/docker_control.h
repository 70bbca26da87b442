// The Docker watcher wired into the agent: its set-up from the stored setting
// and the local "/orv/docker/control" handlers.
#pragma once

#include "docker/daemon.h"
#include "qxclient/proxy.h"

#include <functional>
#include <map>
#include <string>

namespace ostrevo {

// The setting names and their levels: "none" 0, "tags" 1, "all" 2.
extern const std::map<std::string, int> dockerFeatures;

// The watcher; null until a set-up found an engine.
docker::DaemonPtr dockerWatcher();
// Replaces it and forgets the collector registration (tests).
void setDockerWatcher(docker::DaemonPtr d);

// Creates, configures and starts the watcher as the stored setting asks.
void setupDockerd();

// The restart asked for when the engine socket refuses the agent; replaceable for tests.
extern std::function<void(const std::string& reason)> dockerRestart;

struct DockerReply {
    int status = 200;
    std::string body;
};

// The setting name of a level; empty when none has it.
std::string dockerFeatureName(int level);

DockerReply handleGetDockerControl();
// query: the request's decoded query values, in order.
DockerReply handlePutDockerControl(const std::multimap<std::string, std::string>& query);

void addDockerRoutes(qxclient::Router& router);

}  // namespace ostrevo
