// A read-only view of the instance resource: the decoded object kept as it came,
// read through accessors that tolerate missing or mistyped values.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>

namespace ostrevo::qxclient {

class Instance {
  public:
    virtual ~Instance() = default;
    virtual int CloudID() const = 0;
    virtual nlohmann::json CloudSpecificAttributes() const = 0;
    virtual std::string Href() const = 0;
    virtual std::map<std::string, std::string> Links() const = 0;
    virtual std::string MonitoringID() const = 0;
    virtual std::string MonitoringServer() const = 0;
    virtual std::string State() const = 0;
};

using InstancePtr = std::shared_ptr<const Instance>;

// The view over one decoded instance object.
InstancePtr newInstance(nlohmann::json object);

}  // namespace ostrevo::qxclient
