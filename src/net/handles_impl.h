// The libcurl state the transports of this folder share: global set-up, the
// connection shares and the per-thread handle.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <shared_mutex>

namespace ostrevo::net {

// Sets libcurl (and with it OpenSSL) up once per process.
void curlGlobalInit();

// Held shared by every read of the transport's environment variables and alone by
// setProxyEnv: the environment is not safe to change while it is read.
std::shared_mutex& transportEnvMu();

// The connection shares that go with one trust store: a connection verified
// against one store is never reused once another is in force.
struct CurlShares {
    CURLSH* share = nullptr;     // connections, DNS and TLS sessions
    CURLSH* sessions = nullptr;  // DNS and TLS sessions only
};
// The shares of the trust store of that generation; both null when a newer store
// is in force already (such a transfer shares nothing).
CurlShares sharesFor(uint64_t trustGeneration);

// Adds what a transfer opened to connectionsOpened().
void countConnections(long opened);

// One easy handle per thread, reset between transfers: creating one (with its own
// internal multi handle) for every request costs more than many small requests do.
struct threadEasy {
    CURL* handle = nullptr;
    bool busy = false;
    // The share the connections in the handle's own cache were made under: once
    // another is in force (a new trust store) they are not reused.
    CURLSH* ownConnectionsOf = nullptr;
    void closeHandle();  // with the connections it keeps
};
// The calling thread's, closed as the thread ends (handles_posix.cpp,
// handles_windows.cpp).
threadEasy& ofThread();

// Lends a transfer its handle: the thread's own when free and the transfer uses the
// shared caches, a fresh one otherwise (a callback that sends a request of its own,
// transfers that must not share).
class easyLease {
  public:
    // ownConnections: the share of a transfer that keeps its connections in the
    // thread's handle, null for one that uses the shared cache.
    easyLease(bool shared, CURLSH* ownConnections);
    ~easyLease();
    easyLease(const easyLease&) = delete;
    easyLease& operator=(const easyLease&) = delete;
    CURL* get() const { return h_; }

  private:
    CURL* h_ = nullptr;
    bool own_ = false;
};

}  // namespace ostrevo::net
