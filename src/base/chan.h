// A small bounded, closeable channel. Capacity 0 is a rendezvous: a send
// returns only once a receiver has taken the value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace ostrevo {

struct Unit {};

template <typename T>
class Chan {
  public:
    explicit Chan(size_t capacity = 0) : cap_(capacity) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    // Blocks until there is room (or a receiver, for capacity 0). False when closed.
    bool send(T value) { return send(std::move(value), std::stop_token()); }

    // Like send, but gives up waiting for room once st is stopped.
    bool send(T value, const std::stop_token& st) {
        // Set before the lock: one that is stopped already runs at once.
        std::stop_callback wake(st, [this] {
            std::lock_guard lock(mu_);
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        if (!closed_ && !hasRoom()) {
            ++senders_;
            cv_.wait(lock, [&] { return closed_ || hasRoom() || st.stop_requested(); });
            --senders_;
        }
        if (closed_ || !hasRoom()) return false;
        return push(lock, std::move(value));
    }

    // Sends only when that cannot block (a receiver waits, or there is room).
    bool trySend(T value) {
        std::unique_lock lock(mu_);
        if (closed_ || !hasRoom()) return false;
        return push(lock, std::move(value));
    }

    // Blocks for a value; empty once the channel is closed and drained.
    std::optional<T> receive() {
        std::unique_lock lock(mu_);
        ++receivers_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
        --receivers_;
        return pop();
    }

    std::optional<T> tryReceive() {
        std::unique_lock lock(mu_);
        return pop();
    }

    template <typename Clock, typename Dur>
    std::optional<T> receiveUntil(std::chrono::time_point<Clock, Dur> deadline) {
        std::unique_lock lock(mu_);
        ++receivers_;
        cv_.notify_all();
        cv_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
        --receivers_;
        return pop();
    }

    template <typename Rep, typename Period>
    std::optional<T> receiveFor(std::chrono::duration<Rep, Period> timeout) {
        return receiveUntil(std::chrono::steady_clock::now() + timeout);
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

    size_t capacity() const { return cap_; }

  private:
    bool hasRoom() const {
        if (cap_ == 0) return receivers_ > items_.size();
        return items_.size() < cap_;
    }

    bool push(std::unique_lock<std::mutex>& lock, T value) {
        items_.push_back(std::move(value));
        uint64_t ticket = ++pushed_;
        // Waking only those who wait keeps a busy writer from paying for a
        // context switch per value.
        if (receivers_ > 0) cv_.notify_all();
        if (cap_ == 0) {
            ++senders_;
            cv_.wait(lock, [&] { return popped_ >= ticket || closed_; });
            --senders_;
            return popped_ >= ticket;
        }
        return true;
    }

    std::optional<T> pop() {
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        ++popped_;
        if (senders_ > 0) cv_.notify_all();
        return v;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
    size_t cap_;
    size_t receivers_ = 0;
    size_t senders_ = 0;  // senders waiting for room or for their value to be taken
    uint64_t pushed_ = 0;
    uint64_t popped_ = 0;
    bool closed_ = false;
};

}  // namespace ostrevo
