// Who this agent is on the platform: its id and the instance it runs on.
#pragma once

#include "qxclient/instance.h"

#include <nlohmann/json_fwd.hpp>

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

// The href of self, empty before the first lookup.
std::string SelfHref();
// The cloud-specific attributes of self, nothing before the first lookup.
std::optional<nlohmann::json> findCloudSpecificAttr();

}  // namespace ostrevo
