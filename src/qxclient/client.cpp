#include "qxclient/client.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/misc.h"
#include "base/task.h"
#include "base/verbs.h"
#include "qxclient/client_impl.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace ostrevo {
// Empty until a client is assigned, so users test it before a call, as handlePutProc does.
qxclient::ClientPtr quorvex;
}  // namespace ostrevo

namespace ostrevo::qxclient {

namespace {

constexpr auto requestLimit = std::chrono::seconds(180);
constexpr long maxRedirects = 10;

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// Decompresses a gzip stream, keeping at most limit bytes of the result.
Result<std::string> gunzip(const std::string& in, size_t limit) {
    z_stream zs{};
    // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {"", Error("gzip: cannot initialise")};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    while (out.size() < limit) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        size_t got = sizeof buf - zs.avail_out;
        // The last block is cut to the room left, so out never grows past limit. With a limit of 1
        // MiB, 64 full buffers of 16384 bytes fill it exactly.
        out.append(buf, std::min(got, limit - out.size()));
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
        if (rc != Z_OK) break;
    }
    std::string msg = zs.msg ? zs.msg : "";
    inflateEnd(&zs);
    // Reaching limit counts as success even when the stream has not ended. A larger body thus
    // yields its first limit bytes, and its trailing checksum goes unchecked.
    if (out.size() >= limit || rc == Z_STREAM_END) return {out, {}};
    // Input that stops in the middle of the stream ends here, and so does empty input.
    if (rc == Z_BUF_ERROR || rc == Z_OK) return {"", Error("unexpected EOF")};
    // The two magic bytes tell data that is not gzip at all from a stream that is damaged further
    // on.
    if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0x1f ||
        static_cast<unsigned char>(in[1]) != 0x8b)
        return {"", Error("gzip: invalid header")};
    return {"", errorf("gzip: {}", msg.empty() ? "invalid data" : msg)};
}

}  // namespace

void logToStdout(const std::string& line) {
    std::string out = formatLogTime(ostrevo::timeNow()) + " " + line;
    if (out.back() != '\n') out += '\n';
    (void)stdoutWriter()->Write(out);
}

std::string recordGetEntry(const std::string& path, const std::string& dump) {
    return fmt::format("{{ \"GET\", \"{}\", \"\", {} }}", path, quote(dump));
}

std::string recordPostEntry(const std::string& url, const std::string& dump,
                            const std::string& respBody) {
    return fmt::format("{{ \"POST\", \"{}\", {}, {} }}", url, quote(dump), quote(respBody));
}

client::client(std::string apiHost, std::string account, std::string agentVersion,
               std::function<Time()> now, std::function<void(Duration)> sleep)
    : timeNow(now ? std::move(now) : [] { return ostrevo::timeNow(); }),
      // The real sleep ends early when the calling task is asked to stop.
      timeSleep(sleep ? std::move(sleep) : [](Duration d) { (void)sleepFor(d, taskStopToken()); }),
      account_(std::move(account)),
      httpServer_(std::move(apiHost)),
      ovVersion_(std::move(agentVersion)) {
    cl_.timeout = requestLimit;
    cl_.maxRedirects = maxRedirects;
    // Most callers read at most 1 MiB of a platform reply, so no more is received for
    // them: a huge answer costs no memory. PostLimited raises the bound per request.
    cl_.maxBody = MiB;
    cl_.envProxy = true;
    cl_.shared = true;
}

client::~client() {
    StopProxy();
}

ClientPtr NewClient(const std::string& apiHost, const std::string& account,
                    const std::string& agentVersion, std::function<Time()> now,
                    std::function<void(Duration)> sleep) {
    logf("qxclient.NewClient({}, {}, {})", apiHost, account, agentVersion);
    // The client must be owned by a shared_ptr, because StartAuth calls shared_from_this, which
    // throws otherwise.
    return std::make_shared<client>(apiHost, account, agentVersion, std::move(now),
                                    std::move(sleep));
}

bool client::AuthOK() {
    Time now = timeNow();
    LockGuard lock(mu_);
    return now < authExpires_;
}

void client::WaitAuth(Duration max) {
    auto until = std::chrono::steady_clock::now() + max;
    UniqueLock lock(mu_);
    // The condition is tested here, where the lock is known to be held.
    while (!(timeNow() < authExpires_ || stop_))
        if (authArrived_.wait_until(lock, until) == std::cv_status::timeout) break;
}

requestLogger client::processLogger() const {
    requestLogger lg;
    lg.verbose = Debug();
    lg.out = [](const std::string& line) { logLine(line); };
    return lg;
}

requestLogger client::stdoutLogger() const {
    requestLogger lg;
    // With debugging off this logger is disabled altogether, so doRequest reports nothing through
    // it, not even errors.
    lg.enabled = Debug();
    lg.verbose = Debug();
    lg.out = logToStdout;
    return lg;
}

// Masks in two passes: first whole lines that start with authorization: in any case, then each
// client_secret value up to the next &, line end or end of text. For example,
// client_secret=abc&x=1 becomes client_secret=<hidden>&x=1. The first pass does not tell headers
// from body, so a body line with that start is replaced too.
std::string maskDump(std::string_view dump) {
    std::string out;
    out.reserve(dump.size());
    size_t pos = 0;
    while (pos < dump.size()) {
        size_t nl = dump.find('\n', pos);
        size_t end = nl == std::string_view::npos ? dump.size() : nl;
        std::string_view line = dump.substr(pos, end - pos);
        if (hasPrefixFold(line, "authorization:")) {
            out += "Authorization: Bearer <hidden>";
        } else {
            out += line;
        }
        // A last line without a newline stays without one.
        if (nl != std::string_view::npos) out += '\n';
        pos = end + 1;
    }
    static constexpr std::string_view key = "client_secret=";
    for (size_t at = 0; (at = out.find(key, at)) != std::string::npos;) {
        size_t start = at + key.size();
        size_t stop = out.find_first_of("&\r\n", start);
        if (stop == std::string::npos) stop = out.size();
        out.replace(start, stop - start, "<hidden>");
        // <hidden> has 8 characters, so the search resumes right behind the replacement.
        at = start + 8;
    }
    return out;
}

// Works on the raw text instead of parsed JSON, so a reply that is cut short or malformed is
// masked as well. A key not followed by a colon and an opening quote, as with a null token, is
// left as it stands.
std::string maskTokens(std::string_view body) {
    static constexpr std::string_view key = "\"access_token\"";
    std::string out(body);
    auto skipSpace = [&](size_t i) {
        while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
        return i;
    };
    for (size_t at = 0; (at = out.find(key, at)) != std::string::npos;) {
        size_t i = skipSpace(at + key.size());
        // Moved on before the checks, so that each continue resumes behind this key; otherwise the
        // loop would find the same one for ever.
        at += key.size();
        if (i >= out.size() || out[i] != ':') continue;
        i = skipSpace(i + 1);
        if (i >= out.size() || out[i] != '"') continue;
        // The scan below takes a backslash and the character after it as one step, so an escaped
        // quote does not end the value.
        size_t end = i + 1;
        while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
        // A backslash as the very last character carries end one past the size.
        if (end > out.size()) end = out.size();  // unterminated: hide the rest
        out.replace(i + 1, end - i - 1, "<hidden>");
        // From the opening quote at i, one step, 8 mask characters and the closing quote lead to i
        // + 10. For an unterminated value that is one past the size, where find returns npos.
        at = i + 10;
    }
    return out;
}

std::string client::readBody(const Response& resp) {
    std::string_view read = std::string_view(resp.Body).substr(0, MiB);
    if (!equalFold(trim(resp.Header.Get("Content-Encoding")), "gzip")) return std::string(read);
    auto [text, err] = gunzip(std::string(read), MiB);
    if (err) return fmt::format("Error reading body: {}", err);
    return text;
}

std::string client::loggedBody(const Response& resp) {
    return logExcerpt(maskTokens(readBody(resp)));
}

HTTPResult client::doRequest(const std::string& method, const std::string& host,
                             const std::string& path, const std::string& contentType,
                             const std::string& body, const requestLogger& lg, size_t replyLimit) {
    std::string fullPath = path.starts_with("/") ? path : "/" + path;
    HTTPRequest req;
    req.Method = method;
    req.URL = "https://" + host + fullPath;
    req.Body = body;
    req.Header = standardHeaders();
    if (method == "POST") req.Header.Set("Content-Type", contentType);
    // Made only where it is recorded or logged: it copies the body twice.
    auto dump = [&req] { return maskDump(dumpRequest(req)); };

    HTTPResult res;
    if (replyLimit == cl_.maxBody) {
        res = perform(req, cl_);
    } else {
        TransferOptions opts = cl_;
        opts.maxBody = replyLimit;
        res = perform(req, opts);
    }

    std::shared_ptr<Writer> rec;
    {
        LockGuard lock(settingsMu_);
        rec = recorder_;
    }
    if (rec) {
        if (method == "GET") {
            // Recording is a debugging aid; a failed write costs only the record.
            (void)rec->Write(recordGetEntry(path, dump()));
        } else {
            (void)rec->Write(
                recordPostEntry(req.URL, dump(), res.resp ? maskTokens(readBody(*res.resp)) : ""));
        }
    }

    std::string urlPath = fullPath.substr(0, fullPath.find('?'));
    // Kept whether or not this request logs: scripts ask for it through the local status.
    if (res.err) {
        noteFailure(fmt::format("HTTP {} error '{}': {}", method, urlPath, res.err));
    } else if (res.resp->StatusCode >= 400) {
        noteFailure(fmt::format("HTTP {} {} returned {}", method, urlPath, res.resp->Status));
    }
    if (!lg.enabled) return res;
    if (res.err) {
        lg(fmt::format("HTTP {} error '{}': {}", method, urlPath, res.err));
    } else if (res.resp->StatusCode == 301 || res.resp->StatusCode == 302) {
        lg(fmt::format("HTTP {} redirect to {}", method, res.resp->Header.Get("Location")));
    } else if (res.resp->StatusCode >= 400) {
        lg(fmt::format("HTTP {} {} returned {}", method, urlPath, res.resp->Status));
        std::string text = loggedBody(*res.resp);
        if (lg.verbose) {
            lg(fmt::format("===== REQUEST =====\n{}\n", logExcerpt(dump())));
            lg(fmt::format("===== RESPONSE =====\n{}{}\n", dumpResponseHead(*res.resp), text));
        } else {
            lg(fmt::format("HTTP {} {} response body: {}\n", method, urlPath, text));
        }
    } else if (lg.verbose) {
        lg(fmt::format("HTTP {} {} -> {}\n", method, urlPath, res.resp->Status));
    }
    return res;
}

HTTPResult client::Get(const std::string& path) {
    return doRequest("GET", HTTPServer(), path, "", "", processLogger());
}

HTTPResult client::Post(const std::string& path, const std::string& contentType,
                        const std::string& body) {
    return doRequest("POST", HTTPServer(), path, contentType, body, processLogger());
}

HTTPResult client::PostLimited(const std::string& path, const std::string& contentType,
                               const std::string& body, size_t replyLimit) {
    return doRequest("POST", HTTPServer(), path, contentType, body, processLogger(), replyLimit);
}

HTTPResult client::PostNolog(const std::string& path, const std::string& contentType,
                             const std::string& body) {
    return doRequest("POST", HTTPServer(), path, contentType, body, stdoutLogger());
}

HTTPResult client::PostTSS(const std::string& path, const std::string& contentType,
                           const std::string& body) {
    return doRequest("POST", TSSHostname(), path, contentType, body, stdoutLogger());
}

std::optional<std::string> client::Proxy() {
    LockGuard lock(settingsMu_);
    return proxy_;
}

void client::RecordHttp(std::shared_ptr<Writer> sink) {
    LockGuard lock(settingsMu_);
    recorder_ = std::move(sink);
}

Result<InstancePtr> client::Self() {
    auto [resp, err] = Get("/api/session/instance");
    if (err) return {nullptr, errorf("Error finding self href: {}", err).withCauseOf(err)};
    if (resp->StatusCode != 200) {
        Error e = errorf("Finding self href failed: {}", resp->Status);
        // With a token just granted, the instance lookup is refused or finds nothing only
        // for an account the credentials do not belong to.
        if (resp->StatusCode == 403 || resp->StatusCode == 404)
            e = e.withCause(Cause::AccountUnknown, resp->Status);
        return {nullptr, e};
    }
    std::string body = resp->Body.substr(0, std::min(resp->Body.size(), MiB));
    nlohmann::json obj;
    try {
        obj = nlohmann::json::parse(body);
    } catch (const std::exception& e) {
        return {nullptr,
                errorf("Error reading/decoding findSelf response: {}", logExcerpt(e.what()))};
    }
    if (obj.is_null()) obj = nlohmann::json::object();
    if (!obj.is_object())
        return {nullptr, errorf("Error reading/decoding findSelf response: cannot decode {} as "
                                "an object",
                                obj.type_name())};
    InstancePtr inst = newInstance(std::move(obj));
    if (inst->Href().empty())
        return {nullptr, errorf("Cannot find self href in response: {}", logExcerpt(body))};
    return {inst, {}};
}

void client::SetDebug(bool on) {
    debug_ = on;
}

Error client::SetProxy(const std::string& proxyUrl) {
    if (proxyUrl.empty()) {
        setProxyEnv("");
        LockGuard lock(settingsMu_);
        proxy_.reset();
        return {};
    }
    std::string text = proxyUrl;
    auto parsed = parseURL(text);
    if (parsed.err || !parsed.value.scheme.starts_with("http")) {
        text = "http://" + proxyUrl;
        parsed = parseURL(text);
        if (parsed.err) return errorf("Unable to parse proxy url {}: {}", proxyUrl, parsed.err);
    }
    {
        LockGuard lock(settingsMu_);
        proxy_ = text;
    }
    logf("Using external proxy at {}\n", parsed.value.host);
    setProxyEnv(proxyUrl);
    return {};
}

void client::SetTSSHostname(const std::string& host) {
    LockGuard lock(settingsMu_);
    tssServer_ = host;
}

std::string client::TSSHostname() {
    LockGuard lock(settingsMu_);
    return tssServer_;
}

void client::Stop() {
    LockGuard lock(mu_);
    stop_ = true;
}

bool client::Stopped() {
    LockGuard lock(mu_);
    return stop_;
}

std::string client::HTTPServer() {
    LockGuard lock(mu_);
    return httpServer_;
}

std::string client::WSServer() {
    LockGuard lock(mu_);
    return wsServer_;
}

std::string client::AgentID() {
    LockGuard lock(mu_);
    return agentId_;
}

Headers client::standardHeaders() {
    Headers h;
    LockGuard lock(mu_);
    if (!authToken_.empty()) h.Set("Authorization", "Bearer " + authToken_);
    if (!account_.empty()) h.Set("X-Account", account_);
    h.Set("X-API-VERSION", "1.5");
    h.Set("User-Agent", "Ostrevine");
    return h;
}

WSConnectionPtr client::WS() {
    LockGuard lock(mu_);
    return ws_;
}

void client::setWS(WSConnectionPtr conn) {
    LockGuard lock(mu_);
    ws_ = std::move(conn);
}

bool client::WSConnected() {
    LockGuard lock(mu_);
    return wsConnected_;
}

void client::setWSConnected(bool on) {
    LockGuard lock(mu_);
    wsConnected_ = on;
}

std::optional<PlatformFailure> client::LastFailure() {
    LockGuard lock(mu_);
    return lastFailure_;
}

void client::noteFailure(std::string message) {
    Time at = timeNow();
    LockGuard lock(mu_);
    lastFailure_ = PlatformFailure{std::move(message), at};
}

std::string client::AuthToken() {
    LockGuard lock(mu_);
    return authToken_;
}

}  // namespace ostrevo::qxclient
