#include "lifecycle/keepalive.h"
#include "base/os.h"
#include "base/task.h"

#include "agent/defaults.h"
#include "base/log.h"
#include "base/misc.h"
#include "lifecycle/lifecycle.h"
#include "net/transfer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <random>

namespace ostrevo {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto requestLimit = 30s;
constexpr auto cycle = 60s;
constexpr auto cycleJitter = 6s;
constexpr auto firstRetryPause = 2s;

// The default text form of an attribute value: texts as they are, objects as
// map[key:value ...].
std::string attrText(const json& v, int depth = 0) {
    if (depth > 16) return "...";
    switch (v.type()) {
        case json::value_t::string:
            return v.get<std::string>();
        case json::value_t::null:
            return "<nil>";
        case json::value_t::object: {
            std::string out = "map[";
            bool first = true;
            for (const auto& [k, e] : v.items()) {  // nlohmann keeps keys sorted
                if (!first) out += ' ';
                first = false;
                out += k + ":" + attrText(e, depth + 1);
            }
            return out + "]";
        }
        case json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ' ';
                first = false;
                out += attrText(e, depth + 1);
            }
            return out + "]";
        }
        default:
            return v.dump();
    }
}

// An empty body with an empty content type, as the keep-alive service expects.
net::HTTPResult postEmpty(const std::string& url) {
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = url;
    req.Header.Set("Content-Type", "");
    net::TransferOptions o;
    o.timeout = requestLimit;
    o.envProxy = true;
    o.maxBody = MiB;
    return net::perform(req, o);
}

Duration randomJitter() {
    static std::mutex mu;
    static std::mt19937_64 rng(std::random_device{}());
    std::uniform_int_distribution<Duration::rep> d(0, Duration(cycleJitter).count() - 1);
    std::lock_guard lock(mu);
    return Duration(d(rng));
}

}  // namespace

Error decodeKeepAliveAttr(const json& attrs, keepAliveAttr& attr) {
    if (!attrs.is_object())
        return errorf("expected a map of attributes, got {}", attrs.type_name());
    auto text = [&](const char* key, std::string& out) -> Error {
        auto it = attrs.find(key);
        if (it == attrs.end() || it->is_null()) return {};
        if (!it->is_string())
            return errorf("'{}' expected type 'string', got {}", key, it->type_name());
        out = it->get<std::string>();
        return {};
    };
    keepAliveAttr decoded;
    if (auto err = text("keep_alive_url", decoded.URL)) return err;
    if (auto err = text("keep_alive_id", decoded.ID)) return err;
    attr = std::move(decoded);
    return {};
}

Result<keepAliveResponse> parseKeepAliveResponse(std::string_view body) {
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) return {{}, Error("invalid JSON in the answer")};
    if (!doc.is_object()) return {{}, errorf("expected a JSON object, got {}", doc.type_name())};
    keepAliveResponse r;
    auto it = doc.find("resurrected");
    if (it != doc.end() && !it->is_null()) {
        if (!it->is_boolean())
            return {{}, errorf("\"resurrected\" must be a boolean, got {}", it->type_name())};
        r.Resurrected = it->get<bool>();
    }
    return {r, {}};
}

KeepAliveDaemon::KeepAliveDaemon()
    : attributes(findCloudSpecificAttr), resurrect([] { reEstablishSelf(); }) {}

KeepAliveDaemon::~KeepAliveDaemon() {
    runner_.requestStop();
    retry_.requestStop();
}

Error KeepAliveDaemon::extractKAAttr() {
    std::optional<json> attrs = attributes ? attributes() : std::nullopt;
    if (!attrs || attrs->is_null()) return NoKeepAliveInfo;
    keepAliveAttr decoded;
    if (auto err = decodeKeepAliveAttr(*attrs, decoded))
        return errorf("Decoding cloud-specific attributes failed: {}", err);
    if (!decoded.URL.empty() && !decoded.ID.empty()) {
        kaa = std::move(decoded);
        logf("Decoded cloud-specific-attributes: {}", attrText(*attrs));
        return {};
    }
    kaa = {};
    return NoKeepAliveInfo;
}

bool KeepAliveDaemon::Start() {
    if (Error err = extractKAAttr()) {
        if (err == NoKeepAliveInfo) {
            logf("Not a UCA based server: {}", err);
        } else {
            logf("Keep-alive daemon cannot start: {}", err);
        }
        return false;
    }
    auto stop = std::make_shared<StopSignal>();
    {
        std::lock_guard lock(mu_);
        stop_ = stop;
        running_ = true;
    }
    runner_ =
        Task("keepalive", [this, stop, attr = kaa](std::stop_token st) { runner(st, stop, attr); });
    return true;
}

void KeepAliveDaemon::runner(std::stop_token st, std::shared_ptr<StopSignal> stop,
                             keepAliveAttr attr) {
    std::string lastFailure;
    bool failedBefore = false;
    // Logs a failure unless it is the one logged last.
    auto failure = [&](const std::string& text, const std::string& url) {
        if (failedBefore && text == lastFailure) return;
        logf("UCA Keep-alive failed: {} url={}", text, url);
        lastFailure = text;
        failedBefore = true;
    };
    logf("Keep-alive daemon starting url:{} id:{}", attr.URL, attr.ID);
    const std::string url = attr.URL + "/alive/" + attr.ID + "?1=1";
    while (!stop->given && !st.stop_requested()) {
        Time cycleStart = timeNow();
        auto [resp, err] = postEmpty(url);
        if (err) {
            failure(err.message(), url);
        } else if (resp->StatusCode == 200) {
            auto [answer, perr] = parseKeepAliveResponse(resp->Body);
            if (perr) {
                logf("Error parsing keep-alive response: {}", perr);
            } else if (answer.Resurrected) {
                logf("UCA Keep-alive: instance got resurrected");
                if (resurrect) {
                    try {
                        agentTasks().start("resurrect", resurrect);
                    } catch (const std::exception& e) {
                        logf("Starting re-identification failed: {}", e.what());
                    }
                }
            } else {
                logf("UCA Keep-alive successful");
            }
        } else {
            failure(resp->Status, url);
        }
        Duration wait = Duration(cycle) + randomJitter() - (timeNow() - cycleStart);
        if (wait > Duration::zero()) (void)sleepFor(wait, st);
    }
    std::lock_guard lock(mu_);
    if (stop_ == stop) stop_.reset();
    running_ = false;
}

bool sendDeathNotice(const keepAliveAttr& attr) {
    const std::string url = attr.URL + "/dead/" + attr.ID;
    auto [resp, err] = postEmpty(url);
    if (err) {
        logf("UCA death notice failed: {} url={}", err, url);
        return false;
    }
    if (resp->StatusCode != 200) {
        logf("UCA death notice failed: {} url={}", resp->Status, url);
        return false;
    }
    logf("UCA death notice successful");
    return true;
}

void KeepAliveDaemon::Decommission() {
    std::shared_ptr<StopSignal> stop;
    keepAliveAttr attr;
    {
        std::lock_guard lock(mu_);
        if (!stop_) return;
        stop = std::exchange(stop_, nullptr);
        attr = kaa;
    }
    stop->given = true;
    if (sendDeathNotice(attr)) return;
    retrying_ = true;
    try {
        retry_ = Task("keepalive-retry",
                      [this, attr](std::stop_token st) { retryDeathNotice(st, attr); });
    } catch (const std::exception& e) {
        retrying_ = false;
        logf("Starting the death notice retries failed: {}", e.what());
    }
}

void KeepAliveDaemon::retryDeathNotice(std::stop_token st, keepAliveAttr attr) {
    Duration pause = firstRetryPause;
    while (!st.stop_requested() && !sendDeathNotice(attr)) {
        if (st.stop_requested()) break;
        if (!sleepFor(pause, st)) break;
        // Doubles for ever in effect; the cap only keeps the count from overflowing.
        if (pause < Duration::max() / 2) pause *= 2;
    }
    retrying_ = false;
}

bool KeepAliveDaemon::Running() {
    return running_;
}

bool KeepAliveDaemon::Retrying() {
    return retrying_;
}

// Never destroyed: its tasks may run until the process ends.
KeepAliveDaemon& keepAliveDaemon = *new KeepAliveDaemon;

}  // namespace ostrevo
