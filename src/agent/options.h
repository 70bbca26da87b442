// Command-line options and their environment fallbacks.
#pragma once

#include "base/error.h"

#include <optional>
#include <ostream>
#include <string>

namespace ostrevo {

struct Options {
    bool version = false;
    bool selfcheck = false;
    std::string pidfile;
    std::string logfile;
    bool debug = false;
    bool norr = false;
    std::string record;
    std::string rootfs;
    std::string listen = "127.0.0.1:0";
    std::string client_id;
    std::string client_secret;
    std::string api_hostname;
    std::string account;
    std::string http_proxy;
    std::string no_proxy;
    std::string boot;  // defaults to bootFile
};

// The options of this process, written once during start-up.
extern Options opts;

// Parses the command line. On -h or a bad option the usage list goes to err and
// the exit status (2) is returned; otherwise nothing is returned.
std::optional<int> parseOptions(int argc, const char* const* argv, Options& out, std::ostream& err);

// The usage list with every option's default and help text.
std::string usageText(const std::string& program);

// Fills the six environment-backed options: a value from the command line is
// exported under its name, a missing one is read from the environment. Logs each
// value (secret and proxy password masked); a missing required one is an error.
Error applyOptionEnvironment(Options& o);

// The client secret as it may appear in the log: six characters and "...".
std::string maskSecret(const std::string& secret);

struct ListenEndpoint {
    std::string address;
    int port = 0;  // 0: any free port
};
// The local interface's address and port: the state record's, overridden by the
// listen option's "<address>:<port>" (a port of 0 or no number keeps the state's).
// No address at all means the loopback one. A listen value without exactly one
// colon is an error.
Result<ListenEndpoint> listenEndpoint(const std::string& listen, const std::string& stateAddress,
                                      int statePort);

// Writes the file that hands the local interface's port and secret to scripts,
// replacing the old one whole. A port of 0 or an empty secret (an interface that
// did not start) is refused: scripts would only fail on it.
Error writeSecretFile(const std::string& path, int port, const std::string& secret);

}  // namespace ostrevo
