#include "monitoring/plugin.h"

#include "base/log.h"
#include "base/powershell.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ostrevo::monitoring {

namespace {

const Error lineTooLong("line too long");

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
    std::thread([self = shared_from_this(), env = std::move(env)] {
        self->runCounted(env);
    }).detach();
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
        output.close();
        proc->kill(true);
    }
    // Fresh output per run: a line left unfinished by the previous process is gone.
    buffered = false;
    buffer.clear();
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
    std::string text;
    if (buffered) {
        text = std::move(buffer);
        text.append(data);
        buffer.clear();
        buffered = false;
    } else {
        text.assign(data);
    }
    bool endsWithNewline = !text.empty() && text.back() == '\n';

    // Lines as views into text, line ends included for the length check.
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
        if (len > maxPluginLine) return {0, lineTooLong};
        std::string_view line = rest.substr(0, len);
        rest.remove_prefix(len);
        if (nl != std::string_view::npos) {
            line.remove_suffix(1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        lines.push_back(line);
    }
    size_t complete = endsWithNewline ? lines.size() : lines.size() - (lines.empty() ? 0 : 1);
    for (size_t i = 0; i < complete; ++i) {
        std::string_view line = lines[i];
        if (line.size() >= 7 && line.substr(0, 7) == "PUTVAL ") {
            std::string queued(line);
            queued += '\n';
            // A closed queue means the plugin is being stopped: the line has nowhere to go.
            output.send(std::move(queued));
        } else {
            logf("Plugin {} returned invalid output: {}", name, line);
        }
    }
    if (!endsWithNewline && !lines.empty()) {
        buffer.assign(lines.back());
        buffered = true;
    }
    return {data.size(), {}};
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
    std::thread([self = shared_from_this(), proc] {
        self->stopSequence(proc);
        {
            std::lock_guard lock(self->runsMu);
            --self->runs;
        }
        self->runsCv.notify_all();
    }).detach();
}

void Plugin::stopSequence(PluginProcessPtr proc) {
    if (auto kerr = proc->kill(false)) logf("Error killing plugin {}: {}", name, kerr);
    // Nobody drains the queue of a stopped plugin: a Write held up by it lets go.
    output.close();
    Time start = timeNow();
    for (;;) {
        if (exited.receiveFor(stopPollStep)) return;
        if (timeNow() - start >= interval) break;
    }
    logf("Timeout waiting for plugin {} to exit; killing with SIGKILL", name);
    if (auto kerr = proc->kill(true)) logf("Error killing plugin {}: {}", name, kerr);
    exited.receive();
}

Error Plugin::killProcess() {
    // Marked first: a run still starting its process ends it at once instead of
    // leaving it behind.
    setStopping(true);
    auto proc = command();
    if (!proc) return {};
    output.close();
    return proc->kill(true);
}

}  // namespace ostrevo::monitoring
