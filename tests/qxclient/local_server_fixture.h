// What the local server's tests share: shortened limits and an echoing server.
#pragma once

#include "qxclient/client_impl.h"
#include "qxclient/proxy.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrevo::qxclient {

// Limits shortened for a test and restored after it.
class ScopedLimits {
  public:
    ScopedLimits() : saved_(proxyLimits()) {}
    ~ScopedLimits() { proxyLimits() = saved_; }

  private:
    ProxyLimits saved_;
};

// A server whose handler records what reached it and echoes the body.
struct EchoServer {
    EchoServer() {
        auto [s, err] =
            startLocalServer("127.0.0.1", 0, [this](LocalRequest& req, ResponseWriter& w) {
                {
                    std::lock_guard lock(mu);
                    seen.push_back(req.Method + " " + req.Path);
                }
                w.Header().Set("X-Path", req.Path);
                writeText(w, 200, "body:" + req.Body);
            });
        EXPECT_FALSE(err) << fmt::to_string(err);
        server = s;
    }
    ~EchoServer() {
        if (server) server->Stop();
    }
    int port() const { return server->Port(); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu);
        return seen;
    }
    std::mutex mu;
    std::vector<std::string> seen;
    std::shared_ptr<LocalServer> server;
};

// Waits until n requests are in service; generous, as the bound only matters when
// a test fails and a loaded machine (or Wine) starts threads slowly.
inline bool waitInService(LocalServer& server, size_t n) {
    return testing::waitFor([&] { return server.Connections() == n; });
}

}  // namespace ostrevo::qxclient
