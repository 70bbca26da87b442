#include "docker/engine.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/os.h"
#include "base/task.h"
#include "docker/socket.h"
#include "net/transfer.h"
#include "net/url.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace ostrevo::docker {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto requestTimeout = 60s;
// Bounds what EventLineReader gathers while it waits for a line end.
constexpr size_t eventLineLimit = 1024 * 1024;

// A missing key and a value of another type both give an empty string, so callers can't tell them
// apart; num() gives 0 in the same way.
std::string str(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t num(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return 0;
    if (it->is_number_float()) {
        // Past the range the conversion is undefined: the nearest bound instead.
        double d = it->get<double>();
        // NaN is the one value that differs from itself, and it becomes 0.
        if (!(d == d)) return 0;
        // The bound lies a little under 2^63 (about 9.223e18), so whatever passes both tests fits
        // the cast. Fractions are cut off: 2.9 becomes 2.
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<int64_t>(d);
    }
    if (it->is_number_unsigned()) {
        auto u = it->get<uint64_t>();
        // Values above INT64_MAX are held at it, where a plain cast would turn them negative.
        return u > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    return it->get<int64_t>();
}

std::vector<std::string> strings(const json& o, const char* key) {
    std::vector<std::string> out;
    auto it = o.find(key);
    // A null in place of the list counts as an empty one; elements that aren't strings are passed
    // over below.
    if (it == o.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

Result<json> parse(std::string_view body, json::value_t want) {
    // With exceptions turned off, bad input comes back as a discarded value, which has to be
    // tested before anything else is read from it.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return {{}, Error("invalid JSON in the engine's reply")};
    if (j.type() != want)
        return {{},
                Error(want == json::value_t::array ? "engine reply is not a list"
                                                   : "engine reply is not an object")};
    return {std::move(j), {}};
}

class engineClient : public Engine {
  public:
    explicit engineClient(EngineEndpoint ep) : ep_(std::move(ep)) {}
    // The stream threads call into this object, so they are ended before its members go.
    ~engineClient() override { StopAllMonitorEvents(); }

    Result<EngineInfo> Info() override {
        auto r = call("/info", json::value_t::object);
        if (r.err) return {{}, r.err};
        EngineInfo info;
        info.ID = str(r.value, "ID");
        info.MemTotal = num(r.value, "MemTotal");
        info.NCPU = num(r.value, "NCPU");
        return {info, {}};
    }

    Result<std::vector<Image>> ListImages(bool all) override {
        auto r = fetch(fmt::format("/images/json?all={}", all ? 1 : 0));
        if (r.err) return {{}, r.err};
        return decodeImages(r.value);
    }

    Result<std::vector<Container>> ListContainers(bool all, bool size,
                                                  const std::string& filters) override {
        std::string path =
            fmt::format("/containers/json?all={}&size={}", all ? 1 : 0, size ? 1 : 0);
        // The filters go into the URL as given, so the caller has to pass them already encoded.
        if (!filters.empty()) path += "&filters=" + filters;
        auto r = fetch(path);
        if (r.err) return {{}, r.err};
        return decodeContainers(r.value);
    }

    Result<ContainerDetails> InspectContainer(const std::string& id) override {
        auto r = fetch("/containers/" + id + "/json");
        if (r.err) return {{}, r.err};
        return decodeContainer(r.value);
    }

    // Answers just whether the engine knows the image; the decoded reply is thrown away.
    Error InspectImage(const std::string& id) override {
        auto r = call("/images/" + id + "/json", json::value_t::object);
        return r.err;
    }

    Error StartMonitorEvents(EventCallback cb, std::function<void(const Error&)> errors,
                             const std::string& filters, std::function<void()> resumed) override {
        std::lock_guard lock(streamsMu_);
        std::string path = "/events";
        if (!filters.empty()) path += "?filters=" + filters;
        streams_.emplace_back(
            "docker-events",
            [this, cb = std::move(cb), errors = std::move(errors), resumed = std::move(resumed),
             path](std::stop_token st) { streamLoop(path, cb, errors, resumed, st); });
        return {};
    }

    void StopAllMonitorEvents() override {
        std::vector<Task> ending;
        {
            std::lock_guard lock(streamsMu_);
            ending.swap(streams_);
        }
        for (auto& t : ending) t.requestStop();
        // A stream stopping the streams from its own callback is joined once it has ended.
        for (auto& t : ending) t.join();
    }

    net::HTTPResult Get(const std::string& url) override {
        net::HTTPRequest req;
        req.URL = url;
        auto res = perform(req, options());
        if (!res.err) {
            if (auto err = overLimit(res, url)) return {nullptr, err};
        }
        return res;
    }

    std::string URL() const override { return ep_.baseURL; }

  private:
    net::TransferOptions options() const {
        net::TransferOptions o;
        o.timeout = requestTimeout;
        o.connectTimeout = 10s;
        // One byte more than is kept tells a reply at the limit from one over it.
        o.maxBody = engineReplyLimit + 1;
        o.unixSocket = ep_.socketPath;
        o.shared = false;
        return o;
    }

    // The engine's transport: the named pipe has its own, the rest go through libcurl.
    net::HTTPResult perform(const net::HTTPRequest& req, const net::TransferOptions& o) const {
        if (!ep_.pipeName.empty()) return pipePerform(ep_.pipeName, req, o);
        return net::perform(req, o);
    }

    std::string versioned(const std::string& path) const {
        return fmt::format("{}/{}{}", ep_.baseURL, apiVersion, path);
    }

    // For a unix socket the probe may know a clearer reason than the HTTP layer does; when it
    // finds none, the original error stands.
    Error transportError(const Error& err) const {
        if (ep_.socketPath.empty()) return err;
        std::string why = socketProbe(ep_.socketPath);
        if (why.empty()) return err;
        return errorf("dial unix {}: connect: {}", ep_.socketPath, why);
    }

    // An over-limit reply is dropped at once, its memory handed back: a flood of
    // them must not leave the process holding megabytes per reply.
    static Error overLimit(net::HTTPResult& res, const std::string& what) {
        if (res.resp->Body.size() <= engineReplyLimit) return {};
        std::string().swap(res.resp->Body);
        res.resp.reset();
        osReleaseFreeMemory();
        return errorf("engine reply to {} too large: over {} bytes", what, engineReplyLimit);
    }

    // The reply body of a GET answered with 200; anything else is an error.
    Result<std::string> fetch(const std::string& path) {
        net::HTTPRequest req;
        req.URL = versioned(path);
        auto res = perform(req, options());
        if (res.err) return {{}, transportError(res.err)};
        if (auto err = overLimit(res, path)) return {{}, err};
        if (res.resp->StatusCode != 200) {
            std::string msg;
            json j = json::parse(res.resp->Body, nullptr, false);
            if (j.is_object()) msg = str(j, "message");
            if (msg.empty()) msg = res.resp->Body.substr(0, 200);
            return {{}, errorf("engine answered {} for {}: {}", res.resp->Status, path, msg)};
        }
        return {std::move(res.resp->Body), {}};
    }

    Result<json> call(const std::string& path, json::value_t want) {
        auto r = fetch(path);
        if (r.err) return {{}, r.err};
        return parse(r.value, want);
    }

    void streamLoop(const std::string& path, const EventCallback& cb,
                    const std::function<void(const Error&)>& errors,
                    const std::function<void()>& resumed, const std::stop_token& st) {
        auto pause = 1s;
        bool first = true;
        while (!st.stop_requested()) {
            EventLineReader reader(cb);
            bool opened = false;
            net::HTTPRequest req;
            req.URL = versioned(path);
            net::TransferOptions o;
            o.connectTimeout = 10s;
            o.unixSocket = ep_.socketPath;
            o.shared = false;
            o.stop = st;
            o.onHead = [&](const net::Response& head) {
                if (head.StatusCode != 200) return false;
                opened = true;
                if (!first && resumed) resumed();
                first = false;
                pause = 1s;
                return true;
            };
            o.bodySink = [&](std::string_view chunk) {
                reader.feed(chunk);
                return true;
            };
            auto res = perform(req, o);
            if (st.stop_requested()) break;
            Error why =
                res.err ? transportError(res.err) : Error("event stream closed by the engine");
            if (!opened && !res.err)
                why = errorf("engine answered {} for /events", res.resp->Status);
            if (errors) errors(why);
            sleepFor(pause, st);
            pause = std::min<std::chrono::seconds>(pause * 2, 60s);
        }
    }

    const EngineEndpoint ep_;
    std::mutex streamsMu_;
    std::vector<Task> streams_;
};

}  // namespace

Result<EngineEndpoint> parseEngineHost(const std::string& host) {
    // The local transports: the rest of the address names a path.
    for (std::string_view scheme : {"unix", "npipe"}) {
        std::string prefix = std::string(scheme) + "://";
        if (host.compare(0, prefix.size(), prefix) != 0) continue;
        if (auto err = localTransportSupported(scheme)) return {{}, err};
        std::string path = host.substr(prefix.size());
        if (path.empty() || path[0] != '/')
            return {
                {},
                errorf("{} path missing in {}", scheme == "unix" ? "unix socket" : "pipe", host)};
        for (unsigned char c : path)
            if (c < 0x21 || c == 0x7f) return {{}, errorf("invalid character in {}", host)};
        if (scheme == "unix") return {{"http://localhost", path, ""}, {}};
        std::replace(path.begin(), path.end(), '/', '\\');
        return {{"http://localhost", "", path}, {}};
    }
    auto u = net::parseURL(host);
    if (u.err) return {{}, u.err};
    if (u.value.scheme == "tcp" || u.value.scheme == "http") {
        if (u.value.host.empty()) return {{}, errorf("host missing in {}", host)};
        return {{"http://" + u.value.host, "", ""}, {}};
    }
    return {{}, errorf("protocol not supported for the engine: {}", u.value.scheme)};
}

Result<EngineInfo> decodeInfo(std::string_view body) {
    auto r = parse(body, json::value_t::object);
    if (r.err) return {{}, r.err};
    return {{str(r.value, "ID"), num(r.value, "MemTotal"), num(r.value, "NCPU")}, {}};
}

Result<std::vector<Image>> decodeImages(std::string_view body) {
    auto r = parse(body, json::value_t::array);
    if (r.err) return {{}, r.err};
    std::vector<Image> out;
    out.reserve(r.value.size());
    // An element that isn't an object is left out and the rest of the list is kept;
    // decodeContainers does the same.
    for (const auto& o : r.value)
        if (o.is_object()) out.push_back({str(o, "Id"), strings(o, "RepoTags")});
    return {std::move(out), {}};
}

Result<std::vector<Container>> decodeContainers(std::string_view body) {
    auto r = parse(body, json::value_t::array);
    if (r.err) return {{}, r.err};
    std::vector<Container> out;
    out.reserve(r.value.size());
    for (const auto& o : r.value)
        if (o.is_object()) out.push_back({str(o, "Id"), strings(o, "Names")});
    return {std::move(out), {}};
}

Result<ContainerDetails> decodeContainer(std::string_view body) {
    auto r = parse(body, json::value_t::object);
    if (r.err) return {{}, r.err};
    const json& o = r.value;
    ContainerDetails d;
    d.ID = str(o, "Id");
    d.Name = str(o, "Name");
    d.Image = str(o, "Image");
    // Without a HostConfig the limits keep their defaults and the container is still returned.
    if (auto hc = o.find("HostConfig"); hc != o.end() && hc->is_object()) {
        d.Memory = num(*hc, "Memory");
        d.MemoryReservation = num(*hc, "MemoryReservation");
        d.CpuQuota = num(*hc, "CpuQuota");
    }
    return {d, {}};
}

// The top-level status and id win when present. {"Action":"start","Actor":{"ID":"ab12"}} has
// neither, so Status becomes "start" and ID "ab12".
Result<Event> decodeEvent(std::string_view line) {
    auto r = parse(line, json::value_t::object);
    if (r.err) return {{}, r.err};
    const json& o = r.value;
    Event e;
    e.Status = str(o, "status");
    e.ID = str(o, "id");
    auto actor = o.find("Actor");
    if (actor != o.end() && actor->is_object()) {
        if (auto a = actor->find("Attributes"); a != actor->end() && a->is_object())
            for (const auto& [k, v] : a->items())
                if (v.is_string()) e.Attributes[k] = v.get<std::string>();
        // Newer engines leave the old top-level fields out.
        if (e.ID.empty()) e.ID = str(*actor, "ID");
    }
    if (e.Status.empty()) e.Status = str(o, "Action");
    return {std::move(e), {}};
}

// Chunks may end anywhere. With "ab" and then "c\nd", the first call keeps "ab", the second
// completes the line "abc" and keeps "d" for later.
void EventLineReader::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        std::string_view part = chunk.substr(0, nl);
        chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
        if (!skipping_) {
            // Tested before appending, so pending_ never grows past the limit. Assigning a new
            // string lets go of the large buffer, and the rest of the line is skipped up to its
            // newline.
            if (pending_.size() + part.size() > eventLineLimit) {
                logf("docker: event line over {} bytes dropped", eventLineLimit);
                pending_ = std::string();
                skipping_ = true;
            } else {
                pending_.append(part);
            }
        }
        if (nl == std::string_view::npos) return;
        std::string line = std::move(pending_);
        // A moved-from string has no guaranteed content, so it is cleared before the next line is
        // gathered.
        pending_.clear();
        // This newline ends the oversized line: the flag is remembered for the test below and
        // reset, so the next line is read normally.
        bool skipped = skipping_;
        skipping_ = false;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (skipped || line.empty()) continue;
        auto ev = decodeEvent(line);
        // One unreadable line is logged and dropped; the stream goes on.
        if (ev.err) {
            logf("docker: bad event line dropped: {}: {}", ev.err,
                 std::string_view(line).substr(0, 200));
            continue;
        }
        // Runs on the thread that feeds the reader, so a slow callback holds up reading.
        if (cb_) cb_(ev.value);
    }
}

size_t engineReplyLimit = 64 * 1024 * 1024;  // listings of big engines

// A variable rather than a plain function, so another factory can be put in its place. It checks
// the host's form and makes no connection; an unreachable engine shows at the first request.
std::function<Result<EnginePtr>(const std::string& host)> newEngineClient =
    [](const std::string& host) -> Result<EnginePtr> {
    auto ep = parseEngineHost(host);
    if (ep.err) return {nullptr, ep.err};
    return {std::make_shared<engineClient>(ep.value), {}};
};

}  // namespace ostrevo::docker
