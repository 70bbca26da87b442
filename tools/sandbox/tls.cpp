// Certificates made fresh at every start, so no key is ever built in or left behind.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "sandbox/net.h"

namespace ostrevo::sandbox::detail {
namespace {

// Builds a short-lived certificate authority and a server certificate signed by it, then returns
// both certificates and the server's private key as PEM text. makeTlsMaterial creates the CA
// first, because newCert takes the server certificate's issuer name, authority key identifier and
// signature from it. The CA's private key is not part of the result and is freed on return. A
// failed check throws, and the unique_ptr owners release whatever was built so far.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("sandbox TLS setup failed: ") + what);
}

Key newKey() {
    Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(k != nullptr, "EC key generation");
    return k;
}

// The context lets "hash" and "keyid:always" be worked out from the certificates themselves, so
// the subject's public key must be set before this is called.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, value);
    // X509_add_ext stores a copy, so ext is freed here either way, and before the check that may
    // throw.
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    check(ok == 1, "adding an extension");
}

// Pass issuer and issuerKey together, or both null for a self-signed certificate.
Cert newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool isCA) {
    Cert c(X509_new());
    check(c != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(c.get(), 2) == 1, "version");
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit (0xff becomes 0x7f) keeps the serial positive within eight DER bytes,
    // with no padding byte.
    serial[0] &= 0x7f;
    uint64_t s = 0;
    for (unsigned char b : serial) s = (s << 8) | b;
    check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(c.get()), s) == 1, "serial");
    // Starting a day in the past tolerates a client whose clock runs slow.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
    check(X509_set_pubkey(c.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Ostrevo sandbox"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509* iss = issuer ? issuer : c.get();
    check(X509_set_issuer_name(c.get(), X509_get_subject_name(iss)) == 1, "issuer");
    if (isCA) {
        addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExt(c.get(), iss, NID_subject_key_identifier, "hash");
    } else {
        addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
        addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
        // Clients match the host against these entries, so connecting under another name fails
        // verification.
        addExt(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExt(c.get(), iss, NID_subject_key_identifier, "hash");
        // Copied from the issuer's subject key identifier, which the CA branch must therefore have
        // added.
        addExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because it covers every field above; success returns the signature's
    // length, not 1.
    check(X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return c;
}

std::string bioText(BIO* b) {
    char* data = nullptr;
    // The buffer belongs to the BIO and has no terminating NUL, hence the copy by length.
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string certPem(X509* c) {
    std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
    check(b && PEM_write_bio_X509(b.get(), c) == 1, "writing a certificate");
    return bioText(b.get());
}

std::string keyPem(EVP_PKEY* k) {
    std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
    // With no cipher given, the key is written unencrypted.
    check(b && PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a key");
    return bioText(b.get());
}

}  // namespace

TlsMaterial makeTlsMaterial() {
    Key caKey = newKey();
    Cert ca = newCert(caKey.get(), "Ostrevo sandbox CA", nullptr, nullptr, true);
    Key srvKey = newKey();
    Cert srv = newCert(srvKey.get(), "127.0.0.1", ca.get(), caKey.get(), false);
    return TlsMaterial{certPem(ca.get()), certPem(srv.get()), keyPem(srvKey.get())};
}

}  // namespace ostrevo::sandbox::detail
