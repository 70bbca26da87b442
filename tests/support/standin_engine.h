// A container engine played by the test on a unix socket: the engine's info, an
// empty image listing, the running containers and their inspection answered from
// what the test sets, and one event stream per subscriber that carries the lines
// the test emits. Counts the inspections, so a test can bound them.
#pragma once

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrevo::testing {

class StandInEngine {
  public:
    explicit StandInEngine(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 16) != 0)
            bound_ = false;
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInEngine() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (auto& t : conns_) t.join();
        ::unlink(path_.c_str());
    }
    StandInEngine(const StandInEngine&) = delete;
    StandInEngine& operator=(const StandInEngine&) = delete;

    bool bound() const { return bound_; }
    std::string host() const { return "unix://" + path_; }

    // A running container (name with its leading "/"), or none when name is empty.
    void setContainer(const std::string& id, const std::string& name) {
        std::lock_guard lock(mu_);
        if (name.empty())
            running_.erase(id);
        else
            running_[id] = name;
    }
    // Sends the lines to every open event stream, and to those opened later.
    void emit(const std::vector<std::string>& lines) {
        {
            std::lock_guard lock(mu_);
            events_.insert(events_.end(), lines.begin(), lines.end());
        }
        cv_.notify_all();
    }
    int inspections() const { return inspections_.load(); }
    int eventStreams() const { return eventStreams_.load(); }

  private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::lock_guard lock(mu_);
            if (stop_) {
                ::close(c);
                return;
            }
            conns_.emplace_back([this, c] {
                answer(c);
                ::close(c);
            });
        }
    }

    static void send(int c, const std::string& s) {
        for (size_t done = 0; done < s.size();) {
            ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += size_t(n);
        }
    }

    static void reply(int c, int status, const std::string& body) {
        send(c, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n"
                            "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                            status, status == 200 ? "OK" : "Not Found", body.size(), body));
    }

    void answer(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof(buf));
            if (n <= 0) return;
            req.append(buf, size_t(n));
        }
        std::string first = req.substr(0, req.find("\r\n"));
        auto at = first.find(' ');
        std::string target = first.substr(at + 1, first.rfind(' ') - at - 1);
        std::string path = target.substr(0, target.find('?'));
        const std::string containers = "/v1.41/containers/";
        if (path == "/v1.41/info") {
            reply(c, 200, R"({"ID":"STANDIN","MemTotal":1073741824,"NCPU":2})");
        } else if (path == "/v1.41/images/json") {
            reply(c, 200, "[]");
        } else if (path == "/v1.41/containers/json") {
            std::string body = "[";
            std::lock_guard lock(mu_);
            for (const auto& [id, name] : running_)
                body += fmt::format(R"({}{{"Id":"{}","Names":["{}"]}})", body.size() > 1 ? "," : "",
                                    id, name);
            reply(c, 200, body + "]");
        } else if (path.starts_with(containers) && path.ends_with("/json")) {
            ++inspections_;
            std::string id = path.substr(containers.size(), path.size() - containers.size() - 5);
            std::string name;
            {
                std::lock_guard lock(mu_);
                if (auto it = running_.find(id); it != running_.end()) name = it->second;
            }
            if (name.empty())
                reply(c, 404, R"({"message":"no such container"})");
            else
                reply(c, 200,
                      fmt::format(
                          R"({{"Id":"{}","Name":"{}","Image":"sha256:feed",)"
                          R"("HostConfig":{{"Memory":0,"MemoryReservation":0,"CpuQuota":0}}}})",
                          id, name));
        } else if (path == "/v1.41/events") {
            ++eventStreams_;
            send(c,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n");
            stream(c);
        } else {
            reply(c, 404, R"({"message":"page not found"})");
        }
    }

    // Writes the emitted lines as they come, in batches, until the engine stops.
    void stream(int c) {
        size_t sent = 0;
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || events_.size() > sent; });
            if (stop_) return;
            std::string batch;
            for (; sent < events_.size() && batch.size() < 256 * 1024; ++sent)
                batch += events_[sent] + "\n";
            lock.unlock();
            send(c, fmt::format("{:x}\r\n{}\r\n", batch.size(), batch));
            lock.lock();
        }
    }

    std::string path_;
    int fd_ = -1;
    bool bound_ = true;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::map<std::string, std::string> running_;
    std::vector<std::string> events_;
    std::atomic<int> inspections_{0}, eventStreams_{0};
    std::thread thread_;
    std::vector<std::thread> conns_;
};

}  // namespace ostrevo::testing
