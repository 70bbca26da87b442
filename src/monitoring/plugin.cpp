#include "monitoring/plugin.h"

#include "base/log.h"
#include "base/powershell.h"
#include "base/task.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ostrevo::monitoring {

namespace {

// How often a stop looks at the clock while it waits for the exit.
constexpr auto stopPollStep = std::chrono::milliseconds(50);

}  // namespace

PluginPtr NewPlugin(const std::string& name, const std::string& path,
                    const std::vector<std::string>& args, Duration interval, bool debug) {
    return std::make_shared<Plugin>(name, path, args, interval, debug);
}

Plugin::Plugin(std::string name, std::string path, std::vector<std::string> args, Duration interval,
               bool debug)
    : name(std::move(name)),
      path(std::move(path)),
      args(std::move(args)),
      interval(interval),
      debug(debug) {}

std::vector<std::string> Plugin::commandLine() const {
    std::vector<std::string> cmdline = {
        "powershell",       "-NoLogo",      "-NonInteractive", "-NoProfile",
        "-ExecutionPolicy", "unrestricted", "-InputFormat",    "text",
        "-OutputFormat",    "text",         "-Command",        powerShellCommandText(path)};
    cmdline.insert(cmdline.end(), args.begin(), args.end());
    return cmdline;
}

PluginProcessPtr Plugin::command() const {
    std::lock_guard lock(cmdMu);
    return cmd;
}

Error Plugin::takeErr() {
    std::lock_guard lock(errMu);
    return std::exchange(err, Error());
}

bool Plugin::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(runsMu);
    return runsCv.wait_for(lock, timeout, [&] { return runs == 0; });
}

void Plugin::run(const std::vector<std::string>& env) {
    {
        std::lock_guard lock(runsMu);
        ++runs;
    }
    runCounted(env);
}

void Plugin::start(std::vector<std::string> env) {
    {
        std::lock_guard lock(runsMu);
        ++runs;
    }
    agentTasks().start(
        "plugin", [self = shared_from_this(), env = std::move(env)] { self->runCounted(env); });
}

void Plugin::runCounted(const std::vector<std::string>& env) {
    struct ExitSignal {
        Plugin* p;
        ~ExitSignal() {
            p->exited.send(1);
            {
                std::lock_guard lock(p->runsMu);
                --p->runs;
            }
            p->runsCv.notify_all();
        }
    } signal{this};

    auto cmdline = commandLine();
    auto [proc, startErr] = osStartPlugin(
        cmdline.front(), std::vector<std::string>(cmdline.begin() + 1, cmdline.end()), env);
    if (startErr) {
        logf("Plugin {}: error starting: {}", name, startErr);
        std::lock_guard lock(errMu);
        err = startErr;
        return;
    }
    logf("Plugin {}: started executable pid={}", name, proc->pid());
    {
        std::lock_guard lock(cmdMu);
        cmd = proc;
    }
    // A stop that came while the process was being started finds no process to
    // kill; the new one is ended here instead of outliving its plugin, and its
    // output, which nobody drains any more, cannot hold the run up.
    if (isStopping()) {
        closeOutput();
        // A process already gone is what was wanted.
        (void)proc->kill(true);
    }
    // Fresh output per run: a line left unfinished by the previous process is gone,
    // and the run logs its own first invalid lines.
    buffered = false;
    buffer.clear();
    skipping = false;
    loggedThisRun = 0;
    Error waitErr = proc->wait([this](std::string_view chunk) { return Write(chunk); });
    if (waitErr && !isStopping()) {
        logf("Plugin {}: error waiting: {}", name, waitErr);
        std::lock_guard lock(errMu);
        err = waitErr;
    }
}

Result<size_t> Plugin::Write(std::string_view data) {
    if (debug)
        logf("plugin {}: plugin.buffer={} plugin.Write({})", name,
             buffered ? std::string_view(buffer) : std::string_view("<nil>"), data);
    // Lines are handled in place; only an unfinished one is copied.
    std::string_view rest = data;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        bool ended = nl != std::string_view::npos;
        size_t len = ended ? nl + 1 : rest.size();
        std::string_view piece = rest.substr(0, len);
        rest.remove_prefix(len);
        if (skipping) {
            // The rest of a line that was too long: read, counted, dropped.
            chunkJunk += len;
            skipping = !ended;
            continue;
        }
        size_t pending = buffered ? buffer.size() : 0;
        if (pending + len > maxPluginLine) {
            // Dropped and reading goes on: memory stays bounded and the plugin's later
            // lines still count.
            std::string head = buffer.substr(0, pluginShownLine + 4);
            head.append(piece.substr(0, pluginShownLine + 4 - head.size()));
            invalidLine(head, pending + len, true);
            buffer.clear();
            buffered = false;
            skipping = !ended;
            continue;
        }
        if (!ended) {
            buffer.append(piece);
            buffered = true;
            break;
        }
        if (buffered) {
            buffer.append(piece.substr(0, nl));
            std::string line = std::exchange(buffer, std::string());
            buffered = false;
            handleLine(line, line.size() + 1);
        } else {
            handleLine(piece.substr(0, nl), len);
        }
    }
    countJunk();
    return {data.size(), {}};
}

void Plugin::handleLine(std::string_view line, size_t length) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("PUTVAL ")) {
        std::string queued(line);
        queued += '\n';
        // A closed queue means the plugin is being stopped: the line has nowhere to go.
        output.send(std::move(queued));
        return;
    }
    invalidLine(line, length, false);
}

void Plugin::invalidLine(std::string_view line, size_t length, bool tooLong) {
    chunkJunk += length;
    if (loggedThisRun == pluginLoggedLines) {
        ++chunkUnlogged;
        return;
    }
    ++loggedThisRun;
    if (!tooLong && line.size() <= pluginShownLine) {
        logf("Plugin {} returned invalid output: {}", name, line);
        return;
    }
    // Cut where no UTF-8 sequence is split.
    size_t cut = std::min(pluginShownLine, line.size());
    while (cut > 0 && cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
    if (tooLong)
        logf("Plugin {} returned invalid output: {}... (over {} bytes)", name, line.substr(0, cut),
             maxPluginLine);
    else
        logf("Plugin {} returned invalid output: {}... ({} bytes)", name, line.substr(0, cut),
             line.size());
}

void Plugin::countJunk() {
    if (chunkJunk == 0) return;
    std::unique_lock lock(junkMu);
    unlogged += std::exchange(chunkUnlogged, 0);
    junk += std::exchange(chunkJunk, 0);
    if (junk < pluginJunkPerCycle) return;
    held = true;
    junkCv.wait(lock, [&] { return junk < pluginJunkPerCycle || outputClosed; });
    held = false;
}

void Plugin::newCycle() {
    size_t n;
    {
        std::lock_guard lock(junkMu);
        n = std::exchange(unlogged, 0);
        junk = 0;
        held = false;  // released, even before the reader wakes
    }
    junkCv.notify_all();
    if (n > 0) logf("Plugin {}: {} more lines of invalid output dropped", name, n);
}

bool Plugin::heldUp() {
    std::lock_guard lock(junkMu);
    return held;
}

void Plugin::closeOutput() {
    output.close();
    {
        std::lock_guard lock(junkMu);
        outputClosed = true;
    }
    junkCv.notify_all();
}

void Plugin::stop() {
    // Marked before the process is looked for: a run that records its process after
    // this look sees the mark and ends the process itself.
    setStopping(true);
    auto proc = command();
    if (!proc) {
        logf("Plugin {}: executable not started, no need to stop", name);
        return;
    }
    logf("Plugin {}: stopping executable pid={}", name, proc->pid());
    // The stop sequence counts as a run, so waitIdle waits for it too.
    {
        std::lock_guard lock(runsMu);
        ++runs;
    }
    agentTasks().start("plugin-stop", [self = shared_from_this(), proc] {
        self->stopSequence(proc);
        {
            std::lock_guard lock(self->runsMu);
            --self->runs;
        }
        self->runsCv.notify_all();
    });
}

void Plugin::stopSequence(PluginProcessPtr proc) {
    if (auto kerr = proc->kill(false)) logf("Error killing plugin {}: {}", name, kerr);
    closeOutput();
    Time start = timeNow();
    bool gone = false;
    while (!gone) {
        if (exited.receiveFor(stopPollStep))
            gone = true;
        else if (timeNow() - start >= interval)
            break;
    }
    if (!gone) {
        logf("Timeout waiting for plugin {} to exit; killing with SIGKILL", name);
        if (auto kerr = proc->kill(true)) logf("Error killing plugin {}: {}", name, kerr);
        exited.receive();
    }
    // The last run's count of unlogged lines has no cycle left to report it.
    newCycle();
}

Error Plugin::killProcess() {
    // Marked first: a run still starting its process ends it at once instead of
    // leaving it behind.
    setStopping(true);
    auto proc = command();
    if (!proc) return {};
    closeOutput();
    return proc->kill(true);
}

}  // namespace ostrevo::monitoring
