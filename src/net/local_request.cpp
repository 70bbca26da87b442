#include "net/local_request.h"

#include "base/misc.h"

#include <optional>

namespace ostrevo::net {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one form or query component; nothing for a broken escape.
std::optional<std::string> unescapeComponent(std::string_view s, bool plusIsBlank) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)
                return std::nullopt;
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::multimap<std::string, std::string> parseForm(std::string_view text) {
    std::multimap<std::string, std::string> out;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view part = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (part.empty()) continue;
        size_t eq = part.find('=');
        auto k = unescapeComponent(part.substr(0, eq), true);
        auto v = unescapeComponent(eq == std::string_view::npos ? "" : part.substr(eq + 1), true);
        if (k && v) out.emplace(std::move(*k), std::move(*v));
    }
    return out;
}

}  // namespace

std::multimap<std::string, std::string> LocalRequest::Query() const {
    return parseForm(RawQuery);
}

std::string LocalRequest::FormValue(const std::string& name) const {
    std::string type = Header.Get("Content-Type");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    if ((Method == "POST" || Method == "PUT" || Method == "PATCH") &&
        equalFold(type, "application/x-www-form-urlencoded")) {
        auto form = parseForm(Body);
        if (auto it = form.find(name); it != form.end()) return it->second;
    }
    auto query = Query();
    if (auto it = query.find(name); it != query.end()) return it->second;
    return "";
}

Result<std::string> unescapePath(std::string_view escaped) {
    auto out = unescapeComponent(escaped, false);
    if (!out) return {"", Error("invalid percent-escape")};
    if (out->find('\0') != std::string::npos) return {"", Error("NUL byte in path")};
    return {std::move(*out), {}};
}

void writeText(ResponseWriter& w, int status, std::string_view body) {
    if (!body.empty() && !w.Header().Has("Content-Type"))
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
}

void writeJSON(ResponseWriter& w, int status, std::string_view body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
}

}  // namespace ostrevo::net
