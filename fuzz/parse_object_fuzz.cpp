// Feeds arbitrary bytes, read as JSON, to the serialized-object decoder for every
// record the platform sends. Any crash, sanitizer report or runaway recursion is a bug.
#include "fuzz_support.h"
#include "login/login_policy.h"
#include "qxclient/cr_object.h"
#include "runs/exec_bundle.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

// Diagnostics are part of what is exercised, but need not be kept.
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        ostrevo::fuzz::quietLog();
        return true;
    }();
    (void)quiet;
    auto json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (json.is_discarded()) return 0;
    {
        ostrevo::ExecutableBundle b;
        (void)ostrevo::qxclient::ParseObject(json, b);
    }
    {
        ostrevo::ExecutableInstantiation item;
        (void)ostrevo::qxclient::ParseObject(json, item);
    }
    {
        ostrevo::LoginPolicy p;
        (void)ostrevo::qxclient::ParseObject(json, p);
    }
    (void)ostrevo::parseExecutableBundle(json);
    return 0;
}
