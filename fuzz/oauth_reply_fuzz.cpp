// Arbitrary bytes as the platform's token reply: decoding never crashes, the
// token never shows in what the agent logs of the reply (its masked body and the
// record's debugging form), the URLs parse or fail cleanly, and the lifetime
// taken from it stays within bounds.
#include "fuzz_support.h"
#include "net/url.h"
#include "qxclient/auth.h"
#include "qxclient/client_impl.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace ostrevo;
using namespace ostrevo::qxclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    std::string body(reinterpret_cast<const char*>(data), size);
    authResponse ar;
    Error err = decodeAuthResponse(body, ar);

    // What a log line shows of the body: as far as JSON reads it, no token is left.
    std::string masked = maskTokens(body);
    auto shown = nlohmann::json::parse(masked, nullptr, false);
    if (shown.is_object()) {
        auto it = shown.find("access_token");
        ORV_FUZZ_CHECK(it == shown.end() || !it->is_string() || it->get<std::string>().empty() ||
                       *it == "<hidden>");
    }
    if (err) return 0;
    std::string form = debugForm(ar);
    ORV_FUZZ_CHECK(ar.AccessToken.size() < 8 || form.find(ar.AccessToken) == std::string::npos ||
                   (ar.Mode + ar.TokenType + ar.ApiUrl + ar.RouterUrl).find(ar.AccessToken) !=
                       std::string::npos);
    (void)parseURL(ar.ApiUrl);
    (void)parseURL(ar.RouterUrl);
    Duration life = tokenLifetime(ar.ExpiresIn);
    ORV_FUZZ_CHECK(life >= Duration::zero() && life <= maxTokenLifetime);
    const Time now = timeNow();
    ORV_FUZZ_CHECK(now + life >= now);
    return 0;
}
