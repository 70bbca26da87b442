// The system's own trust store where OpenSSL does not read it by itself.
#pragma once

#include <openssl/ssl.h>

namespace ostrevo {

// libcurl's CURLOPT_SSL_OPTIONS bits that make it verify against the system
// store (0 where OpenSSL's default paths are that store).
long systemTrustCurlOptions();
// Adds the system's trusted roots to store (nothing where OpenSSL's default
// paths already are them).
void addSystemTrust(X509_STORE* store);

}  // namespace ostrevo
