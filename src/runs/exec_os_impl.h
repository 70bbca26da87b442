// The platform half of the launcher, for exec_os.cpp and its *_posix / *_windows
// pair only: it names Boost.Process and Asio types.
#pragma once

#include "runs/exec_os.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/process/v2/process.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ostrevo {

namespace bp = boost::process::v2;
namespace asio = boost::asio;

// Windows: puts a child created suspended into a job object of its own and resumes it.
processTreeRef osAdoptSuspendedChild(void* process, void* thread, unsigned long pid);

// How a start error names the search path: "$PATH" here, "%PATH%" on Windows.
extern const char* const searchPathName;

// The read end of one of a script's output streams, read by a task of its own
// with plain blocking reads. On POSIX it is a bare descriptor kept out of the
// context's reactor, so the script's many small writes wake nothing.
struct outputPipe {
    explicit outputPipe(asio::io_context& ctx) : pipe(ctx) {}
    outputPipe(const outputPipe&) = delete;
    outputPipe& operator=(const outputPipe&) = delete;
    ~outputPipe() { close(); }

    // The next chunk, up to size bytes; 0 once the stream has ended or failed.
    size_t read(char* buf, size_t size);
    void close();

    asio::readable_pipe pipe;  // the read end where the platform needs the library's
    int fd = -1;               // the read end on POSIX
};

// The error of a child's exit status; none for a clean exit.
Error exitError(bp::native_exit_code_type code);

// Starts exe with args, env and startDir, standard output into out and standard
// error into err, in a process tree of its own (filled into tree). Library
// failures are thrown.
Error startScript(asio::io_context& ctx, const bp::filesystem::path& exe,
                  const std::vector<std::string>& args, outputPipe& out, outputPipe& err,
                  const std::vector<std::string>& env, const std::string& startDir,
                  processTreeRef& tree, std::optional<bp::process>& proc);

// Starts exe with args and the agent's own environment, standard output and
// error both into out, in a process tree of its own. Library failures are thrown.
Error startCombined(asio::io_context& ctx, const bp::filesystem::path& exe,
                    const std::vector<std::string>& args, asio::readable_pipe& out,
                    processTreeRef& tree, std::optional<bp::process>& proc);

}  // namespace ostrevo
