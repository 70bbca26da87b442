// Fakes for the watcher's tests: an engine answering from recorded replies and
// an in-memory tag collection.
#pragma once

#include "docker/daemon.h"
#include "docker/engine.h"
#include "tag/tagger.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrevo::testing {

// Replies are the engine's JSON bodies, decoded by the real decoders; an empty
// body stands for a failed request.
class FakeEngine : public docker::Engine {
  public:
    // Guards the replies, the counters and the callback. Tests may write the fields directly only
    // while no other thread uses the engine; after that they go through set(), setStats() and the
    // like.
    std::mutex mu;
    std::string info = R"({"ID":"ENG1","MemTotal":2147483648,"NCPU":4})";
    std::string images = "[]";
    std::string containers = "[]";
    std::map<std::string, std::string> inspect;                // container id -> body
    // An id with no entry here gets a refused connection from Get(), which differs from an entry
    // with an error status.
    std::map<std::string, std::pair<int, std::string>> stats;  // id -> status, body
    // The counters go up before the reply is looked at, so failed calls are counted too.
    int listContainerCalls = 0;
    int statsCalls = 0;
    int inspectCalls = 0;
    int listImageCalls = 0;
    docker::EventCallback events;

    Result<docker::EngineInfo> Info() override {
        std::lock_guard lock(mu);
        if (info.empty()) return {{}, Error("engine down")};
        return docker::decodeInfo(info);
    }
    Result<std::vector<docker::Image>> ListImages(bool) override {
        std::lock_guard lock(mu);
        ++listImageCalls;
        if (images.empty()) return {{}, Error("images unavailable")};
        return docker::decodeImages(images);
    }
    // The filter arguments are ignored: whatever the containers body lists is returned.
    Result<std::vector<docker::Container>> ListContainers(bool, bool, const std::string&) override {
        std::lock_guard lock(mu);
        ++listContainerCalls;
        if (containers.empty()) return {{}, Error("containers unavailable")};
        return docker::decodeContainers(containers);
    }
    Result<docker::ContainerDetails> InspectContainer(const std::string& id) override {
        std::lock_guard lock(mu);
        ++inspectCalls;
        auto it = inspect.find(id);
        if (it == inspect.end()) return {{}, Error("no such container: " + id)};
        return docker::decodeContainer(it->second);
    }
    Error InspectImage(const std::string&) override { return {}; }
    // Keeps only the event callback, and a second call replaces the first. The error and resume
    // callbacks are dropped, so this fake never reports a broken or reopened stream.
    Error StartMonitorEvents(docker::EventCallback cb, std::function<void(const Error&)>,
                             const std::string&, std::function<void()>) override {
        std::lock_guard lock(mu);
        events = std::move(cb);
        return {};
    }
    void StopAllMonitorEvents() override {
        std::lock_guard lock(mu);
        events = nullptr;
    }
    net::HTTPResult Get(const std::string& url) override {
        std::lock_guard lock(mu);
        ++statsCalls;
        for (const auto& [id, reply] : stats)
            if (url == "http://localhost/v1.19/containers/" + id + "/stats?stream=false") {
                // An error status such as 404 is still a response with an empty Error; only a
                // failed connection yields a null response.
                auto r = std::make_shared<net::Response>();
                r->StatusCode = reply.first;
                r->Status = net::statusLine(reply.first);
                r->Body = reply.second;
                return {r, {}};
            }
        return {nullptr, Error("connection refused")};
    }
    std::string URL() const override { return "http://localhost"; }

    // For an engine a running watcher already uses: changes under the lock.
    void set(std::string FakeEngine::*field, std::string value) {
        // The field is passed as a pointer to member, for example set(&FakeEngine::containers,
        // "[]"), so one setter covers all the string replies.
        std::lock_guard lock(mu);
        this->*field = std::move(value);
    }
    void setStats(const std::string& id, std::pair<int, std::string> reply) {
        std::lock_guard lock(mu);
        stats[id] = std::move(reply);
    }
    void setInspect(const std::string& id, std::string body) {
        std::lock_guard lock(mu);
        inspect[id] = std::move(body);
    }
    void dropInspect(const std::string& id) {
        // From here on InspectContainer fails for this id as for an unknown one.
        std::lock_guard lock(mu);
        inspect.erase(id);
    }

    // Delivers one event as the engine's stream would.
    void send(const std::string& line) {
        // The callback is copied under the lock and run outside it: a callback that asks the
        // engine something, such as InspectContainer, would otherwise deadlock on the
        // non-recursive mutex.
        docker::EventCallback cb;
        {
            std::lock_guard lock(mu);
            cb = events;
        }
        // A new reader for each call, so no partial line carries over. The newline added below
        // completes the line.
        docker::EventLineReader reader(cb);
        reader.feed(line + "\n");
    }
};

// Tags kept in memory with the platform's semantics; counts the requests.
class FakeTags : public tag::Collection {
  public:
    std::mutex mu;
    std::vector<std::string> tags;
    // Atomic, so a test can poll them without the lock while a watcher runs. Failed requests are
    // counted as well.
    std::atomic<int> replaces{0}, sets{0};
    // Makes Replace and Set fail with the tags left untouched; Get, Unset and Known go on working.
    bool fail = false;

    Result<std::vector<std::string>> Get() override {
        std::lock_guard lock(mu);
        return {tags, {}};
    }
    // Drops every tag that starts with prefix, then adds the list. With prefix "a:", the tags a:1
    // and b:1 and the list a:2, the result is b:1, a:2. An empty prefix matches every tag.
    Error Replace(const std::string& prefix, const std::vector<std::string>& list) override {
        std::lock_guard lock(mu);
        ++replaces;
        if (fail) return Error("platform unavailable");
        std::vector<std::string> keep;
        for (const auto& t : tags)
            if (t.rfind(prefix, 0) != 0) keep.push_back(t);
        tags = keep;
        for (const auto& t : list) setOne(t);
        return {};
    }
    Error Set(const std::vector<std::string>& list) override {
        std::lock_guard lock(mu);
        ++sets;
        if (fail) return Error("platform unavailable");
        for (const auto& t : list) setOne(t);
        return {};
    }
    Error Unset(const std::vector<std::string>& list) override {
        std::lock_guard lock(mu);
        // Removes exact matches only; a tag that is not held is skipped without an error.
        for (const auto& t : list) tags.erase(std::remove(tags.begin(), tags.end(), t), tags.end());
        return {};
    }
    // The fake is the platform: what it holds is known.
    std::optional<std::vector<std::string>> Known() override {
        std::lock_guard lock(mu);
        return tags;
    }
    // For a watcher already running: under the lock, after any replace in progress.
    void reset(std::vector<std::string> list) {
        std::lock_guard lock(mu);
        tags = std::move(list);
    }
    void add(const std::string& t) {
        // Appends without setOne(), so a test can plant duplicates or several values of one key.
        std::lock_guard lock(mu);
        tags.push_back(t);
    }
    std::vector<std::string> sorted() {
        std::lock_guard lock(mu);
        // Sorts a copy; the stored order stays as the requests left it.
        auto out = tags;
        std::sort(out.begin(), out.end());
        return out;
    }
    // Takes no lock itself because sorted() does; locking here as well would deadlock.
    std::vector<std::string> docker() {
        std::vector<std::string> out;
        for (const auto& t : sorted())
            if (t.rfind("qx_docker:", 0) == 0) out.push_back(t);
        return out;
    }

  private:
    // A tag with a known key supersedes the old value.
    void setOne(const std::string& t) {
        // The caller must hold mu. Setting a tag that is already present leaves one copy, moved to
        // the end.
        auto key = tag::tagKey(t);
        tags.erase(std::remove_if(tags.begin(), tags.end(),
                                  [&](const std::string& o) { return tag::tagKey(o) == key; }),
                   tags.end());
        tags.push_back(t);
    }
};

}  // namespace ostrevo::testing
