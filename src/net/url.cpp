/*
 * Splits URLs into their parts with libcurl's URL parser and turns HTTP status codes into text.
 * parseURL loads the string into one curl handle, copies the wanted parts into a URLParts and
 * frees the handle before it returns. The status functions keep no state: statusLine builds on
 * statusText and falls back to the bare number.
 */
#include "net/url.h"

#include "base/verbs.h"
#include "net/handles_impl.h"

#include <curl/curl.h>

namespace ostrevo::net {

Result<URLParts> parseURL(const std::string& url) {
    curlGlobalInit();
    CURLU* u = curl_url();
    if (!u) return {{}, Error("out of memory")};
    URLParts parts;
    // The flag admits schemes libcurl cannot transfer itself; a string with no scheme at all still
    // fails here.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        curl_url_cleanup(u);
        return {{}, Error(curl_url_strerror(rc))};
    }
    // libcurl reports a part the URL lacks as an error code, which becomes nullopt here. The text
    // is copied out because libcurl's own buffer has to go back through curl_free.
    auto get = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* v = nullptr;
        if (curl_url_get(u, which, &v, flags) != CURLUE_OK || !v) return std::nullopt;
        std::string out = v;
        curl_free(v);
        return out;
    };
    auto part = [&](CURLUPart which) { return get(which, 0).value_or(""); };
    parts.scheme = part(CURLUPART_SCHEME);
    parts.host = part(CURLUPART_HOST);
    std::string port = part(CURLUPART_PORT);
    // libcurl gives a port only when the URL spells it out: "router" stays as it is, with port
    // 8443 it becomes "router:8443".
    if (!port.empty()) parts.host += ":" + port;
    parts.path = part(CURLUPART_PATH);
    parts.query = part(CURLUPART_QUERY);
    // Only the user information is decoded: a password written "p%40ss" comes out as "p@ss", while
    // path and query keep their escapes.
    parts.user = get(CURLUPART_USER, CURLU_URLDECODE);
    parts.password = get(CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
    curl_url_cleanup(u);
    return {parts, {}};
}

std::string statusLine(int code) {
    std::string reason = statusText(code);
    return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

std::string statusText(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Request Entity Too Large";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        // Same result as an unknown code, so statusLine(499) is just "499".
        case 499:
            return "";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

}  // namespace ostrevo::net
