// Test doubles for the audit daemon: a clock that only moves when told to (or
// with every sleep), and a platform that keeps audit entries in memory.
#pragma once

#include "base/misc.h"
#include "qxclient/client.h"
#include "support/client_stub.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrevo::audit::testing {

using namespace std::chrono_literals;

// Manual: sleep blocks until advance() passes its deadline.
// Automatic: every sleep moves the clock on by its duration and returns.
class FakeClock {
  public:
    explicit FakeClock(bool automatic = false) : automatic_(automatic) {}

    Time now() {
        std::lock_guard lock(mu_);
        return t_;
    }

    void sleep(Duration d) {
        std::unique_lock lock(mu_);
        slept_.push_back(d);
        if (automatic_ || released_) {
            t_ += d;
            lock.unlock();
            std::this_thread::sleep_for(20us);
            return;
        }
        Time until = t_ + d;
        ++sleepers_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_ || t_ >= until; });
        --sleepers_;
    }

    void advance(Duration d) {
        std::lock_guard lock(mu_);
        t_ += d;
        cv_.notify_all();
    }

    // Lets every sleep return at once (before a daemon is ended).
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

    int sleepers() {
        std::lock_guard lock(mu_);
        return sleepers_;
    }

    std::vector<Duration> slept() {
        std::lock_guard lock(mu_);
        return slept_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    Time t_ = Time(std::chrono::hours(24 * 365 * 50));
    bool automatic_;
    bool released_ = false;
    int sleepers_ = 0;
    std::vector<Duration> slept_;
};

std::string urlDecode(std::string_view s);
std::map<std::string, std::string> parseForm(std::string_view body);

struct Req {
    std::string path;
    std::string contentType;
    std::string body;
    std::map<std::string, std::string> form;
};

// A platform keeping audit entries: create answers 201 with a Location, append
// checks that the offset is the length of the text so far.
class FakePlatform : public ostrevo::testing::ClientStub {
  public:
    // Returns a status to answer instead of the normal behaviour (0: normal).
    std::function<int(const Req&)> override;
    // The Location of a created entry.
    std::function<std::string(uint64_t)> location = [](uint64_t id) {
        return "https://127.0.0.1/api/audit_entries/" + std::to_string(id);
    };
    // Real time each request takes.
    std::chrono::microseconds latency{0};

    net::HTTPResult PostNolog(const std::string& path, const std::string& contentType,
                              const std::string& body) override;

    std::vector<Req> requests();
    std::vector<Req> creates();
    // Appends to one entry, or to all (id 0).
    std::vector<Req> appends(uint64_t id = 0);
    std::string text(uint64_t id);
    std::string summary(uint64_t id);
    int offsetErrors();

    net::HTTPResult Post(const std::string& p, const std::string& ct,
                         const std::string& b) override {
        return PostNolog(p, ct, b);
    }

  private:
    std::mutex mu_;
    std::vector<Req> reqs_;
    std::map<uint64_t, std::string> text_;
    std::map<uint64_t, std::string> summary_;
    uint64_t nextId_ = 100;
    int offsetErrors_ = 0;
};

// Polls pred in real time, for at most timeout. Generous: the bound only matters
// when a test fails, and under Wine on a loaded machine a thread has started
// more than 5 s late.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s);

size_t countOf(const std::string& haystack, const std::string& needle);

}  // namespace ostrevo::audit::testing
