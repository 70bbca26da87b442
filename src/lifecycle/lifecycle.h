// The agent's declaration to the booter and the reports of its lifecycle
// transitions (who the agent is: agent/identity.h).
#pragma once

#include "agent/identity.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/log.h"
#include "qxclient/client.h"
#include "qxclient/instance.h"
#include "runs/bundle_queue.h"

#include <nlohmann/json_fwd.hpp>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace ostrevo {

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

// Hooks filled by modules that come later; an empty hook is skipped.
// True when monitoring is set up and its feature level is above 0.
extern std::function<bool()> monitoringActiveHook;
// Shuts monitoring down; set only once monitoring is set up.
extern std::function<void()> monitoringShutdownHook;
// Tells the keep-alive daemon that the server is being decommissioned.
extern std::function<void()> keepAliveDecommissionHook;

// ---- Boot, decommission and shutdown ----------------------------------------

// Unbuffered: the platform asked for a reboot.
extern Chan<Unit> rebootReceived;
// One slot: filled when the main loop is entered.
extern Chan<bool> finalStateReported;
// Set by a restart: the decommission runlist is skipped on the way down.
extern std::atomic<bool> skipDecommission;

struct ExecutableBundle;

// Runs the boot runlist (up to 3 attempts, waiting up to 45 minutes for
// missing inputs) and settles, saves and reports the final state.
void doBootBundle();
// Reports the settled state, "operational" or "stranded", with up to 10 attempts.
Error reportFinalState();
// Takes "operational" from the platform for a server that thinks it is stranded.
Error pullFinalState();

// Runs the decommission runlist and reports the decommission.
extern std::function<void()> doDecommissionBundle;
// Asks the operating system to shut down, or to reboot for kind "reboot";
// a failure is logged and gets its own audit entry.
extern std::function<void(const std::string& kind)> doOSShutdown;
// One run of the shutdown command, with a comment and a 120 s grace period.
Error osShutdown(const std::string& kind);
// Ends the process.
extern std::function<void(int status)> osExit;
// Ends the process trees of the children still running (the shutdown's last step).
extern std::function<void()> endProcessTrees;

// The queue item a fetched boot or decommission bundle runs as.
extern std::function<std::shared_ptr<QueueItem>(std::shared_ptr<ExecutableBundle>)>
    specialBundleItem;

// Blocks terminate, interrupt and broken pipe in the calling thread. Called in
// main before any other thread starts, so all inherit the mask and only the
// signal watcher takes these signals.
void blockShutdownSignals();
// Starts the signal watcher.
void setupShutdownSignal();
// What the watcher does with one signal.
void handleShutdownSignal(int sig);
// Hands the watcher an interrupt, as Ctrl-C on the console does (the service
// manager's stop and shutdown take this path). False while the watcher is not
// installed yet: then the interrupt's usual effect, ending the process, is the
// caller's to take.
bool deliverInterrupt();
// The number handleShutdownSignal takes for a broken pipe.
int brokenPipeSignal();
// Restarts the agent's service once no bundle is queued; only the first call acts.
void gracefulRestart(const std::string& reason);

}  // namespace ostrevo
