/*
 * Puts the engine on a unix socket, engine.sock in the test's directory; absentEngine names
 * none.sock beside it, which nothing here creates, so connecting fails.
 */
#include "support/standin_os_engine.h"

#include "support/standin_engine.h"

namespace ostrevo::testing {

std::unique_ptr<StandInAnswers> startStandInEngine(const TempDir& dir) {
    return std::make_unique<StandInEngine>(dir.file("engine.sock"));
}

std::string localEngineScheme() {
    return "unix";
}

AbsentEngine absentEngine(const TempDir& dir) {
    std::string path = dir.file("none.sock");
    return {"unix://" + path, "dial unix " + path + ": connect: no such file or directory"};
}

}  // namespace ostrevo::testing
