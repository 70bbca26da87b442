#include "fakes.h"

#include <re2/re2.h>

namespace ostrevo::audit::testing {

std::string urlDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            // A form body writes a space as '+'; a literal plus arrives as %2B and takes the next
            // branch.
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::map<std::string, std::string> parseForm(std::string_view body) {
    std::map<std::string, std::string> form;
    size_t pos = 0;
    // An empty body gives an empty map. If a key repeats, its last value wins.
    while (pos <= body.size() && !body.empty()) {
        size_t amp = body.find('&', pos);
        std::string_view pair =
            body.substr(pos, amp == std::string_view::npos ? body.size() - pos : amp - pos);
        size_t eq = pair.find('=');
        form[urlDecode(pair.substr(0, eq))] =
            eq == std::string_view::npos ? "" : urlDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return form;
}

net::HTTPResult FakePlatform::PostNolog(const std::string& path, const std::string& contentType,
                                        const std::string& body) {
    if (latency.count() > 0) std::this_thread::sleep_for(latency);
    Req req{path, contentType, body, parseForm(body)};
    auto resp = std::make_shared<net::Response>();
    std::lock_guard lock(mu_);
    reqs_.push_back(req);
    if (override) {
        if (int status = override(req)) {
            resp->StatusCode = status;
            resp->Status = net::statusLine(status);
            return {resp, {}};
        }
    }
    static const RE2 appendRE("/api/audit_entries/(\\d+)/append");
    uint64_t id = 0;
    if (path == "/api/audit_entries") {
        id = nextId_++;
        text_[id] = req.form["audit_entry[detail]"];
        summary_[id] = req.form["audit_entry[summary]"];
        resp->StatusCode = 201;
        resp->Status = "201 Created";
        resp->Header.Set("Location", location(id));
    } else if (RE2::FullMatch(path, appendRE, &id)) {
        std::string& text = text_[id];
        if (std::stoull(req.form["offset"]) != text.size()) {
            ++offsetErrors_;
            resp->StatusCode = 422;
            resp->Status = "422 Unprocessable Entity";
            return {resp, {}};
        }
        text += req.form["detail"];
        if (req.form.count("summary")) summary_[id] = req.form["summary"];
        resp->StatusCode = 204;
        resp->Status = "204 No Content";
    } else {
        resp->StatusCode = 404;
        resp->Status = "404 Not Found";
    }
    return {resp, {}};
}

std::vector<Req> FakePlatform::requests() {
    std::lock_guard lock(mu_);
    return reqs_;
}

std::vector<Req> FakePlatform::creates() {
    std::vector<Req> out;
    for (auto& r : requests()) {
        if (r.path == "/api/audit_entries") out.push_back(r);
    }
    return out;
}

std::vector<Req> FakePlatform::appends(uint64_t id) {
    std::vector<Req> out;
    // Id 0 selects the appends of all entries.
    std::string want = id ? "/api/audit_entries/" + std::to_string(id) + "/append" : "";
    for (auto& r : requests()) {
        bool isAppend = r.path.starts_with("/api/audit_entries/") && r.path.ends_with("/append");
        if (isAppend && (want.empty() || r.path == want)) out.push_back(r);
    }
    return out;
}

std::string FakePlatform::text(uint64_t id) {
    std::lock_guard lock(mu_);
    return text_[id];
}

std::string FakePlatform::summary(uint64_t id) {
    std::lock_guard lock(mu_);
    return summary_[id];
}

int FakePlatform::offsetErrors() {
    std::lock_guard lock(mu_);
    return offsetErrors_;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

size_t countOf(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    // Matches don't overlap: "aa" occurs twice in "aaaa". The needle must not be empty, as the
    // search advances by its length.
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

}  // namespace ostrevo::audit::testing
