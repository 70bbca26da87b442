// curl against the agent's local interface, as a script on the server calls it
// (header-only: only the end-to-end tests use it).
#pragma once

#include "support/testutil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace ostrevo::testing {

// curl from the search path: the programs are started by their full path.
inline std::string curlProgram() {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (size_t start = 0; start <= path.size();) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
        if (!dir.empty() && ::access((dir + "/curl").c_str(), X_OK) == 0) return dir + "/curl";
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return "/usr/bin/curl";
}

struct CurlAnswer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
    std::string trailer;  // the trailer fields of a chunked answer, each with its CRLF
    std::string header(const std::string& name) const { return field(head, name); }
    std::string trailerField(const std::string& name) const { return field(trailer, name); }

  private:
    static std::string field(const std::string& fields, const std::string& name) {
        std::regex re("(^|\r\n)" + name + ": ([^\r\n]*)\r\n", std::regex::icase);
        std::smatch m;
        return std::regex_search(fields, m, re) ? m[2].str() : "";
    }
};

// A chunked body as it came (curl --raw) decoded into a.body, its trailer fields
// into a.trailer. A broken chunked body fails the test.
inline void decodeChunked(CurlAnswer& a) {
    std::string raw = std::move(a.body);
    a.body.clear();
    size_t pos = 0;
    for (;;) {
        size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) {
            ADD_FAILURE() << "chunked body cut short: " << raw;
            return;
        }
        size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (size == 0) break;
        a.body += raw.substr(pos, size);
        pos += size + 2;
    }
    // Fields, each ending in CRLF, then an empty line.
    size_t end = pos;
    if (raw.compare(pos, 2, "\r\n") != 0) {
        end = raw.find("\r\n\r\n", pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "trailer section cut short: " << raw.substr(pos);
            return;
        }
        end += 2;
    }
    a.trailer = raw.substr(pos, end - pos);
    EXPECT_EQ(raw.size(), end + 2) << "bytes after the chunked body";
}

// Runs curl with args (the secret header first when one is given) and splits its
// answer: head, body (decoded from chunks, which curl is told to leave as they are
// so that trailer fields stay apart) and trailer.
inline CurlAnswer runCurl(const std::vector<std::string>& args, const std::string& secret = "") {
    std::vector<std::string> argv = {curlProgram(), "-s", "-S", "-i", "--raw", "--max-time", "60"};
    if (!secret.empty()) {
        argv.push_back("-H");
        argv.push_back("X-ORV-Secret: " + secret);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProgram(argv, currentEnv(), std::chrono::seconds(90));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    CurlAnswer a;
    // curl -i shows interim answers too; the last head is the answer's.
    std::string out = r.out;
    for (;;) {
        size_t end = out.find("\r\n\r\n");
        if (end == std::string::npos) break;
        a.head = out.substr(0, end + 2);
        out = out.substr(end + 4);
        if (!a.head.starts_with("HTTP/1.1 1")) break;
    }
    a.body = out;
    if (a.head.size() > 12) a.status = std::stoi(a.head.substr(9, 3));
    if (std::regex_search(a.head,
                          std::regex("\r\nTransfer-Encoding: chunked\r\n", std::regex::icase)))
        decodeChunked(a);
    return a;
}

// The port and secret of a running agent, from its secret file.
struct LocalEndpoint {
    int port = 0;
    std::string secret;
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};
inline LocalEndpoint readSecretFile(const std::string& path) {
    std::string text = readFile(path);
    std::smatch m;
    LocalEndpoint e;
    if (std::regex_match(text, m,
                         std::regex("QX_ORV_PORT=([0-9]+)\nQX_ORV_SECRET=([0-9a-f]{24})\n"))) {
        e.port = std::stoi(m[1].str());
        e.secret = m[2].str();
    }
    return e;
}

}  // namespace ostrevo::testing
