// A platform client that does nothing: fakes derive from it and override only what a test uses.
#pragma once

#include "qxclient/client.h"

#include <memory>
#include <optional>
#include <string>

namespace ostrevo::testing {

// Requests fail with "unused", setters do nothing, the token is always valid.
class ClientStub : public qxclient::Client {
  public:
    bool AuthOK() override { return true; }
    net::HTTPResult Get(const std::string&) override { return unused(); }
    net::HTTPResult Post(const std::string&, const std::string&, const std::string&) override {
        return unused();
    }
    net::HTTPResult PostNolog(const std::string&, const std::string&, const std::string&) override {
        return unused();
    }
    net::HTTPResult PostTSS(const std::string&, const std::string&, const std::string&) override {
        return unused();
    }
    std::optional<std::string> Proxy() override { return std::nullopt; }
    Error ReAuthenticate() override { return {}; }
    void RecordHttp(std::shared_ptr<Writer>) override {}
    Result<qxclient::InstancePtr> Self() override { return {nullptr, Error("unused")}; }
    void SetDebug(bool) override {}
    Error SetProxy(const std::string&) override { return {}; }
    void SetTSSHostname(const std::string&) override {}
    void StartAuth(const std::string&, const std::string&) override {}
    void Stop() override {}
    bool Stopped() override { return false; }
    std::string TSSHostname() override { return ""; }
    std::string AgentID() override { return "qx-instance-stub"; }
    Time Now() override { return ostrevo::timeNow(); }
    void StartWebsocket() override {}
    Error WSSendRaw(const std::string&) override { return Error("unused"); }
    Error WSSelfCheck() override { return Error("unused"); }

  private:
    static net::HTTPResult unused() { return {nullptr, Error("unused")}; }
};

}  // namespace ostrevo::testing
