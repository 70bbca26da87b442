// Local runs: a script on the server asks, through the local interface, for a
// Quillet or recipe to run now and reads its output in the answer as it is made.
#pragma once

#include "base/error.h"
#include "base/streams.h"
#include "qxclient/proxy.h"
#include "runs/exec_bundle.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ostrevo {

struct BundleRunnerError {
    int status = 0;
    std::string message;
};

// Text written to a local run's audit entry, passed on to the HTTP answer while
// the request is served; afterwards it is dropped. Closing does nothing.
class aeForwarder : public WriteCloser {
  public:
    explicit aeForwarder(net::ResponseWriter& rw) : rw(&rw) {}
    Result<size_t> Write(std::string_view data) override;
    Error Close() override { return {}; }
    // The request has ended: nothing more reaches its answer.
    void end();

  private:
    std::mutex mu_;
    net::ResponseWriter* rw;  // null once the request ended
    bool failed_ = false;
};

// Opens the audit entry of a local run with the summary, tees it into the
// forwarder and waits (at most a minute) for its platform id; 0 when none came.
extern std::function<uint64_t(const std::string& summary, std::shared_ptr<aeForwarder> forwarder)>
    createAuditEntry;

// One local run request, carried out step by step; each step does nothing once
// err is set.
struct BundleRunner {
    std::string run_type;  // "recipe" or "quillet"
    net::LocalRequest* req = nullptr;
    std::multimap<std::string, std::string> queryValues;
    ExecutableBundlePtr bundle;
    std::optional<BundleRunnerError> err;

    void Handle(net::ResponseWriter& response);
    void SetUpAuditEntry(net::ResponseWriter& response);
    void GetExecutableBundle();
    void RunBundle();

  private:
    std::shared_ptr<aeForwarder> forwarder_;
};

// POST "/orv/run/recipe" and "/orv/run/quillet": the kind comes as parameter "kind".
void handleRunBundle(net::LocalRequest& req, net::ResponseWriter& w);
void addRunRoutes(qxclient::Router& router);

}  // namespace ostrevo
