// Captures the process log while in scope.
#pragma once

#include "base/log.h"
#include "base/streams.h"

#include <memory>
#include <string>

namespace ostrevo::testing {

class LogCapture {
  public:
    LogCapture() : prev_(logDestination()), sink_(std::make_shared<StringWriter>()) {
        setLogDestination(sink_);
    }
    ~LogCapture() { setLogDestination(prev_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return sink_->str(); }
    // Starts afresh: what was captured so far is dropped.
    void clear() {
        sink_ = std::make_shared<StringWriter>();
        setLogDestination(sink_);
    }
    std::shared_ptr<StringWriter> sink() const { return sink_; }
    bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }

  private:
    std::shared_ptr<Writer> prev_;
    std::shared_ptr<StringWriter> sink_;
};

}  // namespace ostrevo::testing
