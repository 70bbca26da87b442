// A ResponseWriter that keeps the answer in memory, for handler tests.
#pragma once

#include "qxclient/proxy.h"

#include <mutex>
#include <string>

namespace ostrevo::testing {

class ResponseRecorder : public net::ResponseWriter {
  public:
    net::Headers& Header() override { return header; }
    void WriteHeader(int s) override {
        std::lock_guard lock(mu);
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
        return flushed;
    }
    void Abort() override {}

    std::mutex mu;
    net::Headers header;
    int status = 0;
    bool flushed = false;
    std::string body;
};

}  // namespace ostrevo::testing
