// Arbitrary bytes sent to the local interface over loopback, as any local
// program could: the server's parsing, the path checks, the secret check and
// the "/orv/" route table (forwarding goes to a closed loopback port). "@SECRET@"
// in the input stands for the real secret, so the fuzzer gets past the check.
// Each input must be answered and the connection closed in bounded time, the
// secret never comes back, and without it nothing but the collectd routes succeeds.
#include "dl_cookbooks.h"
#include "exec_env.h"
#include "fuzz_support.h"
#include "options.h"
#include "qxclient/client_impl.h"
#include "qxclient/proxy.h"
#include "tss.h"
#include "tss_routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace ostrevo;

namespace {

struct Agent {
    std::shared_ptr<qxclient::client> client;
    qxclient::ProxyEndpoint ep;
};

Agent& agent() {
    static Agent a = [] {
        fuzz::quietLog();
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "orv-http-fuzz-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        setenv("TEMP", tmpl.c_str(), 1);
        setenv("ProgramData", tmpl.c_str(), 1);
        opts.boot = tmpl + "/state.json";
        // Nothing a request names can be launched: the search path is an empty directory.
        setenv("PATH", tmpl.c_str(), 1);
        Agent out;
        // Port 1 of loopback: forwarded and collectd requests fail at once.
        out.client = std::make_shared<qxclient::client>("127.0.0.1:1", "acct", "1.0.0", nullptr,
                                                        [](Duration) {});
        out.client->SetTSSHostname("127.0.0.1:1");
        quorvex = out.client;
        // A daemon that is never started: plugins are recorded, never run.
        setMonitoringDaemon(std::make_shared<monitoring::Daemon>(
            std::chrono::seconds(60), "acct", "tss-id",
            [](const std::string&, const std::string&, const std::string&) {
                return std::pair<int, std::string>{204, ""};
            },
            std::map<std::string, std::string>{}, std::vector<monitoring::CollectorPtr>{}));
        // The routes that answer from the agent itself (the run routes fetch and run
        // a bundle from the platform, which is not here).
        auto router =
            qxclient::createOrvHTTPHandler({addDebugCookbookRoutes, addEnvRoutes, addTSSRoutes});
        out.ep = out.client->StartProxy(
            "127.0.0.1", 0, [router](qxclient::LocalRequest& req, qxclient::ResponseWriter& w) {
                router->ServeHTTP(req, w);
            });
        if (out.ep.port <= 0) std::abort();
        return out;
    }();
    return a;
}

// Sends everything, closes the sending side and reads the answer until the
// server closes; false when it does not within the bound.
bool exchange(int port, const std::string& request, std::string& answer) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    for (size_t done = 0; done < request.size();) {
        ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close early (a refused head)
        done += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool closed = false;
    while (!closed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
        } else {
            answer.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return closed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Agent& a = agent();
    std::string request(reinterpret_cast<const char*>(data), size);
    const bool withSecret = request.find("@SECRET@") != std::string::npos;
    for (size_t at = 0; (at = request.find("@SECRET@", at)) != std::string::npos;)
        request.replace(at, 8, a.ep.secret), at += a.ep.secret.size();

    std::string answer;
    ORV_FUZZ_CHECK(exchange(a.ep.port, request, answer));
    ORV_FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "));
    if (!withSecret) {
        ORV_FUZZ_CHECK(answer.find(a.ep.secret) == std::string::npos);
        if (request.find("collectd") == std::string::npos)
            ORV_FUZZ_CHECK(answer.find("HTTP/1.1 2") == std::string::npos);
    }
    return 0;
}
