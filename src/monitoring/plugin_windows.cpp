// Plugin processes on Windows: PowerShell in a job object of its own with a
// pipe for its output; a kill ends the whole tree.
#include "monitoring/plugin.h"

#include "base/process_launch.h"
#include "base/process_launch_windows.h"

#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <mutex>
#include <optional>

namespace ostrevo::monitoring {

namespace bp = boost::process::v2;
namespace asio = boost::asio;

namespace {

class windowsPluginProcess : public PluginProcess {
  public:
    windowsPluginProcess() : out(ctx) {}
    // Whatever the plugin started and left running ends with the job's handle.
    ~windowsPluginProcess() override {
        if (job) CloseHandle(job);
    }

    int pid() const override { return int(proc->id()); }

    Error kill(bool) override {
        std::lock_guard lock(mu);
        if (reaped) return Error("os: process already finished");
        return endTree();
    }

    Error wait(const std::function<Result<size_t>(std::string_view)>& sink) override {
        Error sinkErr;
        std::vector<char> buf(64 * 1024);
        std::function<void()> readMore = [&] {
            out.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
                if (n > 0 && !sinkErr) sinkErr = sink(std::string_view(buf.data(), n)).err;
                if (!ec) readMore();
            });
        };
        readMore();
        // The run ends with the plugin, not with its pipe: children it left behind
        // would hold the pipe open and outlive it. Ended with it, they let the
        // reads end once what is in the pipe has been read.
        proc->async_wait([this](boost::system::error_code, int) {
            std::lock_guard lock(mu);
            (void)endTree();
        });
        ctx.run();
        boost::system::error_code ec;
        proc->wait(ec);
        {
            std::lock_guard lock(mu);
            reaped = true;
        }
        if (ec) return errorf("wait: {}", ec.message());
        if (auto code = proc->native_exit_code(); code != 0)
            return errorf("exit status {}", static_cast<unsigned long>(code));
        return sinkErr;
    }

    asio::io_context ctx;
    asio::readable_pipe out;
    std::optional<bp::process> proc;
    HANDLE job = nullptr;
    std::mutex mu;
    bool reaped = false;

  private:
    Error endTree() {
        if (job) {
            if (!TerminateJobObject(job, 1))
                return errorf("TerminateJobObject: error {}", GetLastError());
            return {};
        }
        boost::system::error_code ec;
        proc->terminate(ec);
        if (ec) return errorf("TerminateProcess: {}", ec.message());
        return {};
    }
};

}  // namespace

Result<PluginProcessPtr> osStartPlugin(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env) {
    try {
        auto exe = bp::environment::find_executable(program);
        if (exe.empty())
            return {nullptr, errorf("exec: \"{}\": executable file not found in %PATH%", program)};
        auto p = std::make_shared<windowsPluginProcess>();
        asio::writable_pipe writeEnd(p->ctx);
        asio::connect_pipe(p->out, writeEnd);
        {
            // Pipe handles are inheritable while a child is created.
            std::lock_guard launch(processLaunchMutex());
            // In its job before it runs: nothing it starts escapes a stop.
            p->proc.emplace(p->ctx, exe, args, bp::process_stdio{nullptr, writeEnd, nullptr},
                            bp::process_environment(env),
                            suspendedChild{DWORD(0), [&](PROCESS_INFORMATION& info) {
                                               p->job =
                                                   adoptIntoJob(info.hProcess, info.hThread, true);
                                           }});
        }
        return {p, {}};
    } catch (const std::exception& e) {
        return {nullptr, errorf("start {}: {}", program, e.what())};
    }
}

}  // namespace ostrevo::monitoring
