// The canned answers of a stand-in container engine, apart from its transport:
// the engine's info, the image listing (empty unless the test sets one), the
// running containers and their inspection answered from what the test sets, and
// one event stream per subscriber that carries the lines the test emits (ended
// once told to close). Counts the inspections, so a test can bound them, and
// keeps each request line. A transport (unix socket, named pipe) hands each
// connection to answer() with its read and write.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ostrevo::testing {

class StandInAnswers {
  public:
    virtual ~StandInAnswers() = default;
    // Whether the transport listens, and the engine host that reaches it.
    virtual bool bound() const = 0;
    virtual std::string host() const = 0;

    // One connection: read gives bytes into the buffer (0 or less at its end),
    // write sends all of them (false once the peer is gone).
    struct Conn {
        std::function<long(char* buf, size_t size)> read;
        std::function<bool(const std::string& bytes)> write;
    };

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
            for (const auto& l : lines) events_.push_back(l + "\n");
        }
        cv_.notify_all();
    }
    // Sends pieces as they are: one that ends inside a line ends its chunk, so
    // that an event can be split across chunks.
    void emitRaw(const std::vector<std::string>& pieces) {
        {
            std::lock_guard lock(mu_);
            for (const auto& p : pieces)
                if (!p.empty()) events_.push_back(p);
        }
        cv_.notify_all();
    }
    // Event streams end (a last chunk) once they have sent what was emitted.
    void closeStreams() {
        {
            std::lock_guard lock(mu_);
            closeStreams_ = true;
        }
        cv_.notify_all();
    }
    // The image listing's body.
    void setImages(const std::string& body) {
        std::lock_guard lock(mu_);
        images_ = body;
    }
    std::vector<std::string> requestLines() {
        std::lock_guard lock(mu_);
        return requestLines_;
    }
    int inspections() const { return inspections_.load(); }
    int eventStreams() const { return eventStreams_.load(); }

  protected:
    // Ends the open event streams; the transport then closes its connections.
    void stopAnswering() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
    }
    bool stopped() {
        std::lock_guard lock(mu_);
        return stop_;
    }

    // Reads one request and answers it.
    void answer(const Conn& c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            long n = c.read(buf, sizeof(buf));
            if (n <= 0) return;
            req.append(buf, size_t(n));
        }
        std::string first = req.substr(0, req.find("\r\n"));
        {
            std::lock_guard lock(mu_);
            requestLines_.push_back(first);
        }
        auto at = first.find(' ');
        std::string target = first.substr(at + 1, first.rfind(' ') - at - 1);
        std::string path = target.substr(0, target.find('?'));
        const std::string containers = "/v1.41/containers/";
        if (path == "/v1.41/info") {
            reply(c, 200, R"({"ID":"STANDIN","MemTotal":1073741824,"NCPU":2})");
        } else if (path == "/v1.41/images/json") {
            std::string body;
            {
                std::lock_guard lock(mu_);
                body = images_;
            }
            reply(c, 200, body);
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
            c.write(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                "Transfer-Encoding: chunked\r\n\r\n");
            stream(c);
        } else {
            reply(c, 404, R"({"message":"page not found"})");
        }
    }

  private:
    static void reply(const Conn& c, int status, const std::string& body) {
        c.write(
            fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n"
                        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                        status, status == 200 ? "OK" : "Not Found", body.size(), body));
    }

    // Writes the emitted lines as they come, in batches, until the engine stops
    // (or, once told to close, until they are all sent).
    void stream(const Conn& c) {
        size_t sent = 0;
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || closeStreams_ || events_.size() > sent; });
            if (stop_) return;
            if (events_.size() == sent) {
                lock.unlock();
                c.write("0\r\n\r\n");
                return;
            }
            std::string batch;
            while (sent < events_.size() && batch.size() < 256 * 1024) {
                batch += events_[sent++];
                if (batch.back() != '\n') break;
            }
            lock.unlock();
            bool sentOK = c.write(fmt::format("{:x}\r\n{}\r\n", batch.size(), batch));
            lock.lock();
            if (!sentOK) return;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool closeStreams_ = false;
    std::string images_ = "[]";
    std::vector<std::string> requestLines_;
    std::map<std::string, std::string> running_;
    std::vector<std::string> events_;
    std::atomic<int> inspections_{0}, eventStreams_{0};
};

}  // namespace ostrevo::testing
