// Who this agent is: its id, its instance, its declaration to the booter and
// the reports of its lifecycle transitions.
#pragma once

#include "error.h"
#include "log.h"
#include "qxclient/client.h"
#include "qxclient/instance.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace ostrevo {

// "qx-instance-" + hex SHA-1 of clientId "*" clientSecret + "-" + clientId.
extern std::string agentId;
void setAgentId(const std::string& clientId, const std::string& clientSecret);

// This server's instance; empty until the first lookup succeeds.
extern qxclient::InstancePtr self;
extern std::mutex selfMu;

// The cloud's own id for this server, empty unless the metadata lookup worked.
extern std::string cloudResourceUid;

// Builds an error and writes its text to the process log at once.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Error err(fmt::format(format, std::forward<Args>(args)...));
    logLine(err.message());
    return err;
}

// The functions below talk to the platform through the process-wide quorvex.

// Start-up identification: find the instance, hand it out, declare the agent.
Error establishSelf();
// Identification again after the platform reported a resurrection.
void reEstablishSelf();
// One lookup of the instance.
Error findSelf();
// One declaration to the booter.
Error declare();
// One lifecycle transition for the state recorder; kind may be empty.
Error reportState(const std::string& state, const std::string& kind);
// One instance-metadata lookup (only for cloud ids 1 to 99).
Error populateCloudResourceUid();

// The href of self, empty before the first lookup.
std::string SelfHref();
// The cloud-specific attributes of self, nothing before the first lookup.
std::optional<nlohmann::json> findCloudSpecificAttr();

// Hooks filled by modules that come later; an empty hook is skipped.
// The final-state report of the boot logic, as the resurrection's last step.
extern std::function<Error()> reportFinalStateHook;
// True when monitoring is set up and its feature level is above 0.
extern std::function<bool()> monitoringActiveHook;

}  // namespace ostrevo
