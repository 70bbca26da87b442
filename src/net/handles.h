// The reuse of libcurl handles and connections across transfers and threads.
#pragma once

#include <cstdint>
#include <memory>

namespace ostrevo::net {

// Frees the calling thread's reused transfer handle and TLS state now rather than
// at thread exit, for a thread whose end others wait for (a local connection's,
// the authentication loop's).
void releaseThreadTransfer();

// A thread's reused transfer handle with the connections it keeps, moved from one
// thread to another: a local connection keeps its platform connections while each
// of its requests is served by a thread of its own. Closed when destroyed.
class KeptTransfer {
  public:
    KeptTransfer();
    ~KeptTransfer();
    KeptTransfer(KeptTransfer&&) noexcept;
    KeptTransfer& operator=(KeptTransfer&&) noexcept;
    // Takes the calling thread's handle (none while one of its transfers runs);
    // what this held before is closed.
    void takeFromThread();
    // Makes the held handle the calling thread's; the thread's own is closed.
    void giveToThread();

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Connections opened so far by perform() (all kinds), for checking reuse.
uint64_t connectionsOpened();

}  // namespace ostrevo::net
