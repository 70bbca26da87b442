#include "net/trust_store.h"

#include "base/os.h"
#include "net/handles_impl.h"
#include "net/trust_store_impl.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace ostrevo::net {

namespace {

std::atomic<uint64_t> trustLoads{0};

// What identifies the store on disk: the two locations and the bundle file's identity,
// so a bundle rewritten in place (or another SSL_CERT_FILE) is read afresh. Without
// either variable the system's own store is added too (where OpenSSL's default
// paths are not it).
struct trustKey {
    std::string file, dir;
    bool system = false;
    bool present = false;
    Time mtime{};
    bool operator==(const trustKey&) const = default;
};

trustKey currentTrustKey() {
    trustKey k;
    {
        std::shared_lock lock(transportEnvMu());  // in step with setProxyEnv
        k.file = osGetEnv("SSL_CERT_FILE").value_or("");
        k.dir = osGetEnv("SSL_CERT_DIR").value_or("");
    }
    k.system = k.file.empty() && k.dir.empty();
    if (k.file.empty()) k.file = X509_get_default_cert_file();
    if (k.dir.empty()) k.dir = X509_get_default_cert_dir();
    // Asked for every request, so one look at the file: its time of change, which a
    // bundle rewritten in place moves on. The system's own, to the tick: the C
    // runtime's stat on Windows gives whole seconds, within which a rewrite was missed.
    auto [times, err] = osFileTimes(k.file);
    k.present = !err;
    if (k.present) k.mtime = times.modification;
    return k;
}

// OpenSSL's own loaders: the bundle read whole (text around its blocks skipped), the
// directory consulted certificate by certificate as a chain asks for it.
X509_STORE* loadTrustStore(const trustKey& k) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    ++trustLoads;
    // libcurl sets these on the store of every connection it makes; set from the start,
    // they stay the same whichever connection comes first.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    if (k.present) X509_STORE_load_file(store, k.file.c_str());
    X509_STORE_load_path(store, k.dir.c_str());
    if (k.system) addSystemTrust(store);
    // A missing or unreadable location leaves an error behind; the store is still usable.
    ERR_clear_error();
    return store;
}

// The store in force. Each new one gets the next generation, which keeps the
// connections made under an earlier one from being reused.
struct trustCache {
    std::shared_mutex mu;
    trustKey key;
    X509_STORE* store = nullptr;
    uint64_t generation = 0;
};

trustCache& trustStoreCache() {
    static trustCache* cache = new trustCache();  // used by transfers until exit
    return *cache;
}

// A new reference to the store in force now (null when none can be made), read
// afresh when its key changed.
X509_STORE* currentTrust(uint64_t* generation) {
    trustKey k = currentTrustKey();
    trustCache& c = trustStoreCache();
    {
        // Every request comes here; only a changed bundle needs the lock alone.
        std::shared_lock lock(c.mu);
        if (c.store && c.key == k) {
            X509_STORE_up_ref(c.store);
            if (generation) *generation = c.generation;
            return c.store;
        }
    }
    std::lock_guard lock(c.mu);
    if (!c.store || !(c.key == k)) {
        X509_STORE* fresh = loadTrustStore(k);
        if (!fresh) return nullptr;
        if (c.store) X509_STORE_free(c.store);
        c.store = fresh;
        c.key = k;
        ++c.generation;
    }
    X509_STORE_up_ref(c.store);
    if (generation) *generation = c.generation;
    return c.store;
}

}  // namespace

::x509_store_st* sharedTrustStore(uint64_t* generation) {
    curlGlobalInit();
    return currentTrust(generation);
}

uint64_t trustStoreLoads() {
    return trustLoads.load();
}

}  // namespace ostrevo::net
