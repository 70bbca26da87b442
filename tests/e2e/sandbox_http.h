// libcurl against the sandbox, as the agent speaks to it (header-only: for the
// sandbox's own tests).
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace ostrevo::testing {

// Sends one HTTP request at a time through libcurl and returns the outcome as a value: transport
// result, status, body and raw header lines. The get and post wrappers both end in send, which
// sets every option anew and points two callbacks at a local Resp that libcurl fills during the
// transfer. The handle outlives the call, and its open connections with it. A failed transfer
// shows in code and throws nothing, so status and body mean little until code has been checked.
struct Resp {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::string> headers;
    // Names match without regard to case, and the first match wins. The line "date: Mon\r\n" gives
    // "Mon" for "Date"; a missing header and an empty one both give "".
    std::string header(const std::string& name) const {
        for (const auto& h : headers) {
            if (h.size() > name.size() && h[name.size()] == ':' &&
                std::equal(name.begin(), name.end(), h.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                auto v = h.substr(name.size() + 1);
                v.erase(0, v.find_first_not_of(' '));
                v.erase(v.find_last_not_of("\r\n ") + 1);
                return v;
            }
        }
        return "";
    }
};

// libcurl treats a return value other than the byte count as a failed write and aborts the
// transfer.
inline size_t collect(char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
}
inline size_t collectHeader(char* p, size_t s, size_t n, void* ud) {
    static_cast<std::vector<std::string>*>(ud)->emplace_back(p, s * n);
    return s * n;
}

// One easy handle, reused across calls so keep-alive can be observed.
class Http {
  public:
    explicit Http(std::string ca) : ca_(std::move(ca)), h_(curl_easy_init()) {}
    ~Http() { curl_easy_cleanup(h_); }
    Resp get(const std::string& url, const std::string& token = "") {
        return send("GET", url, "", token);
    }
    Resp post(const std::string& url, const std::string& body, const std::string& token = "") {
        return send("POST", url, body, token);
    }
    Resp send(const std::string& method, const std::string& url, const std::string& body,
              const std::string& token) {
        Resp r;
        // Drops the last call's options but keeps live connections, so the next request can reuse
        // one.
        curl_easy_reset(h_);
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        if (!ca_.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, collectHeader);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
        curl_easy_setopt(h_, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
        curl_slist* hdrs = nullptr;
        hdrs = curl_slist_append(hdrs, "X-API-VERSION: 1.5");
        if (!token.empty())
            hdrs = curl_slist_append(hdrs, ("Authorization: Bearer " + token).c_str());
        if (method == "POST") {
            hdrs = curl_slist_append(hdrs, "Content-Type: application/x-www-form-urlencoded");
            // Must precede COPYPOSTFIELDS, which copies this many bytes instead of stopping at a
            // zero byte.
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(h_, CURLOPT_COPYPOSTFIELDS, body.c_str());
        }
        // libcurl does not copy the list, so it is freed only after the transfer.
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hdrs);
        r.code = curl_easy_perform(h_);
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_slist_free_all(hdrs);
        return r;
    }

  private:
    std::string ca_;
    CURL* h_;
};

}  // namespace ostrevo::testing
