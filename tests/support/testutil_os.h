// What the test helpers need of the operating system beyond the agent's own
// platform layer: a launcher for child processes and signals to them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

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
// The system's text for a file that is not there, as the agent reports it.
std::string missingFileText();
// The number of threads of this process.
long threadCount();
// Whether the tests run under Wine, whose system lacks some of Windows' facilities.
bool underWine();

}  // namespace ostrevo::testing
