// Authentication helpers of the platform client: the retry record of the loops
// and the clock check. The client's authentication loop itself is in auth.cpp.
#pragma once

#include "base/error.h"
#include "base/misc.h"

#include <optional>
#include <string>
#include <string_view>

namespace ostrevo::qxclient {

// The platform protocol version the agent speaks, sent with its token request and
// its declaration.
inline constexpr int protocolVersion = 24;

inline constexpr auto authMinBackoff = std::chrono::seconds(2);
inline constexpr auto authMaxBackoff = std::chrono::seconds(3600);
// With more validity than this left, renewal waits for half of what remains.
inline constexpr auto authEarlyRenewal = std::chrono::seconds(600);
inline constexpr double clockSkewLimit = 300.0;
// The longest token validity taken from a reply: a larger expires_in is cut to it, so
// a token is renewed at least every 12 hours and the expiry time cannot overflow.
inline constexpr auto maxTokenLifetime = std::chrono::hours(24);

// The token reply; only api_url, access_token, router_url and expires_in are used.
struct authResponse {
    std::string Mode;
    long long ShardId = 0;
    std::string TokenType;
    std::string ApiUrl;
    std::string AccessToken;
    std::string RouterUrl;
    long long ExpiresIn = 0;
};

// Strict decoding of the token reply: a member of the wrong type is an error,
// null leaves the zero value.
Error decodeAuthResponse(const std::string& body, authResponse& out);
// The debugging form of the record; the token itself never appears in it.
std::string debugForm(const authResponse& r);

// The validity an expires_in of that many seconds grants: 0 for negative values, at
// most maxTokenLifetime.
Duration tokenLifetime(long long expiresIn);

// The retry state of one loop (authentication, websocket).
struct requestTimer {
    Duration backoff{0};
    Time next{};

    // After a failed attempt at now: back off 2 s, doubling up to 3600 s.
    void failure(Time now);
    // After a success at now: the next attempt no sooner than 2 s later.
    void success(Time now);
    // With left of a token's validity at clock: when more than 600 s remain, do
    // not try before clock + left/2, which is returned (for the log line).
    std::optional<Time> holdForRenewal(Time clock, Duration left);
};

// An HTTP date in any of its three forms; nothing when unreadable.
std::optional<Time> parseHTTPDate(const std::string& text);

// The clock check of an authentication reply. start is when the request began,
// now when the reply is checked. Logs the skew; a large one gives an error.
Error checkClockSkew(Time start, Time now, const std::string& dateHeader);

// The token request's form, every value form-escaped.
std::string authForm(const std::string& clientId, const std::string& clientSecret,
                     const std::string& agentVersion);

// The client's own agent id: "qx-instance-" + hex SHA-1 of the secret + "-" + client id.
std::string clientAgentId(const std::string& clientId, const std::string& clientSecret);

}  // namespace ostrevo::qxclient
