#include "lifecycle6.h"

#include "audit/audit.h"

#include "defaults.h"
#include "misc.h"
#include "tag/tagger.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>

namespace ostrevo {

std::string agentId;
qxclient::InstancePtr self;
// Guards self, which re-identification replaces while other threads read it. The code here holds
// it just to read or swap the pointer, not across a request.
std::mutex selfMu;
// Filled during establishSelf; a later re-identification doesn't look it up again, so declare
// repeats the value found at start-up.
std::string cloudResourceUid;

std::function<Error()> reportFinalStateHook;
std::function<bool()> monitoringActiveHook;

namespace {

constexpr int protocolVersion = 24;
constexpr const char* formType = "application/x-www-form-urlencoded";
constexpr const char* defaultMetadataURL = "http://169.254.169.254";

Error noClient() {
    return Error("no platform client");
}

// The full status text; some answers (499) come without a reason phrase.
std::string statusLine(const qxclient::Response& r) {
    if (!r.Status.empty()) return r.Status;
    std::string reason = qxclient::statusText(r.StatusCode);
    return reason.empty() ? std::to_string(r.StatusCode)
                          : fmt::format("{} {}", r.StatusCode, reason);
}

std::string limited(const std::string& body) {
    return body.substr(0, std::min(body.size(), MiB));
}

std::string metadataBaseURL() {
    const char* env = std::getenv("ORV_METADATA_URL");
    std::string base = env && *env ? env : defaultMetadataURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// A GET without any proxy: 3 s to connect, then 15 s for the exchange. The body
// counts whatever the status, up to 1 MiB.
Result<std::string> metadataGet(const std::string& url) {
    static const auto client =
        qxclient::NewTimeoutClient(std::chrono::seconds(3), std::chrono::seconds(15));
    auto [resp, err] = client->Get(url);
    if (err) return {{}, err};
    if (!resp) return {{}, errorf("Get \"{}\": no response", url)};
    return {limited(resp->Body), {}};
}

}  // namespace

void setAgentId(const std::string& clientId, const std::string& clientSecret) {
    std::string input = clientId + "*" + clientSecret;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), md, &len, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    agentId = "qx-instance-" + hex + "-" + clientId;
}

std::string SelfHref() {
    std::lock_guard lock(selfMu);
    return self ? self->Href() : "";
}

std::optional<nlohmann::json> findCloudSpecificAttr() {
    std::lock_guard lock(selfMu);
    // Before the first lookup this gives nothing, which the keep-alive daemon takes as a server
    // without keep-alive attributes.
    if (!self) return std::nullopt;
    return self->CloudSpecificAttributes();
}

Error findSelf() {
    // A local copy, so the null check and the request use the same client.
    auto client = quorvex;
    if (!client) return noClient();
    auto [inst, err] = client->Self();
    if (err) return err;
    // Success without an instance counts as a failure, so self is not replaced by null and a
    // surrounding withBackOff tries again.
    if (!inst) return Error("the platform returned no instance");
    std::string href = inst->Href();
    {
        std::lock_guard lock(selfMu);
        self = inst;
    }
    logf("Found self: {}", href);
    return {};
}

Error populateCloudResourceUid() {
    int cloud;
    {
        // The cloud id is copied out so that the lock is free during the metadata request, which
        // can take many seconds.
        std::lock_guard lock(selfMu);
        if (!self) return Error("instance not known yet");
        cloud = self->CloudID();
    }
    // Only the clouds numbered below 100 offer the link-local metadata service.
    if (cloud <= 0 || cloud >= 100) return {};
    auto [body, err] = metadataGet(metadataBaseURL() + "/latest/meta-data/instance-id");
    if (err) return err;
    cloudResourceUid = std::move(body);
    return {};
}

Error declare() {
    auto client = quorvex;
    if (!client) return Errorf("Error in declare: {}", noClient());
    std::string body = fmt::format("agent_id={}&ostre_vo_version={}&q_x_version={}", agentId,
                                   formEscape(VERSION), protocolVersion);
    if (!cloudResourceUid.empty()) body += "&resource_uid=" + formEscape(cloudResourceUid);

    auto [resp, err] = client->Post("/api/corridon/booter/declare", formType, body);
    if (err) return Errorf("Error in declare: {}", err);
    if (!resp) return Errorf("Error in declare: {}", "no response");
    int code = resp->StatusCode;
    if (code == 204) {
        logf("Booter/declare successful {}", body);
        return {};
    }
    if (code == 499) {
        return Errorf(
            "Error in declare, expected 204 got {}. This means that Corridon doesn't know about "
            "this instance, this is supposed to resolve itself within a couple of minutes. (The "
            "server said: <<{}>>)",
            statusLine(*resp), limited(resp->Body));
    }
    if (code >= 400 && code <= 498) {
        return Errorf(
            "Error in declare, expected 204 got {}. Request info: <<{}>. Server says <<{}>>",
            statusLine(*resp), body, limited(resp->Body));
    }
    return Errorf("Error in declare, expected 204 got {}", statusLine(*resp));
}

Error reportState(const std::string& state, const std::string& kind) {
    auto client = quorvex;
    if (!client) return Errorf("State update to {} failed: {}", state, noClient());
    // Escaping leaves the known names as they are and keeps a stray "&" in a
    // platform-given kind from adding fields of its own.
    std::string body = "agent_id=" + agentId + "&state=" + formEscape(state);
    if (!kind.empty()) body += "&kind=" + formEscape(kind);

    auto [resp, err] = client->Post("/api/corridon/state_recorder/record", formType, body);
    if (err) return Errorf("State update to {} failed: {}", state, err);
    if (!resp) return Errorf("State update to {} failed: {}", state, "no response");
    if (resp->StatusCode != 200)
        return Errorf("State update to {} failed: {}", state, statusLine(*resp));
    logf("State update ({}) successful", state);
    return {};
}

Error establishSelf() {
    auto client = quorvex;
    if (!client) return noClient();
    // A self-check gives up soon; a normal start keeps trying practically without end, as the
    // agent can do nothing without its instance.
    int attempts = selfCheckMode ? 3 : 1000000;

    // Has to succeed first: the href for audit and tagging and the cloud id for the metadata
    // lookup all come from self.
    if (auto err = withBackOff(attempts, findSelf)) return err;

    std::string href = SelfHref();
    if (ad) {
        ad->SetClient(client);
        ad->SetSelfHref(href);
    }

    tag::QXclient = client;
    tag::selfCollection = std::make_shared<tag::tagger>(href);

    // Not fatal: the declaration then goes out without a resource_uid. It runs before declare so
    // that a uid that was found is included.
    if (auto err = populateCloudResourceUid()) debugf("Instance metadata lookup failed: {}", err);

    return withBackOff(attempts, declare);
}

void reEstablishSelf() {
    withBackOff(100, [] {
        auto client = quorvex;
        if (!client) return noClient();
        if (auto err = client->ReAuthenticate()) return err;
        if (auto err = findSelf()) return err;
        if (auto err = declare()) return err;
        if (reportFinalStateHook) return reportFinalStateHook();
        return Error();
    });

    if (ad) ad->SetSelfHref(SelfHref());

    if (monitoringActiveHook && monitoringActiveHook()) {
        if (auto tags = tag::selfCollection) {
            if (auto err = tags->Set({"qx_monitoring:state=auth"}))
                logf("Setting tag qx_monitoring:state=auth failed: {}", err);
        }
    }
}

}  // namespace ostrevo
