// The agent's entry point: the start-up sequence, in its fixed order, and the
// main loop that parks the main thread.
#include "agent/defaults.h"
#include "agent/options.h"
#include "agent/selfcheck.h"
#include "agent/state.h"
#include "audit/audit.h"
#include "base/log.h"
#include "base/logfile.h"
#include "base/misc.h"
#include "base/os.h"
#include "base/task.h"
#include "channel/schedule_bundle.h"
#include "channel/stats.h"
#include "downloads/dl_attachments.h"
#include "downloads/dl_cookbooks.h"
#include "lifecycle/keepalive.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/service.h"
#include "local/docker_control.h"
#include "local/local_routes.h"
#include "local/proc.h"
#include "login/login_policy.h"
#include "qxclient/client.h"
#include "runs/exec_os.h"
#include "runs/run_bundle.h"
#include "tss/tss.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace ostrevo {

extern const char* const versionStamp;

namespace {

std::string ovVersion;  // the three-part version number

// The local interface as it reported itself at start; these serve the secret file.
std::string qxProxyIpAddr;
int qxProxyPort = 0;
std::string qxProxySecret;

// The console's copy of the log, which hands the start-up lines to the log file.
std::shared_ptr<StartupLogCopy> consoleLog;

// Step 21: the state record's address and port, overridden by -listen.
ListenEndpoint chooseListenAddress(const std::string& listen) {
    std::string address;
    int port = 0;
    {
        SharedLock lock(StateLock);
        address = State.IpAddr;
        port = State.Port;
    }
    auto [ep, err] = listenEndpoint(listen, address, port);
    if (err) fatalError("{}", err);
    return ep;
}

void writePidFile(const std::string& path) {
    osRemoveFile(path);
    int fd = osCreateFile(path, 0666);
    if (fd < 0)
        fatalError("Can't create pidfile {}: open {}: {}", path, path, std::strerror(errno));
    FdWriter file(fd, true);
    auto [n, werr] = file.Write(fmt::format("{}\n", osProcessId()));
    Error cerr = file.Close();
    if (werr || cerr) fatalError("Can't write to pidfile {}: {}", path, werr ? werr : cerr);
}

void switchLogFile(const std::string& path) {
    logf("Switching logging to {}", path);
    auto [limits, problems] = logFileLimitsFromEnv();
    auto [file, err] = RotatingLogFile::Open(path, 0664, limits);
    if (err) fatalError("Can't create log file {}: {}", path, err);
    // The file takes the console's place (as the log entry's copy, or in self-check
    // mode as the log itself), beginning with what the console got so far.
    if (auto werr = consoleLog->SwitchTo(file))
        (void)stderrWriter()->Write(
            fmt::format("Writing the start-up lines to {} failed: {}\n", path, werr));
    logf("Ostrevo10 has started logging here");
    for (const auto& problem : problems) logf("{}", problem);
}

// Only in self-check mode, just before its last line.
void logSelfCheckCause(const Error& err) {
    if (selfCheckMode) logf("{}", selfCheckCauseLine(err, opts.client_id, opts.account));
}

[[noreturn]] void parkForever() {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    for (;;) cv.wait(lock);
}

}  // namespace

int agentMain(int argc, char** argv) {
    // Before any thread starts, so that all inherit the mask and only the
    // signal watcher of step 30 takes these signals.
    blockShutdownSignals();
    // The tee's carriage returns and -version's single line feed, exactly.
    osBinaryConsole();

    VERSION = versionStamp;
    if (VERSION.empty()) VERSION = "ostrevo dev version - manually built";
    initPackageDefaults();
    initBinPath();
    startTime = timeNow();

    // 1. Options.
    if (auto status = parseOptions(argc, argv, opts, std::cerr)) return *status;
    if (opts.version) {
        std::cout << VERSION << "\n";
        return 0;
    }
    selfCheckMode = opts.selfcheck;

    // 2. The version number.
    ovVersion = versionNumber(VERSION);

    // 3. The audit daemon.
    ad = audit::NewDaemon(nullptr, nullptr, nullptr);
    // Audit text goes to files beside the state file, so that a killed agent's text
    // still reaches the platform after a restart; reported once the log is up.
    Error auditSpoolErr;
    if (!selfCheckMode) {
        auditSpoolErr = mkdirAll(ORV_VAR, 0755);
        if (!auditSpoolErr) auditSpoolErr = ad->SetSpoolDir(pathJoin(ORV_VAR, "audit"));
    }

    // 4. The process log is an audit entry with a copy on the console.
    if (selfCheckMode) {
        consoleLog = std::make_shared<StartupLogCopy>(stderrWriter());
        setLogDestination(consoleLog);
    } else {
        consoleLog =
            std::make_shared<StartupLogCopy>(std::make_shared<carriageReturnAdder>(stdoutWriter()));
        logAuditEntry =
            ad->NewAuditEntry(fmt::format("Ostrevo10 {} log pid {}", ovVersion, osProcessId()));
        logAuditEntry->Tee(consoleLog);
        logAuditEntry->SetLog(true);
        setLogDestination(logAuditEntry);
    }

    // 5-6. Who and what is running.
    logf("{}", VERSION);
    logf("Ostrevo10 == Ostrevine == ORV :-)");
    logf("Operating system type: {}", osType);
    if (auto user = osUserName(); !user.empty()) logf("Running as user: {}", user);
    if (selfCheckMode) logf("ORV running in self-check mode: talk to QX then exit");

    // 7. Pid file.
    if (!opts.pidfile.empty()) writePidFile(opts.pidfile);

    // 8. Log file.
    if (!opts.logfile.empty()) {
        switchLogFile(opts.logfile);
    } else {
        consoleLog->StopKeeping();
    }

    // 9. Environment fallbacks of the options.
    if (auto err = applyOptionEnvironment(opts)) fatalError("{}", err);

    // 10. The agent id.
    setAgentId(opts.client_id, opts.client_secret);

    // 11. State file.
    loadState(opts.boot, opts.client_id);

    // 12. finalStateReported is a package-wide channel, created with the defaults.

    // 13. Log level.
    if (opts.debug) setLogLevel(1);
    if (debugEnabled()) logf("Log level set to debug");

    // 14. Spool directories.
    if (auto err = initAttachmentSpoolDir())
        fatalError("Failed to create  dir for attachments: {}", err);
    if (auto err = initCookbookSpoolDir())
        fatalError("Failed to create spool dir for cookbooks: {}", err);
    if (auto err = initScriptSpoolDir())
        fatalError("Failed to create spool dir for scripts: {}", err);
    if (auditSpoolErr) {
        logf("Failed to create spool dir for audit entries: {}; their text waits in memory",
             auditSpoolErr);
    } else if (!selfCheckMode) {
        ad->RecoverSpools();
    }

    // A service has started once what is local is set up: the waits from here on
    // (a token, the boot runlist) have no bound a service manager would accept.
    serviceRunning();

    // 15. The platform client, authenticating from now on.
    logf("Connecting to {}", opts.api_hostname);
    quorvex = qxclient::NewClient(opts.api_hostname, opts.account, ovVersion);
    quorvex->SetDebug(debugEnabled());
    if (auto err = quorvex->SetProxy(opts.http_proxy)) fatalError("{}", err);
    quorvex->StartAuth(opts.client_id, opts.client_secret);
    {
        std::string tss;
        {
            SharedLock lock(StateLock);
            tss = State.TSSHostname;
        }
        quorvex->SetTSSHostname(tss);
    }

    // 16. Wait for a token; without limit, except in self-check mode.
    {
        Time waitStart = timeNow();
        while (!quorvex->AuthOK()) {
            // One wait, woken as soon as the token arrives; the bound is for the self-check.
            Duration left = std::chrono::hours(24);
            if (selfCheckMode) {
                left = std::chrono::seconds(10) - (timeNow() - waitStart);
                if (left <= Duration::zero()) {
                    logSelfCheckCause(quorvex->AuthFailure());
                    fatalError("{}", "Failed to authorize with quorvex");
                }
            }
            quorvex->WaitAuth(left);
        }
    }

    // 17. Recording of HTTP exchanges. The header goes in before the client may
    // append, so it stays the file's first line.
    if (!opts.record.empty()) {
        // Recorded replies hold what the platform sent, bundle inputs included: the file is
        // the agent's alone.
        auto [file, err] = openAppend(opts.record, 0600);
        if (err) {
            logf("Error opening recording file: {}, ignoring....", err);
        } else {
            (void)file->Write("// { method, uri, reqBody, respBody }\n");
            quorvex->RecordHttp(file);
        }
    }

    // 18. Finding and declaring the instance.
    if (auto err = establishSelf()) {
        logSelfCheckCause(err);
        fatalError("Failed to find and declare self to platform: {}", err);
    }

    // 19. Websocket channel, its handlers registered before it opens.
    registerStatsHandlers();
    registerScheduleHandlers();
    quorvex->StartWebsocket();

    // 20. Keep-alive daemon, told of a decommission by the runlist's hook.
    keepAliveDecommissionHook = [] { keepAliveDaemon.Decommission(); };
    keepAliveDaemon.Start();

    // 21. The local interface's address and port.
    auto [listenAddress, listenPort] = chooseListenAddress(opts.listen);

    // 22. The local interface; a restarted agent listens on the same port again.
    {
        // Each unfinished local request head holds a descriptor until its deadline.
        if (auto files = osRaiseFileLimit(); files > 0) {
            auto& limits = qxclient::proxyLimits();
            limits.maxPendingHeads = std::min<size_t>(limits.maxPendingHeads, files / 4);
        }
        auto router = qxclient::createOrvHTTPHandler(orvRouteRegistrars());
        auto ep = quorvex->StartProxy(listenAddress, listenPort,
                                      [router](net::LocalRequest& req, net::ResponseWriter& w) {
                                          router->ServeHTTP(req, w);
                                      });
        qxProxyIpAddr = ep.address;
        qxProxyPort = ep.port;
        qxProxySecret = ep.secret;
        LockGuard lock(StateLock);
        if (State.Port == 0) State.Port = qxProxyPort;
    }

    // 23. Self-check end, after the websocket self-test.
    if (selfCheckMode) {
        if (auto err = quorvex->WSSelfCheck()) {
            logSelfCheckCause(err);
            fatalError("Websocket self-test failed: {}", err);
        }
        logf("Self-check succeeded");
        osExit(0);
    }

    // 24. Monitoring set-up, then the Docker set-up.
    setupMonitoring();
    setupDockerd();
    dockerDebugHook = [](bool on) {
        if (auto watcher = dockerWatcher()) watcher->Debug = on;
    };

    // 25. The data directory.
    if (auto err = mkdirAll(ORV_VAR, 0755)) logf("Creating directory {} failed! {}", ORV_VAR, err);

    // 26. The secret file for scripts; the log shows five characters of the secret.
    {
        std::string shown = qxProxySecret.substr(0, std::min<size_t>(5, qxProxySecret.size()));
        if (auto err = writeSecretFile(pathJoin(ORV_VAR, "secret"), qxProxyPort, qxProxySecret))
            logf("Writing proxy secret failed! {}", err);
        logf("Proxy: {} {}...\n", qxProxyPort, shown);
    }

    // 27. Statistics worker.
    agentTasks().start("stats", [] { statsWorker(); });

    // 28. Login policy, unless managed login is switched off.
    if ([] {
            SharedLock lock(StateLock);
            return State.EnableLogin != "off";
        }())
        agentTasks().start("login-policy", [] { initLoginPolicy(); });

    // 29. A first PowerShell run.
    runDummyScript();

    // 30. The signal watcher.
    setupShutdownSignal();

    // 31. Boot runlist, or the final state again after a restart.
    if (int state =
            [] {
                SharedLock lock(StateLock);
                return State.State;
            }();
        state > StateBooting) {
        logf("Not running boot bundle because state is already >= StateOperational");
        // Retried within; the agent goes on either way.
        (void)reportFinalState();
    } else {
        doBootBundle();
    }

    // 32. Main loop.
    logf("Entering main loop");
    finalStateReported.trySend(true);
    parkForever();
}

}  // namespace ostrevo

int main(int argc, char** argv) {
    if (auto status = ostrevo::runAsService(argc, argv, ostrevo::agentMain)) return *status;
    return ostrevo::agentMain(argc, argv);
}
