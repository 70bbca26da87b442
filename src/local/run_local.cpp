#include "local/run_local.h"

#include "audit/audit.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/misc.h"
#include "net/url.h"
#include "qxclient/client.h"

#include <nlohmann/json.hpp>

namespace ostrevo {

Result<size_t> aeForwarder::Write(std::string_view data) {
    std::lock_guard lock(mu_);
    // The entry keeps its text whatever happens to the caller; a gone caller
    // only stops the copy.
    if (rw && !failed_) failed_ = rw->Write(data) || rw->Flush();
    return {data.size(), {}};
}

void aeForwarder::end() {
    std::lock_guard lock(mu_);
    rw = nullptr;
}

std::function<uint64_t(const std::string&, std::shared_ptr<aeForwarder>)> createAuditEntry =
    [](const std::string& summary, std::shared_ptr<aeForwarder> forwarder) -> uint64_t {
    auto entry = ad->NewAuditEntry(summary);
    entry->Tee(std::move(forwarder));
    for (int i = 0; i < 120; ++i) {
        if (uint64_t id = entry->Id()) return id;
        timeSleep(std::chrono::milliseconds(500));
    }
    return entry->Id();
};

namespace {

std::string encodeQuery(const std::multimap<std::string, std::string>& values) {
    std::string out;
    for (auto& [k, v] : values)
        out += (out.empty() ? "" : "&") + formEscape(k) + "=" + formEscape(v);
    return out;
}

// The trailer that tells a caller how the run ended; the body alone cannot, once
// its status went out as 200.
constexpr const char* statusTrailer = "X-ORV-Status";
// A field value stays one short line, whatever the scheduler answered.
constexpr size_t maxReasonLength = 1000;

std::string statusTrailerValue(const std::optional<BundleRunnerError>& err) {
    if (!err) return "OK";
    std::string reason = err->message;
    if (reason.empty()) reason = fmt::format("{} {}", err->status, net::statusText(err->status));
    for (char& c : reason)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (reason.size() > maxReasonLength) {
        size_t cut = maxReasonLength;
        while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
        reason = reason.substr(0, cut) + "...";
    }
    return "FAILED: " + reason;
}

}  // namespace

void BundleRunner::Handle(net::ResponseWriter& response) {
    // Whatever way this ends, the entry's later text no longer reaches the answer.
    struct EndForwarding {
        std::shared_ptr<aeForwarder>& f;
        ~EndForwarding() {
            if (f) f->end();
        }
    } endForwarding{forwarder_};
    response.DeclareTrailer(statusTrailer);
    if (auto it = queryValues.find("thread"); it != queryValues.end() && !it->second.empty())
        err = BundleRunnerError{400, "Parameter 'thread' is not supported"};
    SetUpAuditEntry(response);
    GetExecutableBundle();
    RunBundle();
    if (forwarder_) forwarder_->end();
    response.SetTrailer(statusTrailer, statusTrailerValue(err));
    if (!err) return;
    if (!response.HeadSent()) {
        net::writeText(response, err->status, err->message);
    } else {
        // The answer is under way: the failure can only be told at its end.
        (void)response.Write(err->message);
    }
}

void BundleRunner::SetUpAuditEntry(net::ResponseWriter& response) {
    if (err) return;
    response.Header().Set("Content-Type", "text/plain; charset=utf-8");
    forwarder_ = std::make_shared<aeForwarder>(response);
    uint64_t id = createAuditEntry(fmt::format("Starting local run_{}", run_type), forwarder_);
    if (id == 0) {
        err = BundleRunnerError{502, fmt::format("Cannot create audit entry for run/{}", run_type)};
        return;
    }
    logf("Created audit entry {} for run/{}", id, run_type);
    queryValues.erase("audit_id");
    queryValues.emplace("audit_id", std::to_string(id));
}

void BundleRunner::GetExecutableBundle() {
    if (err) return;
    std::string path =
        fmt::format("/api/corridon/scheduler/bundle_{}?{}", run_type, encodeQuery(queryValues));
    auto [resp, rerr] = quorvex->Post(path, "application/json", "");
    if (rerr || !resp) {
        err = BundleRunnerError{502, ""};
        return;
    }
    std::string body = resp->Body.substr(0, std::min(resp->Body.size(), MiB));
    if (resp->StatusCode >= 300) {
        err = BundleRunnerError{resp->StatusCode, body};
        return;
    }
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body);
        if (!doc.is_object()) throw std::invalid_argument("the bundle is not a JSON object");
    } catch (const std::exception& e) {
        std::string text = fmt::format("Error reading or unmarshalling bundle: {}", e.what());
        logf("{}", text);
        err = BundleRunnerError{500, text};
        return;
    }
    auto [b, perr] = parseExecutableBundle(doc);
    if (perr) {
        std::string text = fmt::format("Error parsing executable bundle: {}", perr);
        logf("{}", text);
        err = BundleRunnerError{500, text};
        return;
    }
    bundle = b;
}

void BundleRunner::RunBundle() {
    if (err || !bundle) return;
    if (Error e = bundle->Run(false)) {
        std::string text = fmt::format("Error running bundle: {}", e);
        logf("{}", text);
        err = BundleRunnerError{500, text};
    }
}

void handleRunBundle(net::LocalRequest& req, net::ResponseWriter& w) {
    BundleRunner runner;
    runner.run_type = req.Params["kind"];
    runner.req = &req;
    runner.queryValues = req.Query();
    runner.Handle(w);
}

void addRunRoutes(qxclient::Router& router) {
    router.HandleRegexp("POST", "^/orv/run/(?P<kind>(recipe|quillet))$", handleRunBundle);
}

}  // namespace ostrevo
