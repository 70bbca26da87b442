// Monitoring wired into the agent: set-up from the instance record, the
// collectd poster to the time-series service, and the local "/orv/tss/"
// handlers (plain functions of a request, so any server can carry them).
#pragma once

#include "monitoring/mon.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrevo {

// The daemon; null when the instance record named no monitoring id or server.
std::shared_ptr<monitoring::Daemon> monitoringDaemon();
// Replaces it (set-up, and tests).
void setMonitoringDaemon(std::shared_ptr<monitoring::Daemon> d);

// The level of a setting name ("all", "util", ...); 0 for an unknown one.
int monitoringLevel(const std::string& name);

// Posts one collectd body to the time-series host. Logs once per run of
// failures or per change of status; returns 500 and the error text when no
// answer came.
std::pair<int, std::string> postTSSCollectd(const std::string& path, const std::string& contentType,
                                            const std::string& body);

// Start-up: monitoring id and host from the instance, the daemon with the
// built-in collectors and the persisted plugins, started when the persisted
// setting asks for it.
void setupMonitoring();

// The two instance tags that tell the platform monitoring is on.
const std::vector<std::string>& monitoringStateTags();

// One local request as the handlers need it.
struct TSSRequest {
    std::string uri;  // the full request URI, query included
    std::string contentType;
    std::string body;
    std::string name;                                  // the ":name" path parameter
    std::multimap<std::string, std::string> query;     // decoded query values, in order
    std::multimap<std::string, std::string> postForm;  // decoded form body values, in order

    // The first query value of name, empty when absent; has() tells absent from empty.
    std::string queryValue(const std::string& name) const;
    bool has(const std::string& name) const { return query.count(name) > 0; }
    // The first value of the form body, else of the query.
    std::string formValue(const std::string& name) const;
    // Every value of the form body, then of the query.
    std::vector<std::string> formValues(const std::string& name) const;
};

struct TSSReply {
    int status = 200;
    std::string body;
};

TSSReply handleGetTSSHostname(const TSSRequest& r);
TSSReply handlePutTSSHostname(const TSSRequest& r);
TSSReply handleGetTSSControl(const TSSRequest& r);
TSSReply handlePutTSSControl(const TSSRequest& r);
// POST /orv/tss/collectdv5 and /orv/tss/collectdv4, reachable without the secret.
TSSReply handlePostTSSCollectd(const TSSRequest& r);
TSSReply handleGetTSSPlugins(const TSSRequest& r);
TSSReply handleGetTSSPlugin(const TSSRequest& r);
TSSReply handlePutTSSPlugin(const TSSRequest& r);
TSSReply handleDeleteTSSPlugin(const TSSRequest& r);

}  // namespace ostrevo
