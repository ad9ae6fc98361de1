// Small cryptographic helpers of the control services: AES-CBC of records
// (PKCS#5 padding) and of device media data (whole blocks only), random
// bytes, and the process's RSA key pair for the media-key exchange.
//
// Byte strings travel as std::string.  Every function reports failure by its
// error value and keeps nothing behind.
//
// Threads: the free functions share no state.  One RSAHelper is made per
// process and given its key once at start (GenRSAKey), before any task reads
// it; afterwards GetPublicKey and Decrypt may be called from any task.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "utils/error.h"

namespace svc::utils {

// data followed by n bytes of value n, n = blockSize - len % blockSize
// (1..blockSize: a whole block when the length is already a multiple).
std::string PKCS5Padding(const std::string &data, size_t blockSize);

// AES-128/192/256 (by the key's length) in CBC mode with PKCS#5 padding.
// Another key length fails with the key-size error, an IV that is not 16
// bytes with "invalid iv".
Error AESEncrypt(const std::string &plaintext, const std::string &key, const std::string &iv, std::string &out);

// AES-CBC without padding over the longest prefix of whole 16-byte blocks;
// the remaining 0..15 bytes are appended unencrypted.  Same length out.
Error DeviceAESEncrypt(const std::string &data, const std::string &key, const std::string &iv, std::string &out);

// n bytes from the system's cryptographic random source.
Error GenRandStringBytes(size_t n, std::string &out);

class RSAHelper {
public:
    RSAHelper() = default;
    // A 2048-bit RSA key with two primes and exponent 65537; fills the key
    // and both PEM texts.  On failure the helper is left unchanged.
    Error GenRSAKey();
    // PKCS#1 "RSA PUBLIC KEY" PEM text.
    const std::string &GetPublicKey() const { return publicKeyPem; }
    const std::string &GetPrivateKeyPem() const { return privateKeyPem; }
    // RSAES-OAEP with SHA-1 (OAEP and MGF1 hash), empty label.
    Error Decrypt(const std::string &ciphertext, std::string &out) const;

private:
    std::shared_ptr<EVP_PKEY> privateKey;
    std::string privateKeyPem;  // PKCS#1 "RSA PRIVATE KEY"
    std::string publicKeyPem;   // PKCS#1 "RSA PUBLIC KEY"
};

std::unique_ptr<RSAHelper> NewRSAHelper();

// RSAES-OAEP with SHA-1 (OAEP and MGF1 hash, empty label, randomised) under a
// peer's PKCS#1 "RSA PUBLIC KEY" PEM text (an SPKI "PUBLIC KEY" block is
// taken too).  A text without a PEM block fails with "public key error"; a
// plaintext longer than the key allows fails.
Error EncryptByThirdpartyPublicKey(const std::string &publicKeyPem, const std::string &plaintext, std::string &out);

// The last OpenSSL error as text ("" when none), clearing the queue.
std::string OpenSSLErrorText();

}  // namespace svc::utils
