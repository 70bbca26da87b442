// A platform client whose answers a test scripts; it records every Post.
#pragma once

#include "qxclient/client.h"

#include <nlohmann/json.hpp>
#include "qxclient/instance.h"
#include "support/client_stub.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ostrevo::testing {

// Answers platform calls from what a test has set up. PostNolog and PostTSS go through Post, which
// logs the call, then tries the path's handler, then its scripted answers, and otherwise gives
// 404. Self returns what setSelf stored, and Get gives 404 for every path. One mutex guards the
// log, the tables and the counters, so a test can script and inspect while another thread is
// calling.
struct PostCall {
    std::string path, contentType, body;
};

// An instance view with fixed values.
class FixedInstance : public qxclient::Instance {
  public:
    FixedInstance(std::string href, int cloud, nlohmann::json attrs = nlohmann::json::object())
        : href_(std::move(href)), cloud_(cloud), attrs_(std::move(attrs)) {}
    int CloudID() const override { return cloud_; }
    nlohmann::json CloudSpecificAttributes() const override { return attrs_; }
    std::string Href() const override { return href_; }
    std::map<std::string, std::string> Links() const override { return {}; }
    std::string MonitoringID() const override { return ""; }
    std::string MonitoringServer() const override { return ""; }
    std::string State() const override { return "booting"; }

  private:
    std::string href_;
    int cloud_;
    nlohmann::json attrs_;
};

// A response with the status text the real client would give.
inline net::HTTPResult reply(int code, std::string body = "") {
    auto r = std::make_shared<net::Response>();
    r->StatusCode = code;
    r->Status = net::statusLine(code);
    r->Body = std::move(body);
    return {r, {}};
}

class ScriptedClient : public ClientStub {
  public:
    using PostHandler = std::function<net::HTTPResult(const PostCall&)>;

    // Answers for one path, used in order; the last one repeats.
    void script(const std::string& path, std::vector<net::HTTPResult> answers) {
        std::lock_guard lock(mu_);
        // Replaces what was left of an earlier script for the path; an empty list makes it answer
        // 404 unless it has a handler.
        scripted_[path] = std::deque<net::HTTPResult>(answers.begin(), answers.end());
    }
    // A handler for one path, taking precedence over scripted answers.
    void handle(const std::string& path, PostHandler h) {
        std::lock_guard lock(mu_);
        handlers_[path] = std::move(h);
    }
    void setSelf(Result<qxclient::InstancePtr> r) {
        std::lock_guard lock(mu_);
        self_ = std::move(r);
    }
    std::vector<PostCall> posts() const {
        std::lock_guard lock(mu_);
        // A copy, so the test can walk it while further posts are logged.
        return posts_;
    }
    std::vector<PostCall> posts(const std::string& path) const {
        std::lock_guard lock(mu_);
        std::vector<PostCall> out;
        for (auto& p : posts_)
            if (p.path == path) out.push_back(p);
        return out;
    }
    int selfCalls() const {
        std::lock_guard lock(mu_);
        return selfCalls_;
    }
    int reAuthCalls() const {
        std::lock_guard lock(mu_);
        return reAuthCalls_;
    }

    net::HTTPResult Post(const std::string& path, const std::string& contentType,
                         const std::string& body) override {
        PostCall call{path, contentType, body};
        // The handler is copied under the lock but called after its release, so it may call Post,
        // script or posts() on this client without deadlocking. Posts from several threads can
        // therefore run the same handler at once.
        PostHandler h;
        {
            std::lock_guard lock(mu_);
            // Logged before the lookup, so calls that end in 404 count too, and a handler already
            // finds its own call in posts().
            posts_.push_back(call);
            if (auto it = handlers_.find(path); it != handlers_.end()) {
                h = it->second;
            } else if (auto s = scripted_.find(path); s != scripted_.end() && !s->second.empty()) {
                auto r = s->second.front();
                // The last answer is never popped: scripted with 500 then 200, the first Post gets
                // 500 and all later ones 200.
                if (s->second.size() > 1) s->second.pop_front();
                return r;
            } else {
                return reply(404);
            }
        }
        return h(call);
    }
    Result<qxclient::InstancePtr> Self() override {
        std::lock_guard lock(mu_);
        ++selfCalls_;
        return self_;
    }
    Error ReAuthenticate() override {
        std::lock_guard lock(mu_);
        ++reAuthCalls_;
        return {};
    }

    net::HTTPResult Get(const std::string&) override { return reply(404); }
    net::HTTPResult PostNolog(const std::string& p, const std::string& c,
                              const std::string& b) override {
        // Logged as a plain Post, so posts() does not tell the variants apart.
        return Post(p, c, b);
    }
    net::HTTPResult PostTSS(const std::string& p, const std::string& c,
                            const std::string& b) override {
        return Post(p, c, b);
    }

  private:
    mutable std::mutex mu_;
    std::vector<PostCall> posts_;
    std::map<std::string, std::deque<net::HTTPResult>> scripted_;
    std::map<std::string, PostHandler> handlers_;
    // Until setSelf is called, Self returns this error.
    Result<qxclient::InstancePtr> self_{nullptr, Error("no instance scripted")};
    int selfCalls_ = 0;
    int reAuthCalls_ = 0;
};

}  // namespace ostrevo::testing
