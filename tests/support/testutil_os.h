// What the test helpers need of the operating system beyond the agent's own
// platform layer: a launcher for child processes and signals to them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ostrevo::testing {

// Between the directories of a search path (PATH).
extern const char pathListSeparator;

// Starts path with args, stdio and exactly envLines ("name=value") as its
// environment, with the platform's launcher for the tests.
boost::process::v2::process launchTestProcess(boost::asio::any_io_executor exec,
                                              const std::string& path,
                                              const std::vector<std::string>& args,
                                              boost::process::v2::process_stdio stdio,
                                              const std::vector<std::string>& envLines);

// Sends sig to the process pid (on Windows, where there are no signals to
// another process, any signal ends it).
void signalProcess(int pid, int sig);
// Ends the process pid at once (SIGKILL here, TerminateProcess on Windows).
void killProcess(int pid);
// Ends the process pid and every process descended from it, each by its pid.
void killProcessTree(int pid);

// Whether this process's socket listening on port keeps the port to itself
// (Windows: SO_EXCLUSIVEADDRUSE; Linux: no SO_REUSEPORT); nothing when no
// such socket is found.
std::optional<bool> listensExclusively(int port);

// The system's text for a file that is not there, as the agent reports it.
std::string missingFileText();
// The number of threads of this process.
long threadCount();
// Whether the tests run under Wine, whose system lacks some of Windows' facilities.
bool underWine();
// The form of the system's boot identifier, as a regular expression (Linux: a
// UUID; Windows: the boot counter).
std::string bootIdPattern();
// Whether a directory opens for reading like a file (POSIX; its reads then fail),
// or the open itself fails (Windows).
bool directoriesOpenForReading();
// The threads each I/O reactor (an asio io_context) starts of its own: none
// here; on Windows its completion-port reactor waits for timers on one.
long reactorOwnThreads();
// The system's bundle of trusted certificates, as a file (under Wine, the Linux
// system's).
std::string systemCaBundleFile();
// The most memory this process has held resident so far, in KiB.
long peakResidentKiB();

// A Linux program the tests talk to (tinyproxy), started from the system's program
// directories in dir, where it finds the relative paths it is given, with no output.
// Under Wine it runs as the Unix program Wine starts, which no Windows handle
// reaches: it ends through the pid it writes to pidFile (relative to dir) and the
// system's kill. The destructor ends it (SIGTERM) and waits until it has.
class LinuxPeer {
  public:
    LinuxPeer(const std::string& program, const std::vector<std::string>& args,
              const std::string& dir, const std::string& pidFile);
    ~LinuxPeer();
    LinuxPeer(const LinuxPeer&) = delete;
    LinuxPeer& operator=(const LinuxPeer&) = delete;
    bool started() const { return started_; }

  private:
    bool started_ = false;
    int pid_ = 0;  // where the platform gives it at the start
    std::string pidPath_;
};

#ifdef _WIN32
// A file's access list as the system gives it back: "protected" (nothing inherited
// from the directory) or "inherits", then each entry as "allow SID mask" (hex), with
// " inherited" after entries the directory handed down; the error text on failure.
std::string fileAccessList(const std::string& path);
#endif

}  // namespace ostrevo::testing
