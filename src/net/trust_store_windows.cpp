// OpenSSL built for Windows knows no system store of its own: its default
// paths point at files nobody installs. The trusted roots live in the
// system's certificate store, copied here into the store that every TLS
// connection of the process shares.
#include "net/trust_store_impl.h"

#include <openssl/x509.h>

#include <winsock2.h>
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <windows.h>

#include <wincrypt.h>

namespace ostrevo::net {

void addSystemTrust(X509_STORE* store) {
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (!roots) return;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (!x) continue;
        // A root already present (the override's own) is no failure.
        X509_STORE_add_cert(store, x);
        X509_free(x);
    }
    CertCloseStore(roots, 0);
}

}  // namespace ostrevo::net
