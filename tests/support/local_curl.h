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
    std::string header(const std::string& name) const {
        std::regex re("\r\n" + name + ": ([^\r\n]*)\r\n", std::regex::icase);
        std::smatch m;
        return std::regex_search(head, m, re) ? m[1].str() : "";
    }
};

// Runs curl with args (the secret header first when one is given) and splits its answer.
inline CurlAnswer runCurl(const std::vector<std::string>& args, const std::string& secret = "") {
    std::vector<std::string> argv = {curlProgram(), "-s", "-S", "-i", "--max-time", "60"};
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
