// Ping and statistics replies: the two websocket requests that ask how the agent
// is doing, and the record it volunteers every five minutes.
#pragma once

#include "base/error.h"
#include "base/misc.h"
#include "qxclient/websocket.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace ostrevo {

// When the package defaults were set; never changed afterwards.
extern Time startTime;

// The ping information: identity, hostname, version, client, time.
nlohmann::json pingInfo();
// The statistics record (keys sorted).
nlohmann::json prepStats();
// Sends the statistics record over the websocket as a "Stats" message.
Error SendStats();
// 60 s, then every 300 s: statistics while the client holds a token. Runs for
// ever unless stop (tests) says otherwise before a round.
void statsWorker(const std::function<bool()>& stop = {});

void handlePingRequest(qxclient::WSMessage msg);
void handleStatsRequest(qxclient::WSMessage msg);
// Puts both handlers into WSDispatch.
void registerStatsHandlers();

}  // namespace ostrevo
