// Errors are values: empty on success, else a message text. Sentinel errors are
// single process-wide values compared by identity.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace ostrevo {

class [[nodiscard]] Error {
  public:
    Error() = default;
    explicit Error(std::string message)
        : msg_(std::make_shared<const std::string>(std::move(message))) {}

    explicit operator bool() const { return msg_ != nullptr; }
    const std::string& message() const;
    // Identity: two errors are equal only when they are the same value (or both empty).
    bool operator==(const Error& other) const { return msg_ == other.msg_; }

  private:
    std::shared_ptr<const std::string> msg_;
};

// Builds an error from a {fmt} format.
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value with an error, for operations that return both.
template <typename T>
struct [[nodiscard]] Result {
    T value{};
    Error err;
};

}  // namespace ostrevo

template <>
struct fmt::formatter<ostrevo::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ostrevo::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(
            e ? std::string_view(e.message()) : std::string_view("<nil>"), ctx);
    }
};
