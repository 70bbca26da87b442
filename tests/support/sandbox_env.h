// The agent's environment for a run against the sandbox (header-only: only the
// end-to-end tests, which link the sandbox, include it).
#pragma once

#include "sandbox/sandbox.h"
#include "support/testutil.h"

#include <map>
#include <string>

namespace ostrevo::testing {

// agentEnv(dir), trusting the sandbox's CA and asking its metadata service.
inline std::map<std::string, std::string> sandboxAgentEnv(const TempDir& dir,
                                                          const sandbox::Sandbox& sb) {
    auto e = agentEnv(dir);
    e["SSL_CERT_FILE"] = sb.caFile();
    e["ORV_METADATA_URL"] = sb.metadataUrl();
    return e;
}

}  // namespace ostrevo::testing
