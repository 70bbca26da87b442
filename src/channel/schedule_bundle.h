// Scheduled work from the platform: the websocket handlers of the scheduler and
// instance-service paths.
#pragma once

#include "qxclient/websocket.h"

#include <nlohmann/json.hpp>

#include <string>

namespace ostrevo {

// {"json_class":"Quorvex::OperationResult","data":[1,message]}.
nlohmann::ordered_json failureResult(const std::string& message);

void handleScheduleBundle(qxclient::WSMessage msg);
void handleInstanceScheduleExecute(qxclient::WSMessage msg);
void handleScheduleDecommission(qxclient::WSMessage msg);
void handleReboot(qxclient::WSMessage msg);
void handleUpdateLoginPolicy(qxclient::WSMessage msg);

// Puts the five handlers into WSDispatch.
void registerScheduleHandlers();

}  // namespace ostrevo
