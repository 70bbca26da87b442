#include "net/handles_impl.h"

namespace ostrevo::net {

namespace {

struct closedAtThreadEnd {
    threadEasy easy;
    ~closedAtThreadEnd() { easy.closeHandle(); }
};
thread_local closedAtThreadEnd easyOfThread;

}  // namespace

threadEasy& ofThread() {
    return easyOfThread.easy;
}

}  // namespace ostrevo::net
