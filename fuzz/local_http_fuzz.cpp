// Arbitrary bytes sent to the local interface over loopback, as any local
// program could: the server's parsing, the path checks, the secret check and
// the "/orv/" route table (forwarding goes to a closed loopback port). "@SECRET@"
// in the input stands for the real secret, so the fuzzer gets past the check.
// Each input must be answered and the connection closed in bounded time, the
// secret never comes back, and without it nothing but the collectd routes succeeds.
#include "agent/options.h"
#include "downloads/dl_cookbooks.h"
#include "fuzz_support.h"
#include "local/tss_routes.h"
#include "qxclient/client_impl.h"
#include "qxclient/proxy.h"
#include "runs/exec_env.h"
#include "tss/tss.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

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
        out.ep = out.client->StartProxy("127.0.0.1", 0,
                                        [router](net::LocalRequest& req, net::ResponseWriter& w) {
                                            router->ServeHTTP(req, w);
                                        });
        if (out.ep.port <= 0) std::abort();
        return out;
    }();
    return a;
}

// With ORV_FUZZ_STALL_DUMP=<file>, an exchange that waits past 10 s appends the
// stacks of every thread of this process to the file (once per exchange), so a stall
// seen only under load can be read after the fact.
void dumpStacks(const std::string& request) {
    const char* file = std::getenv("ORV_FUZZ_STALL_DUMP");
    if (!file || !*file) return;
    std::string input = std::string(file) + ".input";
    if (FILE* f = std::fopen(input.c_str(), "wb")) {
        std::fwrite(request.data(), 1, request.size(), f);
        std::fclose(f);
    }
    std::string cmd = fmt::format(
        "gdb -batch -nx -p {} -ex 'thread apply all bt' >>'{}' 2>&1 </dev/null", ::getpid(), file);
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "stack dump failed\n");
}

// Sends everything, closes the sending side and reads the answer until the
// server closes; what went wrong, or nothing. libFuzzer's timeout timer sends this
// process a signal every half timeout, so every call here goes on after EINTR: a poll
// it interrupts is no sign of a slow server.
const char* exchange(int port, const std::string& request, std::string& answer) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "socket failed";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno == EINTR) {
        // The connection goes on being made; it is ready once writable.
        pollfd p{fd, POLLOUT, 0};
        while ((rc = ::poll(&p, 1, 60000)) < 0 && errno == EINTR) {
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        rc = rc > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0 ? 0
                                                                                               : -1;
    }
    if (rc != 0) {
        ::close(fd);
        return "connect failed";
    }
    for (size_t done = 0; done < request.size();) {
        ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server may close early (a refused head)
        done += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::seconds(60);
    const char* problem = "no close within 60 s";
    bool dumped = false;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (left.count() <= 0) break;
        if (!dumped && now - start > std::chrono::seconds(10)) {
            dumped = true;
            dumpStacks(request);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        int slice = static_cast<int>(std::min<long long>(left.count(), 1000));
        rc = ::poll(&p, 1, slice);
        if (rc == 0 || (rc < 0 && errno == EINTR)) continue;
        if (rc < 0) {
            problem = "poll failed";
            break;
        }
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The close, or a reset by a server that refused early.
            problem = nullptr;
            break;
        }
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return problem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Agent& a = agent();
    std::string request(reinterpret_cast<const char*>(data), size);
    const bool withSecret = request.find("@SECRET@") != std::string::npos;
    for (size_t at = 0; (at = request.find("@SECRET@", at)) != std::string::npos;)
        request.replace(at, 8, a.ep.secret), at += a.ep.secret.size();

    std::string answer;
    if (const char* problem = exchange(a.ep.port, request, answer)) fuzz::fail(problem);
    ORV_FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "));
    if (!withSecret) {
        ORV_FUZZ_CHECK(answer.find(a.ep.secret) == std::string::npos);
        if (request.find("collectd") == std::string::npos)
            ORV_FUZZ_CHECK(answer.find("HTTP/1.1 2") == std::string::npos);
    }
    return 0;
}
