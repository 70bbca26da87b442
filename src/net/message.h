// The HTTP request and response values shared by the transports and their users.
#pragma once

#include "base/error.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrevo::net {

// Header fields in arrival order; names compare without regard to case.
class Headers {
  public:
    // The first value of name, empty when absent.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every field of that name by one.
    void Set(std::string name, std::string value);
    void Add(std::string name, std::string value);
    void Del(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Response {
    int StatusCode = 0;
    std::string Status;  // code and reason phrase, e.g. "404 Not Found"; never empty
    Headers Header;
    // The body as received, up to the transfer's maxBody; empty while a body sink takes it.
    std::string Body;
};

using ResponsePtr = std::shared_ptr<Response>;

// The outcome of one request. Exactly one of the two is set: a response (with
// its status) whenever there is no error, and no response with an error.
struct HTTPResult {
    ResponsePtr resp;
    Error err;
};

// One outgoing request.
struct HTTPRequest {
    std::string Method = "GET";
    std::string URL;
    Headers Header;
    std::string Body;
};

}  // namespace ostrevo::net
