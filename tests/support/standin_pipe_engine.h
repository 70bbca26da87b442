// A container engine played by the test on a Windows named pipe
// (\\.\pipe\<name>), with the canned answers of standin_answers.h. Each client
// gets an instance of the pipe of its own, answered on a thread of its own.
#pragma once

#include "support/standin_answers.h"

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

namespace ostrevo::testing {

class StandInPipeEngine : public StandInAnswers {
  public:
    explicit StandInPipeEngine(std::string name)
        : name_(std::move(name)),
          path_(L"\\\\.\\pipe\\" + std::wstring(name_.begin(), name_.end())) {
        // The first instance exists before a client can look for it.
        HANDLE first = instance();
        bound_ = first != INVALID_HANDLE_VALUE;
        if (bound_) thread_ = std::thread([this, first] { serve(first); });
    }
    ~StandInPipeEngine() {
        stopAnswering();
        if (bound_) {
            // Wakes the accept loop with a client of our own.
            HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            thread_.join();
        }
        for (auto& t : conns_) t.join();
    }
    StandInPipeEngine(const StandInPipeEngine&) = delete;
    StandInPipeEngine& operator=(const StandInPipeEngine&) = delete;

    bool bound() const override { return bound_; }
    std::string host() const override { return "npipe:////./pipe/" + name_; }

  private:
    HANDLE instance() {
        return CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr);
    }

    void serve(HANDLE h) {
        for (;;) {
            bool connected = ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
            if (stopped()) {
                CloseHandle(h);
                return;
            }
            // The next client finds a free instance while this one is answered.
            HANDLE next = instance();
            if (connected)
                conns_.emplace_back([this, h] {
                    answer({[h](char* buf, size_t size) {
                                DWORD n = 0;
                                if (!ReadFile(h, buf, DWORD(size), &n, nullptr)) return -1L;
                                return long(n);
                            },
                            [h](const std::string& s) {
                                DWORD n = 0;
                                return WriteFile(h, s.data(), DWORD(s.size()), &n, nullptr) &&
                                       n == s.size();
                            }});
                    // What the client has not read yet would be lost by a disconnect.
                    FlushFileBuffers(h);
                    CloseHandle(h);
                });
            else
                CloseHandle(h);
            if (next == INVALID_HANDLE_VALUE) return;
            h = next;
        }
    }

    std::string name_;
    std::wstring path_;
    bool bound_ = false;
    std::thread thread_;
    std::vector<std::thread> conns_;
};

}  // namespace ostrevo::testing
