// The keep-alive daemon of UCA servers: an "alive" request about once a minute to
// the cloud controller's keep-alive service, a re-identification when the answer
// says the server was resurrected, and a "dead" notice at decommission.
#pragma once

#include "base/error.h"
#include "base/task.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ostrevo {

// The keep-alive attributes among the instance's cloud-specific attributes.
struct keepAliveAttr {
    std::string URL;  // "keep_alive_url": base URL of the keep-alive service
    std::string ID;   // "keep_alive_id": this server's id there
};

// The body of a successful alive request.
struct keepAliveResponse {
    bool Resurrected = false;  // "resurrected"; false when absent
};

// Fills attr from the keys "keep_alive_url" and "keep_alive_id" of attrs (others
// are ignored); an error when attrs is no object or a value is not text.
Error decodeKeepAliveAttr(const nlohmann::json& attrs, keepAliveAttr& attr);
// Decodes an alive answer; an error for anything but a JSON object whose
// "resurrected" is a boolean (or absent or null).
Result<keepAliveResponse> parseKeepAliveResponse(std::string_view body);

class KeepAliveDaemon {
  public:
    KeepAliveDaemon();
    // Ends the runner and the death-notice retries (they finish their current step).
    ~KeepAliveDaemon();
    KeepAliveDaemon(const KeepAliveDaemon&) = delete;
    KeepAliveDaemon& operator=(const KeepAliveDaemon&) = delete;

    // Starts the runner when the instance carries keep-alive attributes; true then.
    bool Start();
    // Stops the alive requests and sends the death notice, retried in the
    // background until accepted. Does nothing unless the daemon runs.
    void Decommission();

    // Reads the keep-alive attributes of self into kaa; NoKeepAliveInfo when
    // there are none.
    Error extractKAAttr();

    // Whether the runner is in its loop (given no stop signal yet or still finishing).
    bool Running();
    // Whether a death-notice retry task is still trying.
    bool Retrying();

    keepAliveAttr kaa;

    // Where the attributes come from and what a resurrection starts; tests replace them.
    std::function<std::optional<nlohmann::json>()> attributes;
    std::function<void()> resurrect;

  private:
    struct StopSignal {
        std::atomic<bool> given{false};
    };

    void runner(std::stop_token st, std::shared_ptr<StopSignal> stop, keepAliveAttr attr);
    void retryDeathNotice(std::stop_token st, keepAliveAttr attr);

    std::mutex mu_;
    std::shared_ptr<StopSignal> stop_;  // present only while the daemon runs
    std::atomic<bool> running_{false};
    std::atomic<bool> retrying_{false};
    Task runner_;
    Task retry_;
};

// The process-wide daemon.
extern KeepAliveDaemon& keepAliveDaemon;

// One death notice to URL + "/dead/" + ID, logged; true when it was accepted (200).
bool sendDeathNotice(const keepAliveAttr& attr);

}  // namespace ostrevo
