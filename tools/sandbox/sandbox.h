// The sandbox platform: local stand-ins of the platform's services on loopback, used by the
// end-to-end tests and the demo. Every server listens on 127.0.0.1 with an ephemeral port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrevo::sandbox {

struct Request {
    std::string server;  // "api", "storage", "metadata", "tss", "keepalive"
    std::string method;  // "GET", "POST", ...
    std::string target;  // raw request target, path and query
    std::string path;    // without query
    std::string query;   // without '?'
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(std::string_view name) const;  // case-insensitive, "" if absent
    std::map<std::string, std::string> form() const;  // decoded x-www-form-urlencoded body
    // Every decoded form field in body order, repeated names ("tags[]") included.
    std::vector<std::pair<std::string, std::string>> formAll() const;
    // All values of one form field, in order.
    std::vector<std::string> formValues(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // wait before answering
    bool closeMidBody = false;           // send headers + half the body, then close
    std::string reason;                  // reason phrase; empty: the usual one for status
    // Filler bytes sent after body, made while sending, so a huge answer costs nothing here.
    uint64_t padding = 0;
    // Pace of the body (padding included) in bytes per second; zero: as fast as possible.
    uint64_t bytesPerSecond = 0;
};

using Handler = std::function<Reply(const Request&)>;

// One audit entry as the platform holds it.
struct AuditEntryRecord {
    uint64_t id = 0;
    std::string auditeeHref;
    std::string summary;           // latest summary
    std::string detail;            // all detail text, reassembled in order
    std::vector<int64_t> offsets;  // offset field of every accepted append, in order
    int rejectedAppends = 0;       // appends refused for a wrong offset
    // Appends whose offset lay before the end of the text held, their first bytes the same
    // as the text held from there: a retry of an append whose answer was lost. Only the
    // new part was added.
    int replayedAppends = 0;
};

// What the sandbox saw happen, for the live view of qx-sandbox.
struct Event {
    std::string kind;  // "auth", "declare", "state", "audit-create", "audit-append", "tags", ...
    std::string text;  // one human-readable line (audit-append: the appended text)
    uint64_t auditId = 0;
};

class Sandbox {
  public:
    Sandbox();   // starts every server; throws on failure
    ~Sandbox();  // stops them
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::string caFile() const;        // path of the CA certificate (PEM)
    std::string apiHost() const;       // "127.0.0.1:PORT" of the HTTPS API host
    std::string storageHost() const;   // HTTPS storage host (attachments, cookbooks)
    std::string metadataUrl() const;   // "http://127.0.0.1:PORT" plain-HTTP metadata service
    std::string tssHost() const;       // HTTPS time-series host
    std::string keepaliveUrl() const;  // "http://127.0.0.1:PORT" plain-HTTP keep-alive service

    // Scripting. A scripted reply for (server, method, path) takes precedence over the
    // built-in behaviour. once(): used for the next matching request only (queued in order);
    // always(): for every request until cleared. handle(): custom handler. always() and
    // handle() replace each other; once() replies go first. A method of "*" matches every
    // method; a path ending in "*" matches every path with that prefix.
    void once(const std::string& server, const std::string& method, const std::string& path,
              Reply r);
    void always(const std::string& server, const std::string& method, const std::string& path,
                Reply r);
    void handle(const std::string& server, const std::string& method, const std::string& path,
                Handler h);
    void clear(const std::string& server, const std::string& method, const std::string& path);

    // Faults. setDown(): while down, a server ("*": every one) ends its open connections,
    // websockets included, and closes new ones as soon as they are accepted; its port
    // stays. cutReplies(): the next n matching requests (matched as by once()) are served
    // as usual, platform state included, but only the first half of each answer's bytes (of its
    // status line when it has no body) is sent before the connection is closed.
    void setDown(const std::string& server, bool down);
    size_t refusedConnections(const std::string& server) const;  // closed while down
    void cutReplies(const std::string& server, const std::string& method, const std::string& path,
                    int n);

    // Every request received, in arrival order (all servers, or one server / path).
    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& server, const std::string& path) const;
    // Forgets the requests and websocket texts recorded so far (long benchmarks).
    void clearRecords();
    // Blocks (bounded, real time) until n requests to that path arrived; false on timeout.
    bool waitForRequests(const std::string& server, const std::string& path, size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // TCP connections accepted by one server so far (keep-alive reuse shows as few).
    size_t connections(const std::string& server) const;

    // Built-in platform state used by the default behaviour:
    void setInstance(nlohmann::json instance);  // body of GET /api/session/instance
    nlohmann::json instance() const;
    void setTokenLifetime(int seconds);  // expires_in of /api/oauth2 (default 7200)
    void setCredentials(std::string clientId, std::string clientSecret);  // 400 for others
    // Requests under /api/ (the token request aside) naming another account in X-Account
    // are answered 403 "account <id> not found". Unset: any account.
    void setAccount(std::string account);
    void setClockOffset(std::chrono::seconds offset);  // shifts every Date header sent

    // Declaration and lifecycle reports.
    std::vector<std::string> reportedStates() const;  // "state" of every report, in order
    std::vector<std::string> reportedKinds() const;   // "kind" of every report ("" if none)

    // Tags, per resource href. multi_add replaces a tag with the same key (the part before
    // the first "="), multi_delete removes exact tags.
    void setTags(const std::string& href, std::vector<std::string> tags);
    std::vector<std::string> tags(const std::string& href) const;

    // Bundles answered by "/api/corridon/booter/get_" + kind + "_bundle". Without one set,
    // the answer is an empty bundle whose runlist policy names the kind.
    void setBundle(const std::string& kind, nlohmann::json bundle);
    // Bundles answered by "/api/corridon/scheduler/bundle_" + kind (local runs). An audit id
    // of 0 in the bundle is replaced by the request's "audit_id" query value, as the platform
    // does; without one set, the answer is an empty bundle for that audit id.
    void setRunBundle(const std::string& kind, nlohmann::json bundle);

    // The login policy answered by "/api/corridon/booter/get_login_policy" (serialized form;
    // an empty policy until set), and the keys of "/api/corridon/key_server/retrieve_public_keys".
    void setLoginPolicy(nlohmann::json policy);
    void setPublicKey(const std::string& fingerprint, std::string key);

    // Answers to audit appends wait this long after the append was taken in (a slow
    // platform); 0, the default, answers at once.
    void setAppendDelay(std::chrono::milliseconds delay);

    // Audit entries created or appended to, in id order.
    std::vector<AuditEntryRecord> auditEntries() const;
    AuditEntryRecord auditEntry(uint64_t id) const;  // id 0 when unknown

    // Storage host: files served by GET on their path (query ignored).
    void addFile(const std::string& path, std::string bytes);
    // Most requests a server was handling at the same time (reading done, reply not yet sent).
    int maxConcurrent(const std::string& server = "storage") const;

    // Collectd text posted to the time-series host, one entry per post.
    std::vector<std::string> tssPosts() const;

    // Keep-alive service: every alive and dead request it answered with 200, in order, as
    // "alive <id>" and "dead <id>".
    std::vector<std::string> keepaliveCalls() const;
    // The next alive request is answered {"resurrected": true}, later ones as before.
    void resurrectOnce();

    // Router: the websocket "/router/connect" on the API host. The upgrade needs a token
    // issued here (else 401) and can be scripted to fail like any request (server "api").
    bool wsSend(const std::string& text, bool binary = false);  // to the newest open connection
    // Sends a message in the router's format; returns its uuid (a fresh one when empty).
    std::string wsRequest(const std::string& type, const std::string& path, nlohmann::json data,
                          int64_t expiresAt = 0, std::vector<std::string> tries = {},
                          std::string uuid = "");
    std::vector<std::string> wsReceived() const;  // text messages from the agent, in order
    bool waitForWsMessages(size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The reply envelope whose event's data names that request uuid; null on timeout.
    nlohmann::json waitForWsReply(const std::string& uuid, std::chrono::milliseconds timeout =
                                                               std::chrono::seconds(10)) const;
    // Blocks until n websocket connections were accepted in all; false on timeout.
    bool waitForWsConnections(size_t n,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    size_t wsConnections() const;  // upgrades accepted so far
    bool wsOpen() const;           // whether the newest connection is still open
    void wsClose();                // closes the newest connection from the server side
    void wsDrop();                 // ends the newest connection's TCP at once, no close frame
    // Sends the first fragment of a text message and then nothing more (a stalled message).
    bool wsSendPartial(const std::string& text);
    // While on, the router answers no ping (the newest connection and every later one).
    void wsWithholdPongs(bool on);
    // The next n upgrades are accepted and their connections dropped at once.
    void wsDropOnOpen(int n);
    // The next `times` upgrade requests are refused with that status and body.
    void wsRefuse(int status, const std::string& body, int times = 1);
    // Blocks until the agent acknowledged that uuid with {"ack":"<uuid>"}; false on timeout.
    bool waitForWsAck(const std::string& uuid,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Blocks until some text from the agent satisfies pred; false on timeout.
    bool waitForWsText(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Called (from server threads, one at a time) for everything worth showing a person.
    void setObserver(std::function<void(const Event&)> observer);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// A Quillet of a bundle built by quilletBundle().
struct BundleAttachment {
    std::string url;
    std::string fileName;
    std::string etag;
};
struct BundleScript {
    std::string name;
    std::string text;
    std::map<std::string, std::string> parameters;
    std::vector<BundleAttachment> attachments;
    std::string packages;
    int64_t id = 0;
};

// An executable bundle of Quillets in the platform's serialized form, as the booter and the
// scheduler send it.
nlohmann::json quilletBundle(const std::string& runlist, const std::string& thread,
                             const std::vector<BundleScript>& scripts, uint64_t auditId = 0);

// One user of a login policy built by loginPolicyObject().
struct LoginUserSpec {
    std::string uuid;
    std::string username;
    std::string commonName;
    bool superuser = false;
    std::vector<std::string> publicKeys;  // one per fingerprint; "" to be fetched
    std::vector<std::string> fingerprints;
};
// A user and a login policy in the platform's serialized form.
nlohmann::json loginUserObject(const LoginUserSpec& u);
nlohmann::json loginPolicyObject(uint64_t auditId, const std::vector<LoginUserSpec>& users);

// Decodes a x-www-form-urlencoded text ("+" is a blank, %XX a byte).
std::string formDecode(std::string_view s);

}  // namespace ostrevo::sandbox
