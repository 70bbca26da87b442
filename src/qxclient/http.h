// HTTP request and response values shared by the platform client and its users.
#pragma once

#include "error.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrevo::qxclient {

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
    std::string Status;  // code and reason phrase, e.g. "404 Not Found"
    Headers Header;
    std::string Body;  // the body as received (bodies are read whole by the client)
};

using ResponsePtr = std::shared_ptr<Response>;

// The outcome of one request: an error means no usable response arrived.
struct HTTPResult {
    ResponsePtr resp;
    Error err;
};

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string statusText(int code);

}  // namespace ostrevo::qxclient
