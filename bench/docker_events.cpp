// The event stream while a flood of events arrives: a local engine stand-in on a
// unix socket writes the lines as one streamed reply, the real engine client reads
// them and the watcher handles them (starts, dies, tags and ignored statuses)
// against recorded replies, until the tags are those of the last event of each
// container. Prints the engine calls and tag requests beside one of each per
// handled event, the CPU time of this process and its resident memory before and
// after, against the floor of the transport reading the same stream and dropping it.
#include "base/log.h"
#include "base/streams.h"
#include "docker/daemon.h"
#include "docker/engine.h"
#include "docker/fakes.h"
#include "net/transfer.h"
#include "proc_sample.h"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace {

using namespace ostrevo;
using namespace std::chrono_literals;

// Serves one streamed reply of the given lines per connection, then holds the
// connection open until the client leaves.
class StreamServer {
  public:
    StreamServer(std::string path, std::vector<std::string> lines)
        : path_(std::move(path)), lines_(std::move(lines)) {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 4) != 0) {
            std::perror("bind");
            std::exit(1);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        ::unlink(path_.c_str());
    }

  private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof(buf));
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                "chunked\r\n\r\n";
            (void)!::write(c, head.data(), head.size());
            for (const auto& l : lines_) {
                std::string chunk = fmt::format("{:x}\r\n{}\n\r\n", l.size() + 1, l);
                (void)!::write(c, chunk.data(), chunk.size());
            }
            // Hold the stream open until the client goes.
            while (::read(c, buf, sizeof(buf)) > 0) {
            }
            ::close(c);
        }
    }

    std::string path_;
    std::vector<std::string> lines_;
    int fd_ = -1;
    std::thread thread_;
};

// The real client for the event stream, recorded replies for the rest.
class Mixed : public testing::FakeEngine {
  public:
    explicit Mixed(docker::EnginePtr real) : real_(std::move(real)) {}
    Error StartMonitorEvents(docker::EventCallback cb, std::function<void(const Error&)> errors,
                             const std::string& filters, std::function<void()> resumed) override {
        return real_->StartMonitorEvents(
            [this, cb = std::move(cb)](const docker::Event& ev) {
                cb(ev);
                ++seen_;
            },
            std::move(errors), filters, std::move(resumed));
    }
    void StopAllMonitorEvents() override { real_->StopAllMonitorEvents(); }
    // Events the watcher has been given (and returned from).
    int lastSeen() const { return seen_.load(); }

  private:
    docker::EnginePtr real_;
    std::atomic<int> seen_{0};
};

}  // namespace

// Each container (the event's number modulo 50) starts and dies in turn from one
// round of 50 events to the next, and the first in a round differs by container.
bool dies(int i) {
    return (i / 50 + i) % 2 == 1;
}

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 20000;
    setLogDestination(std::make_shared<StringWriter>());
    std::string sock = "/tmp/orv-bench-docker." + std::to_string(::getpid()) + ".sock";
    std::vector<std::string> lines;
    for (int i = 0; i < events; ++i) {
        std::string id = fmt::format("{:064x}", i % 50);
        const char* status = i % 10 == 9   ? "tag"
                             : i % 10 == 8 ? "exec_start: sh"
                             : dies(i)     ? "die"
                                           : "start";
        lines.push_back(fmt::format(
            R"({{"status":"{}","id":"{}","from":"app:1","Type":"container","Action":"{}","Actor":{{"ID":"{}","Attributes":{{"image":"app:1","name":"app:v{}"}}}},"scope":"local","time":1797779384,"timeNano":1797779384754092580}})",
            status, i % 10 == 9 ? "sha256:" + fmt::format("{:064x}", 7) : id, status,
            i % 10 == 9 ? "sha256:" + fmt::format("{:064x}", 7) : id, i));
    }
    StreamServer server(sock, lines);
    timeSleep = [](Duration) { std::this_thread::sleep_for(10ms); };

    // Floor: the transport reading the same stream, dropping it.
    double floorCpu;
    {
        std::atomic<size_t> bytes{0};
        size_t want = 0;
        for (const auto& l : lines) want += l.size() + 1;
        net::HTTPRequest req;
        req.URL = "http://localhost/v1.41/events";
        net::TransferOptions o;
        o.unixSocket = sock;
        o.shared = false;
        o.bodySink = [&](std::string_view c) {
            bytes += c.size();
            return bytes < want;
        };
        double c0 = benchagent::selfCpuSeconds();
        (void)net::perform(req, o);
        floorCpu = benchagent::selfCpuSeconds() - c0;
    }

    auto real = docker::newEngineClient("unix://" + sock);
    if (real.err) return 1;
    auto engine = std::make_shared<Mixed>(real.value);
    std::string img = "[";
    for (int i = 0; i < 20; ++i)
        img += fmt::format(R"({}{{"Id":"sha256:{:064x}","RepoTags":["app{}:1"]}})", i ? "," : "", i,
                           i);
    engine->images = img + "]";
    for (int i = 0; i < 50; ++i) {
        std::string id = fmt::format("{:064x}", i);
        engine->inspect[id] = fmt::format(
            R"({{"Id":"{}","Name":"/c{}","Image":"sha256:{:064x}","HostConfig":{{"Memory":0}}}})",
            id, i, i);
    }
    auto tags = std::make_shared<testing::FakeTags>();
    docker::Daemon d("unix://" + sock, engine, tags);
    // The container tags once every event is handled: those of each container's last
    // start or death.
    std::map<std::string, bool> runs;
    int handledEvents = 0;
    for (int i = 0; i < events; ++i) {
        handledEvents += i % 10 != 8;
        if (i % 10 < 8) runs[fmt::format("{:064x}", i % 50)] = !dies(i);
    }
    size_t wantRunning = 0;
    for (const auto& [id, up] : runs) wantRunning += up;
    auto settled = [&] {
        size_t n = 0;
        for (const auto& t : tags->docker()) {
            if (!t.starts_with("qx_docker:c-")) continue;
            auto id = t.substr(12, 64);
            if (!runs[id]) return false;
            ++n;
        }
        return n == wantRunning;
    };
    long rss0 = benchagent::procRssKiB(::getpid());
    double c0 = benchagent::selfCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    d.SetFeatures(1);
    d.Start();
    // The resync first, then every line read and what waited handed on.
    while (tags->replaces < 1) std::this_thread::sleep_for(1ms);
    while (!settled() || engine->lastSeen() < events) std::this_thread::sleep_for(1ms);
    double cpu = benchagent::selfCpuSeconds() - c0;
    auto wall = std::chrono::steady_clock::now() - t0;
    long rss1 = benchagent::procRssKiB(::getpid());
    d.StopAndWait();
    int engineCalls, tagRequests = tags->replaces + tags->sets;
    {
        std::lock_guard lock(engine->mu);
        engineCalls = engine->inspectCalls + engine->listImageCalls + engine->listContainerCalls;
    }
    std::printf(
        "%d events (%d handled, %zu containers): %d engine calls, %d tag requests "
        "(one per handled event: %d and %d, plus the resync's)\n",
        events, handledEvents, runs.size(), engineCalls, tagRequests, handledEvents, handledEvents);
    std::printf("%d events through the watcher: %.1f ms CPU (%.1f us per event), %.1f ms wall\n",
                events, cpu * 1e3, cpu * 1e6 / events,
                std::chrono::duration<double, std::milli>(wall).count());
    std::printf("  floor (transport alone, same stream): %.1f ms CPU\n", floorCpu * 1e3);
    std::printf("  resident memory %ld KiB -> %ld KiB (%+ld KiB)\n", rss0, rss1, rss1 - rss0);
    return 0;
}
