// Loading of a TLS certificate chain and its private key from PEM files; the
// key may be encrypted with a pass phrase by the PEM encryption named in its
// "DEK-Info" header.  Such a key is decrypted, parsed and kept re-encoded as
// an unencrypted PKCS#8 key in memory only.
//
// Threads: TLSCertificateLoader holds no state; a loaded TLSCertificate is
// read-only and may be shared by every task (it holds references to the
// OpenSSL objects).
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"

namespace svc::utils {

struct TLSCertificate {
    std::shared_ptr<X509> leaf;
    std::vector<std::shared_ptr<X509>> chain;  // the certificates after the leaf
    std::shared_ptr<EVP_PKEY> privateKey;

    bool empty() const { return !leaf || !privateKey; }
    // Installs certificate, chain and key into an SSL context.
    Error ApplyTo(SSL_CTX *ctx) const;
};

class TLSCertificateLoader {
public:
    Error LoadFromPemFile(const std::string &certFile, const std::string &keyFile, const std::string &keyPassword,
                          TLSCertificate &out) const;
    // A DER private key: PKCS#1 RSA, then PKCS#8 (RSA, ECDSA or Ed25519
    // only), then SEC 1 EC when PKCS#8 did not parse.
    Error parsePrivateKey(const std::string &der, std::shared_ptr<EVP_PKEY> &out) const;
};

// Pairs the certificate PEM text with the key PEM text (all "CERTIFICATE"
// blocks of the first; the first private-key block of the second); the key
// must match the leaf certificate.
Error X509KeyPair(const std::string &certPem, const std::string &keyPem, TLSCertificate &out);

}  // namespace svc::utils
