// How the engine is reached on this system: its default address, the local
// transports the system has, and the named-pipe exchange.
#pragma once

#include "base/error.h"
#include "net/message.h"
#include "net/transfer.h"

#include <string>
#include <string_view>

namespace ostrevo::docker {

// The engine's own address when none is configured: its unix socket on Linux,
// its named pipe on Windows.
const std::string& defaultEngineHost();

// An error naming the scheme when this system has no such local transport
// ("unix", "npipe"); empty when it has.
Error localTransportSupported(std::string_view scheme);

// Why a connection to the engine's unix socket at path fails, in the system's
// words (empty when it connects), for errors the transport only reports as
// "couldn't connect".
std::string socketProbe(const std::string& path);

// One HTTP/1.1 exchange with the engine over the named pipe (\\.\pipe\name),
// honouring the options' time limits, body limit, head and body callbacks and
// stop as perform() does.
net::HTTPResult pipePerform(const std::string& pipe, const net::HTTPRequest& req,
                            const net::TransferOptions& opts);

}  // namespace ostrevo::docker
