/*
 * Reads errors through a shared, immutable rep, where null means success.
 */
#include "base/error.h"

namespace ostrevo {

namespace {
const std::string empty;
}

const std::string& Error::message() const {
    return rep_ ? rep_->msg : empty;
}

const std::string& Error::causeSubject() const {
    return rep_ ? rep_->subject : empty;
}

Error Error::withCause(Cause cause, std::string subject) const {
    if (!rep_) return {};
    // A fresh rep, so the result no longer equals the original.
    auto r = std::make_shared<rep>(rep_->msg);
    r->cause = cause;
    r->subject = std::move(subject);
    Error e;
    e.rep_ = std::move(r);
    return e;
}

Error Error::withCauseOf(const Error& inner) const {
    // Returning itself keeps this error's identity and any cause already set.
    if (inner.cause() == Cause::None) return *this;
    return withCause(inner.cause(), inner.causeSubject());
}

}  // namespace ostrevo
