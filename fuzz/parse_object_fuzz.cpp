// Feeds arbitrary bytes, read as JSON, to the serialized-object decoder for every
// record the platform sends. Any crash, sanitizer report or runaway recursion is a bug.
#include "base/log.h"
#include "base/streams.h"
#include "exec_bundle6.h"
#include "login_policy6.h"
#include "qxclient/cr_object.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

// Diagnostics are part of what is exercised, but need not be kept.
class Discard : public ostrevo::Writer {
  public:
    ostrevo::Result<size_t> Write(std::string_view data) override { return {data.size(), {}}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        ostrevo::setLogDestination(std::make_shared<Discard>());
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
