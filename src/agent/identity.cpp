/*
 * Holds the process-wide identity of the agent and its instance; self may be null, so its readers
 * here lock selfMu and check it before use.
 */
#include "agent/identity.h"

#include "base/misc.h"

#include <nlohmann/json.hpp>

namespace ostrevo {

std::string agentId;
qxclient::InstancePtr self;
std::mutex selfMu;
std::string cloudResourceUid;

void setAgentId(const std::string& clientId, const std::string& clientSecret) {
    agentId = "qx-instance-" + sha1Hex(clientId + "*" + clientSecret) + "-" + clientId;
}

std::string SelfHref() {
    std::lock_guard lock(selfMu);
    return self ? self->Href() : "";
}

std::optional<nlohmann::json> findCloudSpecificAttr() {
    std::lock_guard lock(selfMu);
    // Nullopt means no instance is set, whatever an instance's own attributes hold.
    if (!self) return std::nullopt;
    return self->CloudSpecificAttributes();
}

}  // namespace ostrevo
