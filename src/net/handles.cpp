#include "net/handles.h"

#include "net/handles_impl.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrevo::net {

namespace {

// A share of connections, DNS answers and TLS sessions, reused
// by every transfer, whichever thread runs it; without connections for the
// transfers that keep theirs in their thread's own cache.
class CurlShare {
  public:
    explicit CurlShare(bool connections) {
        sh_ = curl_share_init();
        curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
        curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
        curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
        if (connections) curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    CURLSH* get() const { return sh_; }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<CurlShare*>(self)->mu_[slot(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<CurlShare*>(self)->mu_[slot(data)].unlock();
    }
    static size_t slot(curl_lock_data data) {
        auto i = static_cast<size_t>(data);
        return i < kSlots ? i : 0;
    }
    static constexpr size_t kSlots = CURL_LOCK_DATA_LAST;
    std::mutex mu_[kSlots];
    CURLSH* sh_ = nullptr;
};

}  // namespace

void curlGlobalInit() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

std::shared_mutex& transportEnvMu() {
    static std::shared_mutex mu;
    return mu;
}

namespace {

std::atomic<uint64_t> connectionCount{0};

// The shares in force and the generation of the trust store they go with. Earlier
// shares are kept, never used again (stores change only when SSL_CERT_FILE /
// SSL_CERT_DIR or the bundle do).
struct shareCache {
    std::mutex mu;
    uint64_t generation = 0;
    CurlShare* share = nullptr;
    CurlShare* sessions = nullptr;
    std::vector<CurlShare*> retired;
};

shareCache& shares() {
    static shareCache* cache = new shareCache();  // used by transfers until exit
    return *cache;
}

}  // namespace

CurlShares sharesFor(uint64_t trustGeneration) {
    shareCache& c = shares();
    std::lock_guard lock(c.mu);
    if (trustGeneration < c.generation) return {};
    if (!c.share || trustGeneration > c.generation) {
        if (c.share) c.retired.push_back(c.share);
        if (c.sessions) c.retired.push_back(c.sessions);
        c.share = new CurlShare(true);
        c.sessions = new CurlShare(false);
        c.generation = trustGeneration;
    }
    return {c.share->get(), c.sessions->get()};
}

void countConnections(long opened) {
    connectionCount += static_cast<uint64_t>(std::max(0L, opened));
}

uint64_t connectionsOpened() {
    return connectionCount.load();
}

void threadEasy::closeHandle() {
    if (handle) curl_easy_cleanup(handle);
    handle = nullptr;
}

easyLease::easyLease(bool shared, CURLSH* ownConnections) {
    threadEasy& easyOfThread = ofThread();
    if (shared && !easyOfThread.busy) {
        if (easyOfThread.handle && ownConnections &&
            easyOfThread.ownConnectionsOf != ownConnections) {
            easyOfThread.closeHandle();  // closes what it kept
        }
        if (ownConnections) easyOfThread.ownConnectionsOf = ownConnections;
        if (!easyOfThread.handle)
            easyOfThread.handle = curl_easy_init();
        else
            curl_easy_reset(easyOfThread.handle);
        if (easyOfThread.handle) {
            easyOfThread.busy = true;
            own_ = true;
            h_ = easyOfThread.handle;
            return;
        }
    }
    h_ = curl_easy_init();
}

easyLease::~easyLease() {
    if (own_)
        ofThread().busy = false;
    else if (h_)
        curl_easy_cleanup(h_);
}

void releaseThreadTransfer() {
    threadEasy& easyOfThread = ofThread();
    if (!easyOfThread.busy) easyOfThread.closeHandle();
    // The thread's OpenSSL state (its error queue) too: freed at thread exit
    // otherwise, after whoever waits for the thread has already gone on.
    OPENSSL_thread_stop();
}

struct KeptTransfer::Parts {
    CURL* handle = nullptr;
    CURLSH* ownConnectionsOf = nullptr;
    void close() {
        if (handle) curl_easy_cleanup(handle);
        handle = nullptr;
    }
};

KeptTransfer::KeptTransfer() : parts_(std::make_unique<Parts>()) {}
KeptTransfer::~KeptTransfer() {
    if (parts_) parts_->close();
}
KeptTransfer::KeptTransfer(KeptTransfer&&) noexcept = default;
KeptTransfer& KeptTransfer::operator=(KeptTransfer&& other) noexcept {
    if (this != &other) {
        if (parts_) parts_->close();
        parts_ = std::move(other.parts_);
    }
    return *this;
}

void KeptTransfer::takeFromThread() {
    if (!parts_) parts_ = std::make_unique<Parts>();
    parts_->close();
    threadEasy& easyOfThread = ofThread();
    if (easyOfThread.busy) return;
    parts_->handle = std::exchange(easyOfThread.handle, nullptr);
    parts_->ownConnectionsOf = std::exchange(easyOfThread.ownConnectionsOf, nullptr);
}

void KeptTransfer::giveToThread() {
    threadEasy& easyOfThread = ofThread();
    if (easyOfThread.busy || !parts_) return;
    easyOfThread.closeHandle();
    easyOfThread.handle = std::exchange(parts_->handle, nullptr);
    easyOfThread.ownConnectionsOf = std::exchange(parts_->ownConnectionsOf, nullptr);
}

}  // namespace ostrevo::net
