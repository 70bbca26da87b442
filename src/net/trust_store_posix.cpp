// Here OpenSSL's default paths are the system store, and SSL_CERT_FILE /
// SSL_CERT_DIR select another: nothing to add.
#include "net/trust_store_impl.h"

namespace ostrevo::net {

void addSystemTrust(X509_STORE*) {}

}  // namespace ostrevo::net
