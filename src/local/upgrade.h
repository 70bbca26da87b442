// The first half of a self-upgrade: a new agent executable is test-run in
// self-check mode before the agent would hand over to it.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/streams.h"
#include "qxclient/proxy.h"

#include <functional>
#include <memory>
#include <string>

namespace ostrevo {

// Would replace the running agent by the executable at path; this build only
// logs that it cannot, so the agent never replaces itself.
extern std::function<void(const std::string& path)> osExecSelf;

// How long a self-check may run before it is killed.
extern Duration selfCheckLimit;
// Output of a self-check passed on per stream; the rest is read and dropped.
inline constexpr size_t selfCheckOutputLimit = 1048576;

// Runs path with "-selfcheck" and the agent's environment: standard output
// into out, standard error into err, each up to selfCheckOutputLimit bytes.
// No error means exit status 0 within selfCheckLimit (timeNow / timeSleep);
// a self-check still running then is killed with everything it started.
Error runSelfCheck(const std::string& path, std::shared_ptr<Writer> out,
                   std::shared_ptr<Writer> err);

void handleUpgradeRequest(net::LocalRequest& req, net::ResponseWriter& w);

// The "/orv/upgrade" route.
void addUpgradeRoutes(qxclient::Router& router);

}  // namespace ostrevo
