// A small client of the container engine's HTTP API: listings, inspection, the
// event stream and one-shot statistics, over a unix socket, a named pipe or TCP.
#pragma once

#include "base/error.h"
#include "net/message.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo::docker {

// The API version of listings, inspection and events.
inline constexpr const char* apiVersion = "v1.41";
// The API version of the statistics document.
inline constexpr const char* statsAPIVersion = "v1.19";

struct EngineInfo {
    std::string ID;
    int64_t MemTotal = 0;  // bytes
    int64_t NCPU = 0;
};

struct Image {
    std::string ID;
    std::vector<std::string> RepoTags;
};

struct Container {
    std::string ID;
    std::vector<std::string> Names;
};

struct ContainerDetails {
    std::string ID;
    std::string Name;               // with its leading "/"
    std::string Image;              // image id
    int64_t Memory = 0;             // limit, bytes; 0 means none
    int64_t MemoryReservation = 0;  // bytes
    int64_t CpuQuota = 0;
};

struct Event {
    std::string Status;
    std::string ID;
    std::map<std::string, std::string> Attributes;  // the actor's
    bool empty() const { return Status.empty() && ID.empty(); }
};

using EventCallback = std::function<void(const Event&)>;

// The engine URL split into what the transport needs: the base URL requests are
// built on and, for unix:// hosts, the socket path, for npipe:// hosts the pipe
// (npipe:////./pipe/docker_engine names \\.\pipe\docker_engine).
struct EngineEndpoint {
    std::string baseURL;
    std::string socketPath;
    std::string pipeName;
};
Result<EngineEndpoint> parseEngineHost(const std::string& host);

// Decoders of engine replies; fields the engine leaves out stay empty.
Result<EngineInfo> decodeInfo(std::string_view body);
Result<std::vector<Image>> decodeImages(std::string_view body);
Result<std::vector<Container>> decodeContainers(std::string_view body);
Result<ContainerDetails> decodeContainer(std::string_view body);
// One line of the event stream; an error for a line that is not an event object.
Result<Event> decodeEvent(std::string_view line);

// Splits the event stream into lines as bytes arrive and hands each decoded
// event on; bad lines are logged and dropped.
class EventLineReader {
  public:
    explicit EventLineReader(EventCallback cb) : cb_(std::move(cb)) {}
    void feed(std::string_view chunk);

  private:
    EventCallback cb_;
    std::string pending_;
    bool skipping_ = false;  // inside a line that grew over the limit
};

class Engine {
  public:
    virtual ~Engine() = default;
    virtual Result<EngineInfo> Info() = 0;
    virtual Result<std::vector<Image>> ListImages(bool all) = 0;
    virtual Result<std::vector<Container>> ListContainers(bool all, bool size,
                                                          const std::string& filters) = 0;
    virtual Result<ContainerDetails> InspectContainer(const std::string& id) = 0;
    virtual Error InspectImage(const std::string& id) = 0;
    // Calls cb for each event, on a task of the client's, until StopAllMonitorEvents.
    // A broken stream is opened again with a growing pause; errors (when set) hears why
    // it broke and resumed (when set) that it stands again, so missed events can be
    // made up for.
    virtual Error StartMonitorEvents(EventCallback cb, std::function<void(const Error&)> errors,
                                     const std::string& filters,
                                     std::function<void()> resumed = {}) = 0;
    virtual void StopAllMonitorEvents() = 0;
    // A GET of an absolute URL through the client's own transport.
    virtual net::HTTPResult Get(const std::string& url) = 0;
    // The base URL of requests, as text.
    virtual std::string URL() const = 0;
};

using EnginePtr = std::shared_ptr<Engine>;

// Bytes of one engine reply (listing, inspection, statistics) that are read; a longer
// reply fails as too large. Lowered by tests.
extern size_t engineReplyLimit;

// Makes a client for the engine URL; replaceable for tests.
extern std::function<Result<EnginePtr>(const std::string& host)> newEngineClient;

}  // namespace ostrevo::docker
