// Errors are values: empty on success, else a message text. Sentinel errors are
// single process-wide values compared by identity.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace ostrevo {

// What a failed exchange with a peer comes down to, in the terms an administrator
// acts on. The error's text differs between libraries and systems; this does not.
enum class Cause : unsigned char {
    None,
    ConnectionRefused,   // nothing listens at the peer's port
    NameNotFound,        // the peer's host name does not resolve
    TLSTrust,            // the peer's certificate is not trusted by the CA store
    CredentialsRefused,  // the platform refused the client's credentials
    AccountUnknown,      // the platform does not know the account
};

class [[nodiscard]] Error {
  public:
    Error() = default;
    explicit Error(std::string message) : rep_(std::make_shared<const rep>(std::move(message))) {}

    explicit operator bool() const { return rep_ != nullptr; }
    const std::string& message() const;
    // Identity: two errors are equal only when they are the same value (or both empty).
    bool operator==(const Error& other) const { return rep_ == other.rep_; }

    Cause cause() const { return rep_ ? rep_->cause : Cause::None; }
    // What the cause is about: "host:port", a host name, an HTTP status.
    const std::string& causeSubject() const;
    // A new error with the same text and the given cause.
    Error withCause(Cause cause, std::string subject) const;
    // A new error with the same text and the cause of inner, so that wrapping keeps it.
    Error withCauseOf(const Error& inner) const;

  private:
    struct rep {
        explicit rep(std::string m) : msg(std::move(m)) {}
        std::string msg;
        Cause cause = Cause::None;
        std::string subject;
    };
    std::shared_ptr<const rep> rep_;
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
