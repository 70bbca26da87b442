// The one trust store of the process.
#pragma once

#include <cstdint>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace ostrevo::net {

// The trust store every TLS connection of the process verifies against, libcurl's and
// the websocket's alike: SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's.
// Loaded once per location and content, then shared, so a new connection does not
// parse the bundle again. Returns a new reference (X509_STORE_free), or null.
// generation, when given, receives the store's: a later store has a larger one.
::x509_store_st* sharedTrustStore(uint64_t* generation = nullptr);
// Times a trust store was read from disk so far, for checking that it is shared.
uint64_t trustStoreLoads();

}  // namespace ostrevo::net
