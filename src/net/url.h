// URLs and status lines: the one URL parser of the agent and the reason phrases.
#pragma once

#include "base/error.h"

#include <optional>
#include <string>

namespace ostrevo::net {

// The parts of an absolute URL the agent needs. host includes the port when given.
struct URLParts {
    std::string scheme;
    std::string host;
    std::string path;
    std::string query;  // without "?"
    // The user information, decoded; no user when the URL names none.
    std::optional<std::string> user;
    std::string password;
};
// Parses an absolute URL (any scheme); the error names what is wrong.
Result<URLParts> parseURL(const std::string& url);

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string statusText(int code);
// Code and reason phrase as Response::Status carries them ("404 Not Found", "599").
std::string statusLine(int code);

}  // namespace ostrevo::net
