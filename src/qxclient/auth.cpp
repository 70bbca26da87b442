#include "qxclient/auth.h"

#include "base/log.h"
#include "base/misc.h"
#include "base/os.h"
#include "base/task.h"
#include "base/verbs.h"
#include "qxclient/client_impl.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <ctime>

namespace ostrevo::qxclient {

// Strict decoding: a member of the wrong type is an error, null leaves the zero value.
Error decodeAuthResponse(const std::string& body, authResponse& out) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(body);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    // A bare null counts as an empty record, which ReAuthenticate then rejects as incomplete.
    if (j.is_null()) return {};
    if (!j.is_object()) return errorf("cannot decode {} as the token reply", j.type_name());
    auto str = [&](const char* key, std::string& field) -> Error {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_string())
            return errorf("cannot decode {} into field {} of type string", it->type_name(), key);
        field = it->get<std::string>();
        return {};
    };
    auto num = [&](const char* key, long long& field) -> Error {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        // Even 3600.0 is refused, because the parser types it as a float.
        if (!it->is_number_integer())
            return errorf("cannot decode {} {} into field {} of type integer", it->type_name(),
                          it->dump(), key);
        // Beyond the field's range counts as its largest value (a lifetime is cut anyway).
        if (it->is_number_unsigned() &&
            it->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
            field = LLONG_MAX;
            return {};
        }
        field = it->get<long long>();
        return {};
    };
    // Every conversion runs before the loop looks at the results. After an error out may therefore
    // hold the members that did decode, and the error returned is the first in list order.
    for (auto err :
         {str("mode", out.Mode), num("shard_id", out.ShardId), str("token_type", out.TokenType),
          str("api_url", out.ApiUrl), str("access_token", out.AccessToken),
          str("router_url", out.RouterUrl), num("expires_in", out.ExpiresIn)})
        if (err) return err;
    return {};
}

// The debugging form of the record; the token itself never reaches a log.
std::string debugForm(const authResponse& r) {
    // An empty token prints as empty and a present one as <hidden>, so the text still shows
    // whether the reply had one.
    return fmt::format(
        "qxclient.authResponse{{Mode:{}, ShardId:{}, TokenType:{}, ApiUrl:{}, AccessToken:{}, "
        "RouterUrl:{}, ExpiresIn:{}}}",
        quote(r.Mode), r.ShardId, quote(r.TokenType), quote(r.ApiUrl),
        quote(r.AccessToken.empty() ? "" : "<hidden>"), quote(r.RouterUrl), r.ExpiresIn);
}

// On a new timer successive failures wait 2, 4, 8 and so on up to 2048 s, then 3600 s, as 4096 is
// over the cap.
void requestTimer::failure(Time now) {
    if (backoff < authMinBackoff) {
        backoff = authMinBackoff;
    } else {
        backoff = std::min<Duration>(backoff * 2, authMaxBackoff);
    }
    next = now + backoff;
}

// The backoff restarts at 2 s rather than 0, so the first failure after a success doubles it and
// waits 4 s.
void requestTimer::success(Time now) {
    backoff = authMinBackoff;
    next = now + authMinBackoff;
}

std::optional<Time> requestTimer::holdForRenewal(Time clock, Duration left) {
    // This applies after failures too: with 1800 s of the old token left, the next try waits 900 s
    // instead of the short backoff. At 600 s or less the timer's own wait stands.
    if (left <= authEarlyRenewal) return std::nullopt;
    Time at = clock + left / 2;
    // The later time wins, so a long backoff is not shortened.
    next = std::max(next, at);
    return at;
}

std::optional<Time> parseHTTPDate(const std::string& text) {
    // RFC 1123, RFC 850 and asctime, the three forms HTTP allows.
    static const char* const forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                        "%a %b %e %H:%M:%S %Y"};
    for (const char* form : forms) {
        // Cleared for each form, so that fields set by a partial match do not carry over to the
        // next one.
        std::tm tm{};
        const char* end = osParseTime(text.c_str(), form, &tm);
        // The form must use up the whole text; anything left behind it counts as no match.
        if (!end || *end != '\0') continue;
        time_t t = osTimeGm(&tm);
        if (t == static_cast<time_t>(-1)) continue;
        return Clock::from_time_t(t);
    }
    return std::nullopt;
}

Error checkClockSkew(Time start, Time now, const std::string& dateHeader) {
    if (dateHeader.empty()) return {};
    auto server = parseHTTPDate(dateHeader);
    if (!server) return {};
    using secs = std::chrono::duration<double>;
    double delta = secs(now - *server).count();
    logf("Time skew: local time - Quorvex time = {:.1f} secs\n", delta);
    // The server wrote its date somewhere between start and now, so each direction is measured
    // from the end that favours a slow reply. If a request takes 400 s and the date matches start,
    // delta is 400 but the second test sees 0, and no error results.
    if (delta < -clockSkewLimit || secs(start - *server).count() > clockSkewLimit) {
        logf("*** Large time skew may cause problems! ***");
        return errorf("Large time skew of {:.1f} secs", delta);
    }
    return {};
}

// The cut is made on plain seconds, before the conversion to the clock's finer unit could
// overflow. An expiresIn of 100000 gives 86400 s.
Duration tokenLifetime(long long expiresIn) {
    if (expiresIn <= 0) return Duration::zero();
    auto maxSeconds = std::chrono::duration_cast<std::chrono::seconds>(maxTokenLifetime).count();
    return std::chrono::seconds(std::min<long long>(expiresIn, maxSeconds));
}

std::string clientAgentId(const std::string& clientId, const std::string& clientSecret) {
    return fmt::format("qx-instance-{}-{}", sha1Hex(clientSecret), clientId);
}

std::string authForm(const std::string& clientId, const std::string& clientSecret,
                     const std::string& agentVersion) {
    // Escaped, or a "+" in the secret reads back as a blank and an "&" ends it early
    // (and what follows escapes the dump's masking).
    return fmt::format(
        "grant_type=client_credentials&client_id={}&client_secret={}&q_x_version={}&ostre_vo_"
        "version={}",
        formEscape(clientId), formEscape(clientSecret), protocolVersion, formEscape(agentVersion));
}

Error client::ReAuthenticate() {
    Time start = Clock::now();
    std::string id, secret;
    {
        LockGuard lock(mu_);
        id = clientId_;
        secret = clientSecret_;
    }
    auto [resp, err] =
        Post("/api/oauth2", "application/x-www-form-urlencoded", authForm(id, secret, ovVersion_));
    if (err) return err;
    if (resp->StatusCode == 400)
        return Error("Invalid oauth credentials")
            .withCause(Cause::CredentialsRefused, resp->Status);
    if (resp->StatusCode != 200) {
        Error e = resp->Body.empty() ? errorf("{} ({})", resp->Status, resp->StatusCode)
                                     : errorf("{} ({}). Server says <<{}>>", resp->Status,
                                              resp->StatusCode, logExcerpt(maskTokens(resp->Body)));
        if (resp->StatusCode == 401 || resp->StatusCode == 403)
            e = e.withCause(Cause::CredentialsRefused, resp->Status);
        return e;
    }

    std::string ct = resp->Header.Get("Content-Type");
    if (!ct.starts_with("application/json"))
        return errorf("got {} instead of application/json", ct);
    (void)checkClockSkew(start, Clock::now(), resp->Header.Get("Date"));  // only logged

    authResponse ar;
    if (Error derr = decodeAuthResponse(resp->Body, ar))
        return errorf("cannot parse JSON response: {}", logExcerpt(derr.message()));
    if (ar.AccessToken.empty() || ar.RouterUrl.empty() || ar.ApiUrl.empty())
        return errorf("incomplete auth response: {} ---> {}", logExcerpt(maskTokens(resp->Body)),
                      logExcerpt(debugForm(ar)));
    auto api = parseURL(ar.ApiUrl);
    if (!api.err && api.value.host.empty()) api.err = Error("no host in URL");
    if (api.err) return errorf("cannot parse API URL: {}", api.err);
    auto router = parseURL(ar.RouterUrl);
    if (!router.err && router.value.host.empty()) router.err = Error("no host in URL");
    if (router.err) return errorf("cannot parse Websocket URL: {}", router.err);

    if (api.value.host != HTTPServer()) logf("OAuth redirects to: {}\n", quote(api.value.host));
    Time expires = timeNow() + tokenLifetime(ar.ExpiresIn);
    std::string newAgentId = clientAgentId(id, secret);
    {
        LockGuard lock(mu_);
        authToken_ = ar.AccessToken;
        authExpires_ = expires;
        httpServer_ = api.value.host;
        wsServer_ = router.value.host;
        agentId_ = newAgentId;
    }
    authArrived_.notify_all();  // start-up waits for the first one
    return {};
}

void client::setCredentials(const std::string& clientId, const std::string& clientSecret) {
    LockGuard lock(mu_);
    clientId_ = clientId;
    clientSecret_ = clientSecret;
}

void client::StartAuth(const std::string& clientId, const std::string& clientSecret) {
    setCredentials(clientId, clientSecret);
    // The loop keeps the client alive; it ends at its next turn after Stop.
    agentTasks().start("auth", [self = shared_from_this()] { self->authLoop(); });
}

void client::authLoop() {
    requestTimer timer;
    // Its task's stop (the agent's shutdown) ends the loop too, without waiting for the timer.
    auto st = taskStopToken();
    while (!Stopped() && !st.stop_requested()) {
        Time now = timeNow();
        if (timer.next > now) timeSleep(timer.next - now);
        if (st.stop_requested()) break;
        now = timeNow();
        Error err = ReAuthenticate();
        noteAuthResult(err);
        if (err) {
            logf("Oauth failure: {}", err);
            noteFailure(fmt::format("Oauth failure: {}", err));
            timer.failure(now);
        } else {
            timer.success(now);
        }
        Time clock = timeNow();
        Duration left;
        {
            LockGuard lock(mu_);
            left = authExpires_ - clock;
        }
        if (auto at = timer.holdForRenewal(clock, left))
            logf("Next auth not before {}\n", formatRFC3339Nano(*at));
    }
    releaseThreadTransfer();
    authLoopEnded_->trySend(Unit{});
}

void client::noteAuthResult(const Error& err) {
    LockGuard lock(mu_);
    authErr_ = err;
}

Error client::AuthFailure() {
    LockGuard lock(mu_);
    return authErr_;
}

// Tells whether authLoop sent its end signal within timeout. The thread is detached, so this takes
// the place of a join.
bool client::waitAuthLoopEnded(std::chrono::milliseconds timeout) {
    return authLoopEnded_->receiveFor(timeout).has_value();
}

}  // namespace ostrevo::qxclient
