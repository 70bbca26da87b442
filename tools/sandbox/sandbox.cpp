// The sandbox's platform behaviour: scripting, recording and the built-in answers of each
// service. The transport lives in net.cpp.
#include "sandbox/sandbox.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/algorithm/string/predicate.hpp>

#include "base/os.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "sandbox/net.h"

namespace ostrevo::sandbox {

namespace {

using boost::algorithm::iequals;

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool startsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
// The size test must come first: the subtraction is unsigned and would wrap for an s shorter than
// p.
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The English names come from fixed tables, so the header does not vary with the process locale.
// The offset shifts the clock in either direction: -3600 yields a date one hour ago.
std::string httpDate(std::chrono::seconds offset) {
    std::time_t t = std::time(nullptr) + static_cast<std::time_t>(offset.count());
    std::tm tm = fmt::gmtime(t);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday],
                       tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                       tm.tm_sec);
}

// Content-Type is set only along with a body, so reply(204) or reply(200) carries no such header.
Reply reply(int status, std::string body = "", std::string contentType = "text/plain") {
    Reply r;
    r.status = status;
    if (!body.empty()) r.headers.emplace_back("Content-Type", std::move(contentType));
    r.body = std::move(body);
    return r;
}

Reply jsonReply(int status, const nlohmann::json& j) {
    return reply(status, j.dump(), "application/json");
}

// The key of "a:b=1" is "a:b". Without an equals sign find gives npos and the whole tag is its own
// key.
std::string tagKey(const std::string& tag) {
    return tag.substr(0, tag.find('='));
}

// nlohmann turns a braced list of string-keyed pairs into an object and other lists into an array,
// so the nesting depth matters: links becomes an array of two objects.
nlohmann::json defaultInstance() {
    return {{"name", "sandbox-instance"},
            {"state", "booting"},
            {"links",
             {{{"rel", "self"}, {"href", "/api/clouds/1/instances/ABC"}},
              {{"rel", "cloud"}, {"href", "/api/clouds/1"}}}}};
}

// A last line without a newline counts too: its end is set to the size, and the next pos then lies
// past it and ends the loop.
int countLines(const std::string& s, std::string_view prefix) {
    int n = 0;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t e = s.find('\n', pos);
        if (e == std::string::npos) e = s.size();
        if (std::string_view(s).substr(pos, e - pos).substr(0, prefix.size()) == prefix) ++n;
        pos = e + 1;
    }
    return n;
}

// The last values of every collectd metric posted, by "metric" without the host.
struct CollectdSeen {
    // The pair holds the timestamp of the post and the values after it, in the order they were
    // sent.
    std::map<std::string, std::pair<long long, std::vector<double>>> metrics;
};

// A short account of one collectd body for a person: processor busy share and
// interface receive rate against the previous post, memory in use, free space.
std::string collectdSummary(const std::string& body, CollectdSeen& seen) {
    // The new values are collected apart from seen, since the rates below need old and new side by
    // side.
    std::map<std::string, std::pair<long long, std::vector<double>>> now;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string word, ident, interval, data;
        // A line has the form "PUTVAL host/cpu-0/cpu-idle interval=20 1700000000:12:34". Lines
        // with fewer than four words or another first word are skipped, and so is an identifier
        // without a slash.
        if (!(f >> word >> ident >> interval >> data) || word != "PUTVAL") continue;
        size_t slash = ident.find('/');
        if (slash == std::string::npos) continue;
        std::vector<double> values;
        // atoll stops at the first colon and atof at the next one, so "1700000000:12:34" gives
        // that timestamp and the values 12 and 34. A value that is no number reads as 0.
        long long ts = std::atoll(data.c_str());
        for (size_t at = data.find(':'); at != std::string::npos; at = data.find(':', at + 1))
            values.push_back(std::atof(data.c_str() + at + 1));
        now[ident.substr(slash + 1)] = {ts, values};
    }
    // Looks up the i-th value of a metric. A missing metric and a too short value list both give
    // nullopt, so callers need one test.
    auto value = [](const auto& m, const std::string& k, size_t i = 0) -> std::optional<double> {
        auto it = m.find(k);
        if (it == m.end() || it->second.second.size() <= i) return std::nullopt;
        return it->second.second[i];
    };
    std::vector<std::string> parts;
    double busy = 0, total = 0;
    for (const auto& [metric, tv] : now) {
        if (!startsWith(metric, "cpu-")) continue;
        auto before = value(seen.metrics, metric);
        if (!before || tv.second.empty()) continue;
        // The processor values are treated as running counters, so the share comes from their
        // growth since the last post. Idle going from 100 to 190 and user from 50 to 60 gives
        // total 100 and busy 10, hence "cpu 10.0 %". A metric seen for the first time has no base
        // and is left out.
        double delta = tv.second[0] - *before;
        total += delta;
        if (!endsWith(metric, "/cpu-idle")) busy += delta;
    }
    // On the first post total is still 0; the test drops the part and avoids a division by zero.
    if (total > 0) parts.push_back(fmt::format("cpu {:.1f} %", busy * 100 / total));
    // Both values must be in this post, with a sum above zero, or the memory part is left out. The
    // disk part below follows the same rule.
    auto memFree = value(now, "memory/memory-free"), memUsed = value(now, "memory/memory-used");
    if (memFree && memUsed && *memFree + *memUsed > 0)
        parts.push_back(fmt::format("mem {:.0f} %", *memUsed * 100 / (*memFree + *memUsed)));
    auto dfFree = value(now, "df-C/df_complex-free"), dfUsed = value(now, "df-C/df_complex-used");
    if (dfFree && dfUsed && *dfFree + *dfUsed > 0)
        parts.push_back(fmt::format("C: {:.0f} % free", *dfFree * 100 / (*dfFree + *dfUsed)));
    for (const auto& [metric, tv] : now) {
        if (!startsWith(metric, "interface-") || !endsWith(metric, "/if_octets")) continue;
        auto it = seen.metrics.find(metric);
        // The timestamp must have advanced, as the difference is the divisor of the rate. A
        // repeated or older post therefore gives no rate.
        if (it == seen.metrics.end() || tv.first <= it->second.first || tv.second.empty() ||
            it->second.second.empty())
            continue;
        // The first of the octet values is the received count: 30000 more bytes over 20 seconds
        // make 1500 per second, shown as 1.5 kB/s.
        double rate = (tv.second[0] - it->second.second[0]) / double(tv.first - it->second.first);
        // 10 is the length of "interface-", so "interface-eth0/if_octets" gives "eth0".
        std::string name = metric.substr(10, metric.find('/') - 10);
        parts.push_back(fmt::format("{} rx {:.1f} kB/s", name, rate / 1000));
        // One interface is enough for the short account: the first in name order that has a usable
        // rate.
        break;
    }
    // Has to follow the comparisons, which need the previous values. Merging instead of replacing
    // keeps the base of a metric that this post did not contain.
    for (auto& [k, v] : now) seen.metrics[k] = std::move(v);
    std::string out;
    // The two escaped bytes are the UTF-8 form of a middle dot, which separates the parts.
    for (const auto& p : parts) out += (out.empty() ? "" : " \xC2\xB7 ") + p;
    return out;
}
}  // namespace

// Decodes plus signs and percent escapes. An incomplete or non-hex escape is kept as it stands, so
// "100%" comes out unchanged.
std::string formDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        // -1 marks a character that is no hex digit; the caller tests both digits before it uses
        // them.
        return -1;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, the slash. Skipping two more characters keeps the
            // digits from being copied as text.
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Builds the bundle as nested objects of a class name and a data array. The fields in data have no
// names, so their order is the format: inserting or moving one changes the meaning of those after
// it.
nlohmann::json quilletBundle(const std::string& runlist, const std::string& thread,
                             const std::vector<BundleScript>& scripts, uint64_t auditId) {
    using nlohmann::json;
    auto obj = [](const char* cls, json data) {
        return json{{"json_class", std::string("Quorvex::") + cls}, {"data", std::move(data)}};
    };
    // An explicit array, so that a bundle without scripts carries [] and not null; params is made
    // an explicit object for the same reason.
    json items = json::array();
    int64_t n = 0;
    for (const auto& s : scripts) {
        json atts = json::array();
        for (const auto& a : s.attachments) {
            atts.push_back(obj("QuilletAttachment", {a.url, a.fileName, a.etag, "", ""}));
        }
        json params = json::object();
        for (const auto& [k, v] : s.parameters) params[k] = v;
        // A script with id 0 gets the next number from n, which advances for such scripts only:
        // ids 0, 7, 0 become 1, 7, 2.
        items.push_back(
            obj("QuilletInstantiation", {s.name, s.text, params, atts, s.packages,
                                         s.id ? s.id : ++n, true, nullptr, json::object(), "1"}));
    }
    // auditId must stay at index 2 of data, where builtinApi looks for a 0 to replace in run
    // bundles.
    return obj("ExecutableBundle", {items, nullptr, auditId, false, json::array(), json::array(),
                                    nullptr, obj("RunlistPolicy", {runlist, thread, 0}), nullptr});
}

// Names are compared without regard to case and the first match wins. An absent header and an
// empty one look the same to the caller.
std::string Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return "";
}

// Keeps the order and the repeated names, which form() drops. Splitting happens before decoding,
// so an escaped "%26" or "%3D" inside a value does not split it.
std::vector<std::pair<std::string, std::string>> Request::formAll() const {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    // pos may equal the size after a trailing "&"; that round finds an empty part and moves pos
    // past the end. Empty parts are skipped, so "a=1&&b" gives a with "1" and b with an empty
    // value.
    while (pos <= body.size() && !body.empty()) {
        size_t amp = body.find('&', pos);
        if (amp == std::string::npos) amp = body.size();
        std::string_view part = std::string_view(body).substr(pos, amp - pos);
        if (!part.empty()) {
            // Splits at the first equals sign, so "a=b=c" is the name a with the value "b=c".
            size_t eq = part.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(formDecode(part), "");
            } else {
                out.emplace_back(formDecode(part.substr(0, eq)), formDecode(part.substr(eq + 1)));
            }
        }
        pos = amp + 1;
    }
    return out;
}

std::map<std::string, std::string> Request::form() const {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : formAll()) out.emplace(k, v);  // the first value of a name wins
    return out;
}

// Meant for repeated names such as "tags[]". The name is compared after decoding, so "tags%5B%5D"
// in the body matches as well.
std::vector<std::string> Request::formValues(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : formAll()) {
        if (k == name) out.push_back(v);
    }
    return out;
}

// State shared by the connection threads and the callers of Sandbox. mu guards the scripts,
// records and service state; observerMu guards the observer alone. emit() is called without mu, so
// an observer may use the getters. It must not call setObserver() or wsRequest(), which would lock
// observerMu a second time on the same thread.
struct Sandbox::Impl {
    using Key = std::tuple<std::string, std::string, std::string>;  // server, method, path
    // The replies in once are used up front to back; the handler stays until it is replaced or
    // cleared.
    struct Script {
        std::deque<Reply> once;
        Handler handler;
    };

    // Mutable because the const getters and waiters lock it too.
    mutable std::mutex mu;
    // One condition for requests and websocket changes alike; each waiter tests its own predicate,
    // so notify_all is needed to reach the right one.
    mutable std::condition_variable cv;
    std::vector<Request> reqs;
    std::map<Key, Script> scripts;
    std::map<Key, int> cuts;  // answers still to cut, per (server, method, path)

    nlohmann::json inst = defaultInstance();
    // Announced as expires_in and nothing more: a token stays accepted for the life of the
    // sandbox.
    int tokenLifetime = 7200;
    // While unset, any client id and secret get a token.
    std::optional<std::pair<std::string, std::string>> creds;
    // While unset, the X-Account header is not looked at.
    std::optional<std::string> account;
    std::set<std::string> tokens;
    int tokenSeq = 0;
    std::chrono::seconds clockOffset{0};
    // Filled together with kinds, so equal indexes belong to the same report; a report without a
    // kind leaves an empty string there.
    std::vector<std::string> states;
    std::vector<std::string> kinds;
    std::map<std::string, std::vector<std::string>> tagStore;
    std::map<std::string, nlohmann::json> bundles;
    std::map<std::string, nlohmann::json> runBundles;
    nlohmann::json loginPolicy = loginPolicyObject(0, {});
    std::map<std::string, std::string> publicKeys;  // by fingerprint
    std::map<uint64_t, AuditEntryRecord> audits;
    std::chrono::milliseconds appendDelay{0};
    // Kept above every id in audits, including those the agent brings along from a bundle.
    uint64_t nextAuditId = 1;
    std::map<std::string, std::string> files;
    std::vector<std::string> tss;
    std::vector<std::string> keepaliveCalls;
    bool resurrectNext = false;
    CollectdSeen collectdSeen;

    std::mutex observerMu;
    std::function<void(const Event&)> observer;

    // The newest connection. It is kept after the connection closed, when sending through it
    // returns false; wsIsOpen tells whether it is still up.
    std::shared_ptr<detail::WsConn> ws;
    bool wsIsOpen = false;
    // Counts connections ever opened, including those dropped at once, and does not go down.
    size_t wsCount = 0;
    std::vector<std::string> wsIn;
    uint64_t wsSeq = 0;
    int wsDropNext = 0;
    // Remembered here so that it also applies to connections opened later.
    bool wsWithhold = false;

    detail::TlsMaterial tls;
    std::string dir;
    std::string caPath;
    // Declared last and so destroyed first, before the state that their handlers use.
    std::unique_ptr<detail::Listener> api, storage, tssL, metadata, keepalive;

    // Returns null for an unknown name, which the callers report as 0.
    const detail::Listener* listener(const std::string& server) const {
        if (server == "api") return api.get();
        if (server == "storage") return storage.get();
        if (server == "tss") return tssL.get();
        if (server == "metadata") return metadata.get();
        if (server == "keepalive") return keepalive.get();
        return nullptr;
    }

    // Finds the scripted answer for a request: once() replies first, the most specific key
    // first; then the handlers in the same order. Called under mu.
    std::optional<Reply> takeOnce(const Request& rq, Handler& handler) {
        // Candidates are gathered from specific to general: the exact path with the method, the
        // exact path with "*", then the prefix patterns. A handler is handed back through the
        // parameter instead of being run here, because mu is held.
        std::vector<Script*> cands;
        auto add = [&](const std::string& method, const std::string& path) {
            auto it = scripts.find({rq.server, method, path});
            if (it != scripts.end()) cands.push_back(&it->second);
        };
        add(rq.method, rq.path);
        add("*", rq.path);
        std::vector<std::pair<size_t, Script*>> prefixed;
        for (auto& [k, s] : scripts) {
            const auto& [server, method, path] = k;
            // A trailing "*" makes a path a prefix pattern, so the path "*" alone matches any
            // request to that server.
            if (server != rq.server || !endsWith(path, "*")) continue;
            if (method != rq.method && method != "*") continue;
            if (!startsWith(rq.path, std::string_view(path).substr(0, path.size() - 1))) continue;
            prefixed.emplace_back(path.size() * 2 + (method == "*" ? 0 : 1), &s);
        }
        std::sort(prefixed.begin(), prefixed.end(),
                  [](auto& a, auto& b) { return a.first > b.first; });
        for (auto& [_, s] : prefixed) cands.push_back(s);
        // Two passes, so a queued reply under a broad pattern still goes before a handler
        // registered for the exact path.
        for (Script* s : cands) {
            if (!s->once.empty()) {
                Reply r = std::move(s->once.front());
                s->once.pop_front();
                return r;
            }
        }
        for (Script* s : cands) {
            if (s->handler) {
                // A copy, so the handler can run after the lock is released even if its script is
                // replaced or cleared meanwhile.
                handler = s->handler;
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Whether this request's answer is to be cut; counts it. Called under mu.
    bool takeCut(const Request& rq) {
        // Entries are tried in map order, not by how specific they are, and the first match alone
        // is charged. Used-up entries stay in the map with a count of 0 and are passed over.
        for (auto& [k, n] : cuts) {
            const auto& [server, method, path] = k;
            if (n <= 0 || server != rq.server || (method != "*" && method != rq.method)) continue;
            bool match =
                endsWith(path, "*")
                    ? startsWith(rq.path, std::string_view(path).substr(0, path.size() - 1))
                    : rq.path == path;
            if (!match) continue;
            --n;
            return true;
        }
        return false;
    }

    // Holding observerMu during the calls keeps events from different connection threads from
    // overlapping. What the observer throws is dropped, so it cannot upset the answer or the
    // websocket callback that reported the event.
    void emit(const std::vector<Event>& events) {
        if (events.empty()) return;
        std::lock_guard lk(observerMu);
        if (!observer) return;
        for (auto& e : events) {
            try {
                observer(e);
            } catch (...) {
            }
        }
    }

    // Decides the answer to one request: a queued reply, then a scripted handler, then the
    // websocket upgrade, then the built-in services. Scripts coming first is what lets a test
    // override any built-in path, the upgrade included.
    detail::Answer dispatch(Request& rq) {
        std::vector<Event> events;
        detail::Answer answer;
        Reply& r = answer.reply;
        Handler handler;
        std::optional<Reply> scripted;
        {
            std::lock_guard lk(mu);
            // Either returns a reply or fills handler; with neither, the built-in behaviour
            // applies.
            scripted = takeOnce(rq, handler);
        }
        if (scripted) {
            r = std::move(*scripted);
        } else if (handler) {
            try {
                // Runs without mu, so a handler may take its time or call the Sandbox. The request
                // it is answering is not yet in requests().
                r = handler(rq);
            } catch (const std::exception& e) {
                // A failing handler becomes a visible 500, and the request is still recorded
                // below.
                r = reply(500, std::string("sandbox handler failed: ") + e.what());
            }
        } else if (rq.server == "api" && rq.path == "/router/connect" &&
                   iequals(rq.header("Upgrade"), "websocket")) {
            // tokens is shared, so authorized() needs the lock here just as builtin() does.
            std::lock_guard lk(mu);
            if (authorized(rq)) {
                answer.websocket = true;
            } else {
                r = reply(401, "missing or unknown access token");
            }
        } else {
            std::lock_guard lk(mu);
            r = builtin(rq, events);
        }
        // A Date set by a script is kept, whatever the case of its name; otherwise the shifted
        // clock supplies one.
        bool hasDate = std::any_of(r.headers.begin(), r.headers.end(),
                                   [](auto& h) { return iequals(h.first, "Date"); });
        {
            std::lock_guard lk(mu);
            // Upgrades are left out, so they do not use up a count meant for ordinary answers.
            if (!answer.websocket) answer.cut = takeCut(rq);
            if (!hasDate) r.headers.emplace_back("Date", httpDate(clockOffset));
            // Recorded after the answer was worked out: once waitForRequests() sees a request, the
            // changes it made to tags, states or audit entries can be read. The answer itself may
            // not have been sent yet.
            reqs.push_back(rq);
        }
        cv.notify_all();
        emit(events);
        return answer;
    }

    // The new connection replaces the previous one as the target of wsSend() and the other
    // websocket calls.
    void wsOpened(const std::shared_ptr<detail::WsConn>& c) {
        bool drop = false;
        {
            std::lock_guard lk(mu);
            ws = c;
            wsIsOpen = true;
            ++wsCount;
            if (wsDropNext > 0) {
                --wsDropNext;
                drop = true;
            }
            // Done under the same lock that publishes the connection: a concurrent
            // wsWithholdPongs() has either set the flag already or will find this connection
            // itself.
            if (wsWithhold) c->withholdPongs(true);
        }
        cv.notify_all();
        if (drop) {
            // Called after mu is released, since wsClosed() takes that lock when the connection
            // ends.
            c->drop();
            emit({{"router", "agent connected to the router; dropped at once as asked"}});
            return;
        }
        emit({{"router", "agent connected to the router"}});
    }

    // Sorts a message into acknowledgement, statistics or reply just to describe it to the
    // observer. The text is stored as received in all cases, also when it does not parse.
    void wsMessage(std::string text) {
        std::vector<Event> events;
        try {
            auto j = nlohmann::json::parse(text);
            if (j.is_object() && j.contains("ack") && j["ack"].is_string()) {
                events.push_back({"router", "acknowledged " + j["ack"].get<std::string>()});
            } else if (j.is_object() && j.contains("event") && j["event"].is_object()) {
                const auto& e = j["event"];
                // value() returns a temporary; binding it to a const reference keeps it alive for
                // the rest of the block.
                const auto& d = e.value("data", nlohmann::json::object());
                if (e.value("type", "") == "Stats") {
                    events.push_back({"router", "statistics from the agent: " + d.dump()});
                } else if (d.is_object()) {
                    // value() throws when request_uuid is there but is no string; the handler
                    // below then reports the message as undecodable.
                    events.push_back({"router", "reply to " + d.value("request_uuid", "?") + ": " +
                                                    d.value("result", nlohmann::json()).dump()});
                }
            }
        } catch (const std::exception&) {
            events.push_back({"router", "undecodable message from the agent: " + text});
        }
        {
            std::lock_guard lk(mu);
            // Moves the text away, so this has to stay after the last use of it for the events.
            wsIn.push_back(std::move(text));
        }
        cv.notify_all();
        emit(events);
    }

    // After a quick reconnect the old connection may report its end when the new one is already in
    // place. Comparing with ws keeps that late report from marking the new connection closed.
    void wsClosed(const std::shared_ptr<detail::WsConn>& c) {
        bool newest = false;
        {
            std::lock_guard lk(mu);
            newest = ws == c;
            if (newest) wsIsOpen = false;
        }
        cv.notify_all();
        if (newest) emit({{"router", "router connection closed"}});
    }

    // Built-in behaviour, under mu.
    Reply builtin(const Request& rq, std::vector<Event>& ev) {
        if (rq.server == "api") return builtinApi(rq, ev);
        if (rq.server == "tss") return builtinTss(rq, ev);
        if (rq.server == "storage") return builtinStorage(rq, ev);
        if (rq.server == "keepalive") return builtinKeepalive(rq, ev);
        // The metadata server has no built-in answers, so it gives 404 until something is scripted
        // for it.
        return reply(404, "not found");
    }

    // The scheme is matched with its exact case, and 7 is the length of "Bearer ". Reads tokens,
    // so mu must be held.
    bool authorized(const Request& rq) const {
        std::string a = rq.header("Authorization");
        return startsWith(a, "Bearer ") && tokens.count(a.substr(7)) > 0;
    }

    // The order of the checks decides the status: the token request comes before the token check,
    // which it could not pass yet, and an unknown /api/ path without a token gets 401, not 404.
    // With a token, a wrong account is refused before the path is looked at.
    Reply builtinApi(const Request& rq, std::vector<Event>& ev) {
        const std::string& p = rq.path;
        if (p == "/api/oauth2" && rq.method == "POST") return oauth(rq, ev);
        if (!startsWith(p, "/api/")) return reply(404, "not found");
        if (!authorized(rq)) return reply(401, "missing or unknown access token");
        if (account && rq.header("X-Account") != *account)
            return reply(403, "account " + rq.header("X-Account") + " not found");
        if (p == "/api/session/instance" && rq.method == "GET") return jsonReply(200, inst);
        if (rq.method != "POST") return reply(404, "not found");
        // A local copy that operator[] may extend: a missing field reads as empty, so the checks
        // below treat missing and empty alike.
        auto f = rq.form();
        if (p == "/api/corridon/booter/declare") {
            if (f["agent_id"].empty()) return reply(400, "agent_id missing");
            std::string line = "agent declared: " + f["agent_id"] + " (version " +
                               f["ostre_vo_version"] + ", protocol " + f["q_x_version"] + ")";
            // count() tells a field that was sent from one that was not; it works because nothing
            // before it reads resource_uid through operator[], which would insert it.
            if (f.count("resource_uid")) line += " resource " + f["resource_uid"];
            ev.push_back({"declare", line});
            return reply(204);
        }
        if (p == "/api/corridon/state_recorder/record") {
            if (f["agent_id"].empty() || f["state"].empty())
                return reply(400, "agent_id and state required");
            states.push_back(f["state"]);
            kinds.push_back(f["kind"]);
            ev.push_back({"state", "lifecycle state: " + f["state"] +
                                       (f["kind"].empty() ? "" : " (kind " + f["kind"] + ")")});
            return reply(200, "");
        }
        if (p == "/api/corridon/booter/get_login_policy") {
            if (f["agent_id"].empty()) return reply(400, "agent_id missing");
            ev.push_back({"login", "login policy fetched"});
            return jsonReply(200, loginPolicy);
        }
        if (p == "/api/corridon/key_server/retrieve_public_keys") {
            // Every known key among the asked fingerprints; unknown ones are left out.
            nlohmann::json keys = nlohmann::json::object();
            for (const auto& fp : rq.formValues("public_key_fingerprints[]"))
                if (auto it = publicKeys.find(fp); it != publicKeys.end()) keys[fp] = it->second;
            return jsonReply(200, keys);
        }
        const std::string booter = "/api/corridon/booter/get_";
        // 7 is the length of "_bundle". The size test demands a non-empty kind and keeps the
        // subtraction below from wrapping: "get_boot_bundle" gives "boot", while "get_bundle",
        // where both patterns share the underscore, is not taken.
        if (startsWith(p, booter) && endsWith(p, "_bundle") && p.size() > booter.size() + 7) {
            std::string kind = p.substr(booter.size(), p.size() - booter.size() - 7);
            auto it = bundles.find(kind);
            // Without a bundle set, an empty runlist, so a boot succeeds without set-up.
            ev.push_back({"bundle", kind + " bundle fetched"});
            return jsonReply(200,
                             it != bundles.end() ? it->second : quilletBundle(kind, "default", {}));
        }
        const std::string runPath = "/api/corridon/scheduler/bundle_";
        if (startsWith(p, runPath) && p.size() > runPath.size()) {
            std::string kind = p.substr(runPath.size());
            uint64_t auditId = 0;
            // A throwaway Request with the query as its body reuses the form parser. Without an
            // audit_id the id stays 0, and of several the last one counts.
            for (auto& [k, v] : Request{.body = rq.query}.formAll()) {
                if (k == "audit_id") auditId = std::strtoull(v.c_str(), nullptr, 10);
            }
            auto it = runBundles.find(kind);
            nlohmann::json b = it != runBundles.end()
                                   ? it->second
                                   : quilletBundle("run_" + kind, "default", {}, auditId);
            // A 0 at index 2 stands for "no audit entry yet" and is filled with the id from the
            // query; a bundle set with its own id keeps it. b is a copy, so the stored bundle
            // keeps its 0 for the next request.
            if (b.contains("data") && b["data"].is_array() && b["data"].size() > 2 &&
                b["data"][2] == 0) {
                b["data"][2] = auditId;
            }
            ev.push_back({"bundle", "run_" + kind + " bundle fetched"});
            return jsonReply(200, b);
        }
        const std::string sched = "/api/corridon/scheduler/schedule_";
        if (startsWith(p, sched)) {
            ev.push_back(
                {"schedule", "schedule " + p.substr(sched.size()) + " requested: " + rq.body});
            return reply(204);
        }
        if (p == "/api/audit_entries") return auditCreate(f, ev);
        if (startsWith(p, "/api/audit_entries/") && endsWith(p, "/append")) {
            // 19 is the length of "/api/audit_entries/" and 7 that of "/append", so
            // "/api/audit_entries/42/append" gives "42".
            std::string idText = p.substr(19, p.size() - 19 - 7);
            // Digits are checked first because strtoull would also take a sign, leading blanks or
            // trailing text.
            if (idText.empty() || idText.find_first_not_of("0123456789") != std::string::npos)
                return reply(404, "not found");
            return auditAppend(std::strtoull(idText.c_str(), nullptr, 10), f, ev);
        }
        if (p == "/api/tags/by_resource") return tagsByResource(rq);
        if (p == "/api/tags/multi_add" || p == "/api/tags/multi_delete")
            return tagsChange(rq, p == "/api/tags/multi_add", ev);
        return reply(404, "not found");
    }

    Reply oauth(const Request& rq, std::vector<Event>& ev) {
        auto f = rq.form();
        if (f["grant_type"] != "client_credentials") return reply(400, "unsupported grant_type");
        // Tested when a token is asked for and not afterwards, so changed credentials leave tokens
        // already issued valid.
        if (creds && (f["client_id"] != creds->first || f["client_secret"] != creds->second)) {
            ev.push_back({"auth", "authentication refused for client " + f["client_id"]});
            return jsonReply(400, {{"error", "invalid_client"}});
        }
        std::string tok = "tok-" + std::to_string(++tokenSeq);
        tokens.insert(tok);
        // The listeners serve before the constructor has stored them, so api can still be null for
        // a very early request.
        std::string host = api ? "127.0.0.1:" + std::to_string(api->port()) : "";
        // ordered_json keeps the fields in the order written here. Both URLs name the api
        // listener, which serves the websocket as well.
        nlohmann::ordered_json j = {{"mode", "sandbox"},          {"shard_id", 1},
                                    {"token_type", "bearer"},     {"api_url", "https://" + host},
                                    {"access_token", tok},        {"router_url", "wss://" + host},
                                    {"expires_in", tokenLifetime}};
        std::string line = "client " + f["client_id"] + " authenticated";
        if (!f["ostre_vo_version"].empty()) line += " (agent " + f["ostre_vo_version"] + ")";
        ev.push_back({"auth", line});
        return reply(200, j.dump(), "application/json");
    }

    // Checks the auditee before it takes an id, so a refused request does not use one up. The
    // caller holds mu.
    Reply auditCreate(std::map<std::string, std::string>& f, std::vector<Event>& ev) {
        if (f["audit_entry[auditee_href]"].empty()) return reply(422, "auditee_href missing");
        AuditEntryRecord a;
        a.id = nextAuditId++;
        a.auditeeHref = f["audit_entry[auditee_href]"];
        a.summary = f["audit_entry[summary]"];
        a.detail = f["audit_entry[detail]"];
        audits[a.id] = a;
        ev.push_back({"audit-create", a.summary, a.id});
        // The detail given at creation counts as text already held: after creating with "abc", the
        // next append must use offset 3.
        if (!a.detail.empty()) ev.push_back({"audit-append", a.detail, a.id});
        Reply r = reply(201);
        // The id is passed on in this header, not in a body.
        r.headers.emplace_back("Location", "/api/audit_entries/" + std::to_string(a.id));
        return r;
    }

    // The offset names how many detail bytes the agent believes it has appended; a mismatch
    // means lost or doubled text, which the platform refuses.
    Reply auditAppend(uint64_t id, std::map<std::string, std::string>& f, std::vector<Event>& ev) {
        auto it = audits.find(id);
        if (it == audits.end()) {
            // An entry made elsewhere on the platform (a bundle's audit id).
            AuditEntryRecord a;
            a.id = id;
            it = audits.emplace(id, a).first;
            // Keeps later entries clear of the adopted id: after an append to 50, the next created
            // entry is 51.
            if (id >= nextAuditId) nextAuditId = id + 1;
        }
        AuditEntryRecord& a = it->second;
        const std::string& off = f["offset"];
        if (off.empty() || off.find_first_not_of("0123456789") != std::string::npos) {
            ++a.rejectedAppends;
            return reply(422, "offset missing or not a number");
        }
        int64_t offset = std::strtoll(off.c_str(), nullptr, 10);
        std::string detail = f["detail"];
        size_t held = a.detail.size();
        // Held "abcdef" and an append of "defgh" at offset 3: the first 6 - 3 = 3 bytes equal the
        // held "def", so they are cut off and "gh" goes on at offset 6. If the text is fully held
        // already, nothing is left to add and the answer is still 204.
        if (offset >= 0 && static_cast<size_t>(offset) < held &&
            detail.size() >= held - size_t(offset) &&
            detail.compare(0, held - size_t(offset), a.detail, size_t(offset)) == 0) {
            // The same text again from an earlier offset: the answer to the first try was
            // lost. Only what follows the text held is new.
            ++a.replayedAppends;
            detail.erase(0, held - size_t(offset));
            offset = static_cast<int64_t>(held);
            // The code below reads the text from the form again, so the shortened one has to be
            // put back.
            f["detail"] = detail;
        }
        // Reached by gaps as well as by earlier offsets whose text differs. Returning here leaves
        // the summary and detail untouched.
        if (offset != static_cast<int64_t>(a.detail.size())) {
            ++a.rejectedAppends;
            return reply(422, fmt::format("offset {} does not match the {} bytes held", offset,
                                          a.detail.size()));
        }
        // For a repeated append this is the adjusted offset, not the one that was sent.
        a.offsets.push_back(offset);
        // An empty summary does not erase the old one, and an unchanged one raises no event.
        if (f.count("summary") && !f["summary"].empty() && f["summary"] != a.summary) {
            a.summary = f["summary"];
            ev.push_back({"audit-summary", a.summary, id});
        }
        if (!f["detail"].empty()) {
            a.detail += f["detail"];
            ev.push_back({"audit-append", f["detail"], id});
        }
        Reply r = reply(204);
        // The delay travels with the reply; sleeping here would hold mu and stall the other
        // requests.
        r.delay = appendDelay;
        return r;
    }

    Reply tagsByResource(const Request& rq) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& href : rq.formValues("resource_hrefs[]")) {
            nlohmann::json tags = nlohmann::json::array();
            // find() instead of operator[], so that asking does not create an entry. An unknown
            // resource is still listed in the answer, with an empty tag array.
            auto it = tagStore.find(href);
            if (it != tagStore.end()) {
                for (const auto& t : it->second) tags.push_back({{"name", t}});
            }
            out.push_back(
                {{"tags", tags},
                 {"links", nlohmann::json::array({{{"rel", "resource"}, {"href", href}}})}});
        }
        return jsonReply(200, out);
    }

    Reply tagsChange(const Request& rq, bool add, std::vector<Event>& ev) {
        auto hrefs = rq.formValues("resource_hrefs[]");
        auto tags = rq.formValues("tags[]");
        // Checked before the loop, so a refused request changes nothing.
        if (hrefs.empty() || tags.empty())
            return reply(422, "resource_hrefs[] and tags[] required");
        for (const auto& href : hrefs) {
            auto& held = tagStore[href];
            for (const auto& t : tags) {
                if (add) {
                    // A resource holds one value per tag key: adding "a:b=2" where "a:b=1" is held
                    // replaces it in its place instead of adding a second tag.
                    auto same = std::find_if(held.begin(), held.end(),
                                             [&](auto& h) { return tagKey(h) == tagKey(t); });
                    if (same != held.end()) {
                        *same = t;
                    } else {
                        held.push_back(t);
                    }
                } else {
                    // Removal compares the full text: "a:b=2" removes that tag, "a:b" alone does
                    // not.
                    held.erase(std::remove(held.begin(), held.end(), t), held.end());
                }
            }
            std::string list;
            for (const auto& t : tags) list += (list.empty() ? "" : ", ") + t;
            ev.push_back({"tags", std::string(add ? "tags added on " : "tags removed from ") +
                                      href + ": " + list});
            // The whole set after the change, so a viewer sees what the instance carries.
            std::string now;
            for (const auto& t : held) now += (now.empty() ? "" : ", ") + t;
            ev.push_back({"tags", "tags now on " + href + ": " + (now.empty() ? "(none)" : now)});
        }
        return reply(204);
    }

    Reply builtinTss(const Request& rq, std::vector<Event>& ev) {
        if (rq.method == "POST" && startsWith(rq.path, "/push/acct/") &&
            (endsWith(rq.path, "/collectdv5") || endsWith(rq.path, "/collectdv4"))) {
            // Accepts the tokens that the api server handed out.
            if (!authorized(rq)) return reply(401, "missing or unknown access token");
            tss.push_back(rq.body);
            // Also stores the values of this post as the base for the next one, so it must run
            // once per post and in the order of arrival.
            std::string summary = collectdSummary(rq.body, collectdSeen);
            ev.push_back({"tss", fmt::format("time-series post: {} PUTVAL lines{}{}",
                                             countLines(rq.body, "PUTVAL"),
                                             summary.empty() ? "" : ": ", summary)});
            return reply(200);
        }
        return reply(404, "not found");
    }

    Reply builtinStorage(const Request& rq, std::vector<Event>& ev) {
        // Files are served without a token, unlike the api and tss paths.
        if (rq.method != "GET" && rq.method != "HEAD") return reply(405, "method not allowed");
        auto it = files.find(rq.path);
        if (it == files.end()) {
            ev.push_back({"download", "download " + rq.path + " -> 404"});
            return reply(404, "not found");
        }
        ev.push_back(
            {"download", fmt::format("download {} ({} bytes)", rq.path, it->second.size())});
        return reply(200, it->second, "application/octet-stream");
    }

    Reply builtinKeepalive(const Request& rq, std::vector<Event>& ev) {
        // The service may sit under a base path: ".../alive/<id>" and ".../dead/<id>".
        size_t alive = rq.path.find("/alive/");
        size_t dead = rq.path.find("/dead/");
        if (rq.method == "POST" && alive != std::string::npos) {
            // 7 is the length of "/alive/", so "/base/alive/42" gives "42"; the 6 below does the
            // same for "/dead/".
            std::string id = rq.path.substr(alive + 7);
            keepaliveCalls.push_back("alive " + id);
            // Reads and clears the flag in one step, so just the next alive call is told that it
            // was resurrected.
            bool resurrected = std::exchange(resurrectNext, false);
            ev.push_back({"keepalive",
                          resurrected ? "alive from " + id + ": resurrected" : "alive from " + id});
            return jsonReply(200, {{"resurrected", resurrected}});
        }
        if (rq.method == "POST" && dead != std::string::npos) {
            std::string id = rq.path.substr(dead + 6);
            keepaliveCalls.push_back("dead " + id);
            ev.push_back({"keepalive", "death notice from " + id});
            return reply(200);
        }
        return reply(404, "not found");
    }
};

// Prepares the certificates and the CA file first, then starts the listeners, which are handed the
// TLS material.
Sandbox::Sandbox() : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.tls = detail::makeTlsMaterial();
    std::string tmpl = osSystemTempDir() + "/orv-sandbox-XXXXXX";
    if (!osCreateTempDir(tmpl)) throw std::runtime_error("sandbox: cannot create " + tmpl);
    m.dir = tmpl;
    m.caPath = m.dir + "/ca.pem";
    // Binary mode keeps Windows from changing the line ends of the PEM text.
    FILE* f = std::fopen(m.caPath.c_str(), "wb");
    if (!f) throw std::runtime_error("sandbox: cannot write " + m.caPath);
    std::fwrite(m.tls.caPem.data(), 1, m.tls.caPem.size(), f);
    std::fclose(f);
    // The callbacks capture this, so the object must stay at its address for as long as the
    // listeners run.
    auto h = [this](Request& rq) { return impl_->dispatch(rq); };
    detail::WsHooks hooks;
    hooks.onOpen = [this](const std::shared_ptr<detail::WsConn>& c) { impl_->wsOpened(c); };
    hooks.onMessage = [this](const std::shared_ptr<detail::WsConn>&, std::string text) {
        impl_->wsMessage(std::move(text));
    };
    hooks.onClose = [this](const std::shared_ptr<detail::WsConn>& c) { impl_->wsClosed(c); };
    auto api = std::make_unique<detail::Listener>("api", &m.tls, h, hooks);
    auto storage = std::make_unique<detail::Listener>("storage", &m.tls, h);
    auto tss = std::make_unique<detail::Listener>("tss", &m.tls, h);
    auto metadata = std::make_unique<detail::Listener>("metadata", nullptr, h);
    auto keepalive = std::make_unique<detail::Listener>("keepalive", nullptr, h);
    // The listeners serve at once; handlers read these under the same lock.
    std::lock_guard lk(m.mu);
    m.api = std::move(api);
    m.storage = std::move(storage);
    m.tssL = std::move(tss);
    m.metadata = std::move(metadata);
    m.keepalive = std::move(keepalive);
}

// Stops the listeners before anything else, while the state their callbacks use still exists.
Sandbox::~Sandbox() {
    for (auto* l :
         {&impl_->api, &impl_->storage, &impl_->tssL, &impl_->metadata, &impl_->keepalive}) {
        if (*l) (*l)->stop();
    }
    osRemoveFile(impl_->caPath);
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    // remove() takes an empty directory only, so the CA file has to go first.
    std::filesystem::remove(impl_->dir, ec);
}

std::string Sandbox::caFile() const {
    return impl_->caPath;
}
// Host and port without a scheme. The port is ephemeral, so the value differs from one sandbox to
// the next and has to be read after construction.
std::string Sandbox::apiHost() const {
    return "127.0.0.1:" + std::to_string(impl_->api->port());
}
std::string Sandbox::storageHost() const {
    return "127.0.0.1:" + std::to_string(impl_->storage->port());
}
std::string Sandbox::metadataUrl() const {
    return "http://127.0.0.1:" + std::to_string(impl_->metadata->port());
}
std::string Sandbox::tssHost() const {
    return "127.0.0.1:" + std::to_string(impl_->tssL->port());
}
std::string Sandbox::keepaliveUrl() const {
    return "http://127.0.0.1:" + std::to_string(impl_->keepalive->port());
}

// Repeated calls for the same key queue up and are answered in the order of the calls.
void Sandbox::once(const std::string& server, const std::string& method, const std::string& path,
                   Reply r) {
    std::lock_guard lk(impl_->mu);
    impl_->scripts[{server, method, path}].once.push_back(std::move(r));
}

// A handler that returns a copy of the reply each time. It replaces an earlier handler of the same
// key, while replies queued with once() still go first.
void Sandbox::always(const std::string& server, const std::string& method, const std::string& path,
                     Reply r) {
    handle(server, method, path, [r = std::move(r)](const Request&) { return r; });
}

void Sandbox::handle(const std::string& server, const std::string& method, const std::string& path,
                     Handler h) {
    std::lock_guard lk(impl_->mu);
    impl_->scripts[{server, method, path}].handler = std::move(h);
}

// "*" addresses all five servers, and an unknown name does nothing. mu is not needed: the listener
// pointers do not change after construction.
void Sandbox::setDown(const std::string& server, bool down) {
    std::pair<const char*, detail::Listener*> all[] = {{"api", impl_->api.get()},
                                                       {"storage", impl_->storage.get()},
                                                       {"tss", impl_->tssL.get()},
                                                       {"metadata", impl_->metadata.get()},
                                                       {"keepalive", impl_->keepalive.get()}};
    for (auto [name, l] : all) {
        if (server == "*" || server == name) l->setDown(down);
    }
}

size_t Sandbox::refusedConnections(const std::string& server) const {
    const detail::Listener* l = impl_->listener(server);
    return l ? l->refused() : 0;
}

// Adds to what is left: a call with 2 and then one with 1 cut three answers. The path may end in
// "*" as in the scripts.
void Sandbox::cutReplies(const std::string& server, const std::string& method,
                         const std::string& path, int n) {
    std::lock_guard lk(impl_->mu);
    impl_->cuts[{server, method, path}] += n;
}

void Sandbox::clear(const std::string& server, const std::string& method, const std::string& path) {
    std::lock_guard lk(impl_->mu);
    impl_->scripts.erase({server, method, path});
}

std::vector<Request> Sandbox::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->reqs;
}

std::vector<Request> Sandbox::requests(const std::string& server, const std::string& path) const {
    std::lock_guard lk(impl_->mu);
    std::vector<Request> out;
    for (const auto& r : impl_->reqs) {
        if (r.server == server && r.path == path) out.push_back(r);
    }
    return out;
}

// n is the total since the start or the last clearRecords(), not the number of new requests, so
// requests that came before the call count too. Returns false on a timeout.
bool Sandbox::waitForRequests(const std::string& server, const std::string& path, size_t n,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] {
        size_t c = 0;
        for (const auto& r : impl_->reqs) {
            if (r.server == server && r.path == path) ++c;
        }
        return c >= n;
    });
}

size_t Sandbox::connections(const std::string& server) const {
    auto* l = impl_->listener(server);
    return l ? l->connections() : 0;
}

int Sandbox::maxConcurrent(const std::string& server) const {
    auto* l = impl_->listener(server);
    return l ? l->maxConcurrent() : 0;
}

void Sandbox::setInstance(nlohmann::json instance) {
    std::lock_guard lk(impl_->mu);
    impl_->inst = std::move(instance);
}

nlohmann::json Sandbox::instance() const {
    std::lock_guard lk(impl_->mu);
    return impl_->inst;
}

// Applies to accepted appends; those refused with 422 are answered without it.
void Sandbox::setAppendDelay(std::chrono::milliseconds delay) {
    std::lock_guard lk(impl_->mu);
    impl_->appendDelay = delay;
}

// Changes what later token answers announce; tokens already handed out are not affected.
void Sandbox::setTokenLifetime(int seconds) {
    std::lock_guard lk(impl_->mu);
    impl_->tokenLifetime = seconds;
}

// From now on api requests other than the token request need an X-Account header equal to this.
void Sandbox::setAccount(std::string account) {
    std::lock_guard lk(impl_->mu);
    impl_->account = std::move(account);
}

void Sandbox::setCredentials(std::string clientId, std::string clientSecret) {
    std::lock_guard lk(impl_->mu);
    impl_->creds = std::make_pair(std::move(clientId), std::move(clientSecret));
}

// Moves the Date header of the answers, and nothing else. It works across all servers, as
// dispatch() adds that header.
void Sandbox::setClockOffset(std::chrono::seconds offset) {
    std::lock_guard lk(impl_->mu);
    impl_->clockOffset = offset;
}

std::vector<std::string> Sandbox::reportedStates() const {
    std::lock_guard lk(impl_->mu);
    return impl_->states;
}

std::vector<std::string> Sandbox::reportedKinds() const {
    std::lock_guard lk(impl_->mu);
    return impl_->kinds;
}

// Replaces the whole set as given, without the one-value-per-key rule of the add request and
// without an event.
void Sandbox::setTags(const std::string& href, std::vector<std::string> tags) {
    std::lock_guard lk(impl_->mu);
    impl_->tagStore[href] = std::move(tags);
}

std::vector<std::string> Sandbox::tags(const std::string& href) const {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->tagStore.find(href);
    return it == impl_->tagStore.end() ? std::vector<std::string>{} : it->second;
}

// kind is the part of the path between "get_" and "_bundle", such as "boot".
void Sandbox::setBundle(const std::string& kind, nlohmann::json bundle) {
    std::lock_guard lk(impl_->mu);
    impl_->bundles[kind] = std::move(bundle);
}

// kind is what follows "bundle_" in the path, without the "run_" that the events show. Leave index
// 2 of data at 0 to have the requested audit id filled in.
void Sandbox::setRunBundle(const std::string& kind, nlohmann::json bundle) {
    std::lock_guard lk(impl_->mu);
    impl_->runBundles[kind] = std::move(bundle);
}

void Sandbox::setLoginPolicy(nlohmann::json policy) {
    std::lock_guard lk(impl_->mu);
    impl_->loginPolicy = std::move(policy);
}

void Sandbox::setPublicKey(const std::string& fingerprint, std::string key) {
    std::lock_guard lk(impl_->mu);
    impl_->publicKeys[fingerprint] = std::move(key);
}

// The data fields are told apart by position alone, so their order must not change.
nlohmann::json loginUserObject(const LoginUserSpec& u) {
    return {
        {"json_class", "Quorvex::LoginUser"},
        {"data",
         {u.uuid, u.username, "", u.commonName, u.superuser, 0, u.publicKeys, "", u.fingerprints}}};
}

// The explicit array makes a policy without users carry [] and not null.
nlohmann::json loginPolicyObject(uint64_t auditId, const std::vector<LoginUserSpec>& users) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& u : users) list.push_back(loginUserObject(u));
    return {{"json_class", "Quorvex::LoginPolicy"}, {"data", {auditId, 0, false, list}}};
}

// The map is ordered by id, so entries come out in ascending id, not in order of their last
// change.
std::vector<AuditEntryRecord> Sandbox::auditEntries() const {
    std::lock_guard lk(impl_->mu);
    std::vector<AuditEntryRecord> out;
    for (const auto& [_, a] : impl_->audits) out.push_back(a);
    return out;
}

// An unknown id gives a default record rather than an error.
AuditEntryRecord Sandbox::auditEntry(uint64_t id) const {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->audits.find(id);
    return it == impl_->audits.end() ? AuditEntryRecord{} : it->second;
}

// The path is compared as it stands with that of the request, so it needs its leading slash. A
// second call with the same path replaces the file.
void Sandbox::addFile(const std::string& path, std::string bytes) {
    std::lock_guard lk(impl_->mu);
    impl_->files[path] = std::move(bytes);
}

std::vector<std::string> Sandbox::keepaliveCalls() const {
    std::lock_guard lk(impl_->mu);
    return impl_->keepaliveCalls;
}

// A flag, not a counter: two calls before the next alive request resurrect once.
void Sandbox::resurrectOnce() {
    std::lock_guard lk(impl_->mu);
    impl_->resurrectNext = true;
}

std::vector<std::string> Sandbox::tssPosts() const {
    std::lock_guard lk(impl_->mu);
    return impl_->tss;
}

// Copies the shared pointer under the lock and sends after releasing it. The copy keeps the
// connection object alive, and a slow send does not hold up the other threads. False means that
// there was no connection or it had ended.
bool Sandbox::wsSend(const std::string& text, bool binary) {
    std::shared_ptr<detail::WsConn> c;
    {
        std::lock_guard lk(impl_->mu);
        c = impl_->ws;
    }
    return c && c->send(text, binary);
}

std::string Sandbox::wsRequest(const std::string& type, const std::string& path,
                               nlohmann::json data, int64_t expiresAt,
                               std::vector<std::string> tries, std::string uuid) {
    if (uuid.empty()) {
        // The lock must end with this block, because wsSend() takes mu again and the mutex is not
        // recursive.
        std::lock_guard lk(impl_->mu);
        uuid = fmt::format("sandbox-msg-{}", ++impl_->wsSeq);
    }
    nlohmann::ordered_json m;
    m["uuid"] = uuid;
    m["from"] = "qx-router";
    m["version"] = 2;
    m["type"] = type;
    m["path"] = path;
    m["data"] = std::move(data);
    m["reply_to"] = "";
    m["expires_at"] = expiresAt;
    // An empty list is sent as null, not as [].
    m["tries"] = tries.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(tries);
    wsSend(m.dump());
    impl_->emit({{"router", fmt::format("{} {} sent ({})", type, path, uuid)}});
    // The uuid comes back whether or not a connection took the message; waitForWsReply() with it
    // shows if an answer arrived.
    return uuid;
}

std::vector<std::string> Sandbox::wsReceived() const {
    std::lock_guard lk(impl_->mu);
    return impl_->wsIn;
}

bool Sandbox::waitForWsMessages(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->wsIn.size() >= n; });
}

// Returns the whole message, or a null json on a timeout. It searches all messages held, so a
// reply that came before the call is found too.
nlohmann::json Sandbox::waitForWsReply(const std::string& uuid,
                                       std::chrono::milliseconds timeout) const {
    nlohmann::json found;
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, timeout, [&] {
        for (const auto& text : impl_->wsIn) {
            // With exceptions off, bad text gives a discarded value, which fails the is_object
            // test and is skipped.
            auto j = nlohmann::json::parse(text, nullptr, false);
            if (!j.is_object() || !j.contains("event") || !j["event"].is_object()) continue;
            const auto& d = j["event"].value("data", nlohmann::json::object());
            if (d.is_object() && d.value("request_uuid", "") == uuid) {
                found = j;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Counts all connections so far, closed ones included: to wait for the first reconnect, ask for 2.
bool Sandbox::waitForWsConnections(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->wsCount >= n; });
}

size_t Sandbox::wsConnections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->wsCount;
}

bool Sandbox::wsOpen() const {
    std::lock_guard lk(impl_->mu);
    return impl_->wsIsOpen;
}

// Closes the newest connection, outside mu because wsClosed() takes it. wsDrop() differs in ending
// the connection without a close frame.
void Sandbox::wsClose() {
    std::shared_ptr<detail::WsConn> c;
    {
        std::lock_guard lk(impl_->mu);
        c = impl_->ws;
    }
    if (c) c->close();
}

// Starts the counts of waitForRequests() and waitForWsMessages() from zero; states, tags, audit
// entries and the connection count stay. clear() alone keeps the capacity, so shrink_to_fit asks
// for the memory back.
void Sandbox::clearRecords() {
    std::lock_guard lk(impl_->mu);
    impl_->reqs.clear();
    impl_->reqs.shrink_to_fit();
    impl_->wsIn.clear();
    impl_->wsIn.shrink_to_fit();
}

void Sandbox::wsDrop() {
    std::shared_ptr<detail::WsConn> c;
    {
        std::lock_guard lk(impl_->mu);
        c = impl_->ws;
    }
    if (c) c->drop();
}

bool Sandbox::wsSendPartial(const std::string& text) {
    std::shared_ptr<detail::WsConn> c;
    {
        std::lock_guard lk(impl_->mu);
        c = impl_->ws;
    }
    return c && c->sendPartial(text);
}

// Setting the flag and picking the connection under one lock leaves no gap in which a new
// connection could miss the setting.
void Sandbox::wsWithholdPongs(bool on) {
    std::shared_ptr<detail::WsConn> c;
    {
        std::lock_guard lk(impl_->mu);
        impl_->wsWithhold = on;
        c = impl_->ws;
    }
    if (c) c->withholdPongs(on);
}

// Sets the count rather than adding to it, so 0 cancels drops still to come.
void Sandbox::wsDropOnOpen(int n) {
    std::lock_guard lk(impl_->mu);
    impl_->wsDropNext = n;
}

void Sandbox::wsRefuse(int status, const std::string& body, int times) {
    // Queued replies go before the upgrade in dispatch(), so each attempt to connect uses up one
    // refusal and the next after them is accepted again.
    for (int i = 0; i < times; ++i) once("api", "GET", "/router/connect", Reply{status, {}, body});
}

bool Sandbox::waitForWsAck(const std::string& uuid, std::chrono::milliseconds timeout) const {
    // Compared as text with the compact form {"ack":"..."}: an acknowledgement with spaces or
    // further fields does not match.
    std::string want = nlohmann::json({{"ack", uuid}}).dump();
    return waitForWsText([&](const std::string& t) { return t == want; }, timeout);
}

// pred runs with mu held, so it must not call back into the Sandbox. It sees the same texts again
// on each wake-up and should have no side effects.
bool Sandbox::waitForWsText(const std::function<bool(const std::string&)>& pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] {
        for (const auto& t : impl_->wsIn)
            if (pred(t)) return true;
        return false;
    });
}

void Sandbox::setObserver(std::function<void(const Event&)> observer) {
    // emit() holds this lock while it calls the observer, so on return the old one is no longer
    // running. An empty function turns the events off.
    std::lock_guard lk(impl_->observerMu);
    impl_->observer = std::move(observer);
}

}  // namespace ostrevo::sandbox
