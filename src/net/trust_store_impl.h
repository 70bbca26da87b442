// The system's own trust store where OpenSSL does not read it by itself.
#pragma once

#include <openssl/ssl.h>

namespace ostrevo::net {

// Adds the system's trusted roots to store (nothing where OpenSSL's default
// paths already are them).
void addSystemTrust(X509_STORE* store);

}  // namespace ostrevo::net
