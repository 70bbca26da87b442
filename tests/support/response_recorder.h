// A ResponseWriter that keeps the answer in memory, for handler tests.
#pragma once

#include "qxclient/proxy.h"

#include <mutex>
#include <string>
#include <vector>

namespace ostrevo::testing {

// Keeps a handler's answer in public fields for a test to read: the first WriteHeader, Write or
// Flush settles the status, and each Write appends to the body. The setters lock mu, but Header()
// hands out a bare reference that is used without it.
class ResponseRecorder : public net::ResponseWriter {
  public:
    net::Headers& Header() override { return header; }
    void WriteHeader(int s) override {
        std::lock_guard lock(mu);
        // Zero means not yet set: after a Write has made it 200, WriteHeader(500) changes nothing.
        if (!status) status = s;
    }
    Error Write(std::string_view d) override {
        std::lock_guard lock(mu);
        if (!status) status = 200;
        body += d;
        return {};
    }
    Error Flush() override {
        std::lock_guard lock(mu);
        if (!status) status = 200;
        flushed = true;
        return {};
    }
    bool HeadSent() override {
        std::lock_guard lock(mu);
        // Still false after a Write alone.
        return flushed;
    }
    void Abort() override {}
    void DeclareTrailer(std::string_view name) override {
        std::lock_guard lock(mu);
        trailerNames.emplace_back(name);
    }
    void SetTrailer(std::string_view name, std::string_view value) override {
        std::lock_guard lock(mu);
        trailer.Set(std::string(name), std::string(value));
    }

    std::mutex mu;
    net::Headers header;
    int status = 0;
    bool flushed = false;
    std::string body;
    std::vector<std::string> trailerNames;
    net::Headers trailer;
};

}  // namespace ostrevo::testing
