#include "lifecycle/lifecycle.h"

#include "audit/audit.h"
#include "qxclient/auth.h"

#include "agent/defaults.h"
#include "agent/options.h"
#include "agent/state.h"
#include "base/misc.h"
#include "base/os.h"
#include "base/task.h"
#include "base/verbs.h"
#include "runs/exec_bundle.h"
#include "runs/exec_os.h"
#include "tag/tagger.h"

#include <fmt/ranges.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

namespace ostrevo {

Chan<Unit> rebootReceived(0);
Chan<bool> finalStateReported(1);
std::atomic<bool> skipDecommission{false};

std::function<bool()> monitoringActiveHook;
std::function<void()> monitoringShutdownHook;
std::function<void()> keepAliveDecommissionHook;

namespace {

constexpr const char* formType = "application/x-www-form-urlencoded";
constexpr const char* defaultMetadataURL = "http://169.254.169.254";

Error noClient() {
    return Error("no platform client");
}

std::string limited(const std::string& body) {
    return body.substr(0, std::min(body.size(), MiB));
}

std::string metadataBaseURL() {
    std::string base = osGetEnv("ORV_METADATA_URL").value_or("");
    if (base.empty()) base = defaultMetadataURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// A GET without any proxy: 3 s to connect, then 15 s for the exchange. The body
// counts whatever the status, up to 1 MiB.
Result<std::string> metadataGet(const std::string& url) {
    static const auto client =
        net::NewTimeoutClient(std::chrono::seconds(3), std::chrono::seconds(15));
    auto [resp, err] = client->Get(url);
    if (err) return {{}, err};
    return {limited(resp->Body), {}};
}

}  // namespace

Error findSelf() {
    auto client = quorvex;
    if (!client) return noClient();
    auto [inst, err] = client->Self();
    if (err) return err;
    if (!inst) return Error("the platform returned no instance");
    std::string href = inst->Href();
    {
        std::lock_guard lock(selfMu);
        self = inst;
    }
    logf("Found self: {}", href);
    return {};
}

Error populateCloudResourceUid() {
    int cloud;
    {
        std::lock_guard lock(selfMu);
        if (!self) return Error("instance not known yet");
        cloud = self->CloudID();
    }
    // Only the clouds numbered below 100 offer the link-local metadata service.
    if (cloud <= 0 || cloud >= 100) return {};
    auto [body, err] = metadataGet(metadataBaseURL() + "/latest/meta-data/instance-id");
    if (err) return err;
    cloudResourceUid = std::move(body);
    return {};
}

Error declare() {
    auto client = quorvex;
    if (!client) return Errorf("Error in declare: {}", noClient());
    std::string body =
        fmt::format("agent_id={}&ostre_vo_version={}&q_x_version={}", formEscape(agentId),
                    formEscape(VERSION), qxclient::protocolVersion);
    if (!cloudResourceUid.empty()) body += "&resource_uid=" + formEscape(cloudResourceUid);

    auto [resp, err] = client->Post("/api/corridon/booter/declare", formType, body);
    if (err) return Errorf("Error in declare: {}", err).withCauseOf(err);
    int code = resp->StatusCode;
    if (code == 204) {
        logf("Booter/declare successful {}", body);
        return {};
    }
    if (code == 499) {
        return Errorf(
            "Error in declare, expected 204 got {}. This means that Corridon doesn't know about "
            "this instance, this is supposed to resolve itself within a couple of minutes. (The "
            "server said: <<{}>>)",
            resp->Status, logExcerpt(limited(resp->Body)));
    }
    if (code >= 400 && code <= 498) {
        return Errorf(
            "Error in declare, expected 204 got {}. Request info: <<{}>. Server says <<{}>>",
            resp->Status, body, logExcerpt(limited(resp->Body)));
    }
    return Errorf("Error in declare, expected 204 got {}", resp->Status);
}

Error reportState(const std::string& state, const std::string& kind) {
    auto client = quorvex;
    if (!client) return Errorf("State update to {} failed: {}", state, noClient());
    // Escaping leaves the known names as they are and keeps a stray "&" in a
    // platform-given kind from adding fields of its own.
    std::string body = "agent_id=" + formEscape(agentId) + "&state=" + formEscape(state);
    if (!kind.empty()) body += "&kind=" + formEscape(kind);

    auto [resp, err] = client->Post("/api/corridon/state_recorder/record", formType, body);
    if (err) return Errorf("State update to {} failed: {}", state, err);
    if (resp->StatusCode != 200)
        return Errorf("State update to {} failed: {}", state, resp->Status);
    logf("State update ({}) successful", state);
    return {};
}

Error establishSelf() {
    auto client = quorvex;
    if (!client) return noClient();
    int attempts = selfCheckMode ? 3 : 1000000;

    if (auto err = withBackOff(attempts, findSelf)) return err;

    std::string href = SelfHref();
    if (ad) {
        ad->SetClient(client);
        ad->SetSelfHref(href);
    }

    tag::QXclient = client;
    tag::selfCollection = std::make_shared<tag::tagger>(href);

    if (auto err = populateCloudResourceUid()) debugf("Instance metadata lookup failed: {}", err);

    return withBackOff(attempts, declare);
}

void reEstablishSelf() {
    // After the last attempt the agent carries on with what it has.
    (void)withBackOff(100, [] {
        auto client = quorvex;
        if (!client) return noClient();
        if (auto err = client->ReAuthenticate()) return err;
        if (auto err = findSelf()) return err;
        if (auto err = declare()) return err;
        return reportFinalState();
    });

    std::string href = SelfHref();
    if (ad) ad->SetSelfHref(href);
    // The Docker watcher holds the self collection, so it is moved rather than
    // replaced; the monitoring tag below already goes to the new instance.
    if (auto* tags = dynamic_cast<tag::tagger*>(tag::selfCollection.get())) tags->Rebase(href);

    if (monitoringActiveHook && monitoringActiveHook()) {
        if (auto tags = tag::selfCollection) {
            if (auto err = tags->Set({"qx_monitoring:state=auth"}))
                logf("Setting tag qx_monitoring:state=auth failed: {}", err);
        }
    }
}

// ---- Boot, decommission and shutdown ----------------------------------------

namespace {

using namespace std::chrono_literals;

constexpr auto missingInputsLimit = 2700s;
constexpr auto missingInputsReportSpacing = 120s;
constexpr auto missingInputsPauseStep = 20s;
constexpr auto rebootNoticeWait = 40s;
// How long the scripts still running at shutdown may take to end on request
// before they are ended by force: enough for a trap handler to clean up, short
// next to the audit flush's 15 s and the stop timeouts of service managers.
constexpr auto processTreeGrace = 5s;
// How long the shutdown gives the agent's tasks to end on their stop. One in a
// blocking call (a platform request, bounded by 180 s) is left to the exit.
constexpr auto taskStopGrace = 1s;

void endTasks() {
    requestStopAllTasks();
    if (waitOtherTasks(taskStopGrace)) {
        logf("Shutdown: every task ended");
        return;
    }
    auto left = liveTaskNames();
    logf("Shutdown: {} tasks still running at exit: {}", left.size(), fmt::join(left, ", "));
}

constexpr int restartPasses = 720;

int currentState() {
    SharedLock lock(StateLock);
    return State.State;
}

std::string shutdownKind() {
    SharedLock lock(StateLock);
    return State.ShutdownKind;
}

void setState(int s) {
    LockGuard lock(StateLock);
    State.State = s;
}

void flushAudit() {
    if (auto d = ad) d->FlushAuditEntries();
}

Result<ExecutableBundlePtr> fetchBundle(const std::string& kind) {
    auto client = quorvex;
    if (!client) return {nullptr, noClient()};
    auto fetched = fetchSpecialBundle(*client, agentId, kind);
    if (!fetched.err && !fetched.value) fetched.err = errorf("no {} bundle", kind);
    return fetched;
}

// Queues the bundle and waits for the one result of its run.
Error runSpecialBundle(const ExecutableBundlePtr& bundle, bool boot) {
    auto result = EnqueueBundle(specialBundleItem(bundle), boot)->receive();
    if (!result) return Error("the bundle queue ended without a result");
    return *result;
}

// The audit entry of one boot attempt; without an audit daemon the text goes nowhere.
struct bootEntry {
    audit::AuditEntryPtr entry;
    explicit bootEntry(const std::string& summary) {
        if (auto d = ad) entry = d->NewAuditEntry(summary);
    }
    ~bootEntry() {
        if (entry) (void)entry->Close();
    }
    void summary(const std::string& text) {
        if (entry) entry->UpdateSummary(text);
    }
    void write(const std::string& text) {
        if (entry) entry->WriteString(text);
    }
};

// One boot attempt. The outcome is what settles the final state; the returned
// error only says whether the whole attempt is worth repeating.
Error bootAttempt(Error& outcome) {
    bootEntry entry("Preparing boot bundle");
    auto fetched = fetchBundle("boot");
    auto fetchFailed = [&](const Error& err) {
        outcome = err;
        entry.summary("Error fetching boot bundle");
        logf("Error fetching boot bundle: {}", err);
        return err;
    };
    if (fetched.err) return fetchFailed(fetched.err);
    ExecutableBundlePtr bundle = fetched.value;

    Time waitStart = timeNow();
    std::optional<Time> lastReport;
    Duration pause{0};
    while (bundle->hasMissingInputs()) {
        Time now = timeNow();
        if (now - waitStart >= missingInputsLimit) break;
        if (!lastReport || now - *lastReport >= missingInputsReportSpacing) {
            entry.summary("Waiting for missing inputs");
            for (const auto& item : bundle->Executables) {
                if (item.Ready()) continue;
                entry.write(fmt::format(
                    "Waiting for the following missing inputs which are used by '{}: {}'",
                    item.Name(), vList(item.MissingInputsNames())));
            }
            logf("Waiting for missing inputs");
            lastReport = now;
        }
        pause += missingInputsPauseStep;
        timeSleep(pause);
        fetched = fetchBundle("boot");
        if (fetched.err) return fetchFailed(fetched.err);
        bundle = fetched.value;
    }
    if (bundle->hasMissingInputs()) {
        entry.summary("Failed to retrive missing inputs");
        outcome = Errorf("Failed to retrieve missing inputs");
        return {};
    }

    entry.summary("Boot bundle ready");
    Error result = runSpecialBundle(bundle, true);
    outcome = result;
    if (!result || result == execBundleScriptError) return {};
    logf("Failure running boot bundle: {}", result);
    return result;
}

void shutdownOnSignal() {
    sigtermReceived = true;
    logf("Received SIGTERM signal, starting to shut down");
    saveState(opts.boot);
    if (currentState() == StateBooting) {
        logf(
            "Skipping running decommission scripts, as we didn't reach an operational or "
            "stranded state.");
    } else if (shutdownKind().empty()) {
        logf("Windows shutdown done outside of Quorvex - skipping decommission scripts.");
    }
    logf("Windows shutdown in progress");
    if (monitoringShutdownHook) monitoringShutdownHook();
    flushAudit();
    // Nothing the agent started may run on beside the next start.
    endProcessTrees();
    if (shutdownKind() == "reboot") {
        // rebootReceived has no buffer: its sender needs a waiting receiver, so
        // one waits here while the clock decides when to give up.
        struct notice {
            std::atomic<bool> arrived{false};
            std::atomic<bool> done{false};
        };
        auto n = std::make_shared<notice>();
        Task receiver("reboot-notice", [n](std::stop_token st) {
            while (!n->done && !st.stop_requested()) {
                if (rebootReceived.receiveFor(50ms)) {
                    n->arrived = true;
                    return;
                }
            }
        });
        Time deadline = timeNow() + rebootNoticeWait;
        while (!n->arrived && timeNow() < deadline) timeSleep(100ms);
        n->done = true;
        // Joined, so that no receiver outlives the wait and takes a later notice.
        receiver.join();
    }
    endTasks();
    osExit(0);
}

std::atomic<bool> restartOnce{false};

}  // namespace

std::function<std::shared_ptr<QueueItem>(std::shared_ptr<ExecutableBundle>)> specialBundleItem =
    [](std::shared_ptr<ExecutableBundle> bundle) -> std::shared_ptr<QueueItem> { return bundle; };

void doBootBundle() {
    // The boot report gives up without consequences.
    (void)withBackOff(2, [] { return reportState("booting", ""); });

    Error outcome;
    // What the boot came to is in outcome.
    (void)withBackOff(3, [&] { return bootAttempt(outcome); });

    if (sigtermReceived) {
        saveState(opts.boot);
        return;
    }
    setState(outcome ? StateStranded : StateOperational);
    saveState(opts.boot);
    // Retried within; the agent goes on either way.
    (void)reportFinalState();
}

Error reportFinalState() {
    return withBackOff(10, [] {
        if (currentState() != StateStranded) return reportState("operational", "");
        std::string platformState;
        {
            std::lock_guard lock(selfMu);
            if (self) platformState = self->State();
        }
        if (platformState.find("decommission") != std::string::npos) {
            if (auto err = reportState("booting", "")) return err;
        }
        return reportState("stranded", "");
    });
}

Error pullFinalState() {
    return withBackOff(3, [] {
        auto client = quorvex;
        if (!client) return noClient();
        auto [inst, err] = client->Self();
        if (err) return err;
        if (!inst) return Error("the platform returned no instance");
        if (inst->State().find("operational") != std::string::npos &&
            currentState() == StateStranded) {
            logf(
                "Instance thinks state is stranded, but dashboard returns state as "
                "operational.\n");
            logf(
                "Assuming there was a manual force to operational event and setting instance "
                "state to operational\n");
            setState(StateOperational);
            saveState(opts.boot);
        }
        return Error();
    });
}

std::function<void()> doDecommissionBundle = [] {
    // Retried within; without an answer the local state stands.
    (void)pullFinalState();
    if (skipDecommission) {
        logf("Skipping decommission");
        flushAudit();
        return;
    }

    // Alongside the runlist; joined before "decommissioned" so the platform
    // never sees the two reports the wrong way round.
    Task decommissioning(
        "decommissioning",
        // The decommission report gives up without consequences.
        [] { (void)withBackOff(2, [] { return reportState("decommissioning", ""); }); });

    // Each failed attempt is logged inside.
    (void)withBackOff(2, [] {
        auto [bundle, err] = fetchBundle("decommission");
        if (err) {
            logf("Error fetching decommission bundle: {}", err);
            return err;
        }
        if (bundle->RunlistPolicy) {
            bundle->RunlistPolicy->Thread = "decommission";
        } else {
            bundle->RunlistPolicy = RunlistPolicy{"decommission", "decommission", 5};
        }
        Error result = runSpecialBundle(bundle, false);
        if (result == execBundleScriptError) {
            logf("Error running decommission bundle: {}", result);
            return Error();
        }
        if (result) logf("Failure running decommission bundle: {}", result);
        return result;
    });

    flushAudit();
    if (keepAliveDecommissionHook) keepAliveDecommissionHook();
    decommissioning.join();

    std::string kind = shutdownKind();
    if (kind.empty()) {
        logf(
            "Not reporting state transition to decommissioned because we have no shutdown-kind "
            "to report");
        return;
    }
    if (auto err = reportState("decommissioned", kind))
        logf("State transition to decommissioned (kind={}) failed: {}", kind, err);
};

Error osShutdown(const std::string& kind) {
    std::string mode = kind == "reboot" ? "/r" : "/s";
    auto [output, err] =
        osCombinedOutput("shutdown", {mode, "/c", "Shutdown by Ostrevo10", "/t", "120"});
    if (!err) return {};
    // A command that never started has no output; its start error says why.
    return errorf("shutdown {} failed with: {}", mode, output.empty() ? err.message() : output);
}

std::function<void(const std::string&)> doOSShutdown = [](const std::string& kind) {
    Error err = osShutdown(kind);
    if (!err) return;
    logf("Shutdown '{}' failed: {}", kind, err);
    if (auto d = ad) {
        auto entry = d->NewAuditEntry("Shutdown '" + kind + "' failed");
        entry->Printf("Shutdown '{}' failed: {}\n", kind, err);
        (void)entry->Close();
        d->FlushAuditEntries();
    }
};

std::function<void()> endProcessTrees = [] { processTrees().EndAll(processTreeGrace); };

std::function<void(int)> osExit = [](int status) {
    std::fflush(nullptr);
    // Other threads keep running; static destructors must not run under them.
    std::_Exit(status);
};

void handleShutdownSignal(int sig) {
    if (sig == SIGTERM || sig == SIGINT) {
        shutdownOnSignal();
    } else if (sig == brokenPipeSignal()) {
        agentTasks().start("restart", [] {
            gracefulRestart("Received a SIGPIPE from systemd (journalctl restart)");
        });
    }
}

void gracefulRestart(const std::string& reason) {
    if (restartOnce.exchange(true)) return;
    skipDecommission = true;
    logf("{}. Restart of ostrevo is required.\n", reason);
    logf("Set to skip decommission bundle on next restart");
    timeSleep(1s);
    finalStateReported.receive();
    // Start-up has made the daemon by now; this task reads the global
    // once, before its log lines, rather than while the process may be resetting it.
    auto audits = ad;
    auto flush = [&audits] {
        if (audits) audits->FlushAuditEntries();
    };

    for (int pass = 0; pass < restartPasses; ++pass) {
        if (execBundleQueueCount() > 0) {
            timeSleep(5s);
            continue;
        }
        logf("Restarting ostrevo service");
        flush();
        if (auto err = osService("ostrevo", "restart")) {
            logf("*** Error = {}\n", err);
            logf("*** RESTART WAS NOT COMPLETED - please restart ostrevo service manually");
            break;
        }
    }
    logf("*** Error reached on waiting for empty queues - please restart ostrevo service manually");
    flush();
}

}  // namespace ostrevo
