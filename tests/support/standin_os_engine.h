// The stand-in engine on the platform's own local transport: a unix socket here,
// a named pipe on Windows, so that the engine client's cases run on both.
#pragma once

#include "support/standin_answers.h"
#include "support/testutil.h"

#include <memory>
#include <string>

namespace ostrevo::testing {

// A stand-in engine listening on the platform's local transport (in dir where
// that is a file).
std::unique_ptr<StandInAnswers> startStandInEngine(const TempDir& dir);

// The platform's local transport ("unix" or "npipe"), the scheme of its hosts.
std::string localEngineScheme();

// A host of the local transport where no engine listens, and how the client's
// error for it begins.
struct AbsentEngine {
    std::string host;
    std::string errorStart;
};
AbsentEngine absentEngine(const TempDir& dir);

}  // namespace ostrevo::testing
