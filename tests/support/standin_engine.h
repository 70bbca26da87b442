// A container engine played by the test on a unix socket, with the canned
// answers of standin_answers.h.
#pragma once

#include "support/standin_answers.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace ostrevo::testing {

// Carries the canned answers over a unix socket. The constructor binds, listens and starts the
// accept thread, which gives each connection a thread of its own, so an open event stream does not
// hold up other requests. Destruction ends the streams before it joins the threads.
class StandInEngine : public StandInAnswers {
  public:
    explicit StandInEngine(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
        // A file already at the path makes bind fail, which shows only in bound().
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 16) != 0)
            bound_ = false;
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInEngine() {
        // Must precede the joins: a thread waiting in an event stream returns only once it sees
        // the stop.
        stopAnswering();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Joined before the loop below, because serve() appends to conns_ while it runs.
        thread_.join();
        for (auto& t : conns_) t.join();
        ::unlink(path_.c_str());
    }
    StandInEngine(const StandInEngine&) = delete;
    StandInEngine& operator=(const StandInEngine&) = delete;

    bool bound() const override { return bound_; }
    std::string host() const override { return "unix://" + path_; }

  private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            if (stopped()) {
                ::close(c);
                return;
            }
            conns_.emplace_back([this, c] {
                answer({[c](char* buf, size_t size) { return long(::read(c, buf, size)); },
                        [c](const std::string& s) {
                            // One send may take only part of the bytes, so it repeats from done;
                            // MSG_NOSIGNAL makes a vanished peer an error here instead of a
                            // SIGPIPE that would end the test program.
                            for (size_t done = 0; done < s.size();) {
                                ssize_t n =
                                    ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
                                if (n <= 0) return false;
                                done += size_t(n);
                            }
                            return true;
                        }});
                ::close(c);
            });
        }
    }

    std::string path_;
    int fd_ = -1;
    bool bound_ = true;
    std::thread thread_;
    std::vector<std::thread> conns_;
};

}  // namespace ostrevo::testing
