/*
 * Encrypts and decrypts through OpenSSL's EVP interfaces and turns its queued errors into Error
 * values. Both AES entry points check key and IV, then share one unpadded CBC routine and differ
 * in how they treat the tail of the data. GenRSAKey has to succeed before Decrypt can work, and
 * encryption under a peer's key uses the same padding and digests as Decrypt, so the two sides fit
 * together.
 */
#include "utils/crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <vector>

namespace svc::utils {

namespace {

const EVP_CIPHER *cbc_for(size_t key_len)
{
    switch (key_len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// cbc_blocks relies on this having passed: it hands the IV over as a bare pointer, and OpenSSL
// reads 16 bytes from it whatever the string's length.
Error check_key_iv(const std::string &key, const std::string &iv)
{
    if (cbc_for(key.size()) == nullptr) return Errorf("crypto/aes: invalid key size %zu", key.size());
    if (iv.size() != 16) return Error::New("invalid iv");
    return Error();
}

// Raw CBC over whole blocks (no padding).
Error cbc_blocks(const std::string &in, const std::string &key, const std::string &iv, std::string &out)
{
    out.clear();
    // Zero blocks count as success with empty output; DeviceAESEncrypt arrives here with data
    // shorter than 16 bytes.
    if (in.empty()) return Error();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return Error::New("crypto/aes: out of memory");
    std::string buf(in.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    // With padding off, the final step adds nothing and fails if the input was not a multiple of
    // 16 bytes, so callers must pass whole blocks.
    if (EVP_EncryptInit_ex(ctx.get(), cbc_for(key.size()), nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                           reinterpret_cast<const unsigned char *>(iv.data())) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(&buf[0]), &n1,
                          reinterpret_cast<const unsigned char *>(in.data()), (int)in.size()) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(&buf[0]) + n1, &n2) != 1) {
        return Errorf("crypto/aes: %s", OpenSSLErrorText().c_str());
    }
    buf.resize((size_t)(n1 + n2));
    out = std::move(buf);
    return Error();
}

std::string bio_text(BIO *bio)
{
    char *data = nullptr;
    // The pointer stays the BIO's property, so the text has to be copied before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, (size_t)n) : std::string();
}

Error encode_pem(EVP_PKEY *key, int selection, std::string &out)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // For an RSA key "type-specific" means the PKCS#1 layout; selection decides whether the
    // private key or just the public part is written.
    OSSL_ENCODER_CTX *ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
    if (ctx == nullptr || !bio) {
        OSSL_ENCODER_CTX_free(ctx);
        return Errorf("x509: %s", OpenSSLErrorText().c_str());
    }
    bool ok = OSSL_ENCODER_to_bio(ctx, bio.get()) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok) return Errorf("x509: %s", OpenSSLErrorText().c_str());
    out = bio_text(bio.get());
    return Error();
}

}  // namespace

std::string OpenSSLErrorText()
{
    unsigned long e = ERR_get_error();
    unsigned long last = e;
    // The queue is per thread and runs oldest first: with A, B, C queued the loop ends with C in
    // last and nothing left to mislead a later failure.
    while (e != 0) {
        last = e;
        e = ERR_get_error();
    }
    if (last == 0) return std::string();
    char buf[256];
    ERR_error_string_n(last, buf, sizeof(buf));
    return buf;
}

std::string PKCS5Padding(const std::string &data, size_t blockSize)
{
    // The pad length must fit in one byte, so other block sizes return the data unpadded.
    if (blockSize == 0 || blockSize > 255) return data;
    // For 16-byte blocks, 20 bytes give n = 16 - 4 = 12 and 32 bytes give n = 16.
    size_t n = blockSize - data.size() % blockSize;
    std::string out = data;
    out.append(n, (char)n);
    return out;
}

Error AESEncrypt(const std::string &plaintext, const std::string &key, const std::string &iv, std::string &out)
{
    out.clear();
    Error err = check_key_iv(key, iv);
    if (!err.ok()) return err;
    return cbc_blocks(PKCS5Padding(plaintext, 16), key, iv, out);
}

Error DeviceAESEncrypt(const std::string &data, const std::string &key, const std::string &iv, std::string &out)
{
    out.clear();
    Error err = check_key_iv(key, iv);
    if (!err.ok()) return err;
    // With 37 bytes, whole is 32: two blocks are encrypted and the last 5 bytes are copied.
    size_t whole = data.size() - data.size() % 16;
    std::string enc;
    err = cbc_blocks(data.substr(0, whole), key, iv, enc);
    if (!err.ok()) return err;
    out = enc + data.substr(whole);
    return Error();
}

Error GenRandStringBytes(size_t n, std::string &out)
{
    out.assign(n, '\0');
    if (n == 0) return Error();
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&out[0]), (int)n) != 1) {
        // Without this the caller could take the zero-filled buffer for random bytes.
        out.clear();
        return Errorf("crypto/rand: %s", OpenSSLErrorText().c_str());
    }
    return Error();
}

Error RSAHelper::GenRSAKey()
{
    EVP_PKEY *raw = EVP_RSA_gen(2048);
    if (raw == nullptr) return Errorf("crypto/rsa: %s", OpenSSLErrorText().c_str());
    std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
    std::string priv, pub;
    Error err = encode_pem(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, priv);
    if (!err.ok()) return err;
    err = encode_pem(key.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, pub);
    if (!err.ok()) return err;
    // Members change only after both encodings succeeded, so the key and its two texts belong
    // together.
    privateKey = std::move(key);
    privateKeyPem = std::move(priv);
    publicKeyPem = std::move(pub);
    return Error();
}

Error RSAHelper::Decrypt(const std::string &ciphertext, std::string &out) const
{
    out.clear();
    if (!privateKey) return Error::New("crypto/rsa: no private key");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(privateKey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    // The padding mode has to be set before the OAEP digests, which apply only to it; all three
    // must match the encrypting side.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
        return Errorf("crypto/rsa: %s", OpenSSLErrorText().c_str());
    }
    size_t len = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(ciphertext.data());
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, ciphertext.size()) != 1) {
        // Called only to empty the queue; the caller gets one fixed text without the reason.
        OpenSSLErrorText();
        return Error::New("crypto/rsa: decryption error");
    }
    std::string buf(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(&buf[0]), &len, in, ciphertext.size()) != 1) {
        OpenSSLErrorText();
        return Error::New("crypto/rsa: decryption error");
    }
    // The size query gave the modulus size, 256 bytes for a 2048-bit key; the second call put the
    // true plaintext length in len.
    buf.resize(len);
    out = std::move(buf);
    return Error();
}

std::unique_ptr<RSAHelper> NewRSAHelper() { return std::make_unique<RSAHelper>(); }

Error EncryptByThirdpartyPublicKey(const std::string &publicKeyPem, const std::string &plaintext, std::string &out)
{
    out.clear();
    if (publicKeyPem.find("-----BEGIN") == std::string::npos || publicKeyPem.size() > 16384)
        return Error::New("public key error");
    EVP_PKEY *raw = nullptr;
    for (const char *structure : {"type-specific", "SubjectPublicKeyInfo"}) {
        OSSL_DECODER_CTX *dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", structure, "RSA",
                                                               EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
        if (!dctx) continue;
        // The decoder advances both data and len, so each structure needs a fresh start.
        const auto *data = reinterpret_cast<const unsigned char *>(publicKeyPem.data());
        size_t len = publicKeyPem.size();
        bool ok = OSSL_DECODER_from_data(dctx, &data, &len) == 1;
        OSSL_DECODER_CTX_free(dctx);
        if (ok && raw) break;
        raw = nullptr;
    }
    // A PKCS#1 miss leaves errors queued even when the SPKI attempt succeeds; they are dropped
    // here.
    OpenSSLErrorText();
    if (!raw) return Error::New("public key error");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
        return Errorf("crypto/rsa: %s", OpenSSLErrorText().c_str());
    }
    const auto *in = reinterpret_cast<const unsigned char *>(plaintext.data());
    size_t len = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plaintext.size()) != 1) {
        OpenSSLErrorText();
        return Error::New("crypto/rsa: message too long for RSA key size");
    }
    std::string buf(len, '\0');
    // OAEP with SHA-1 uses 42 bytes of the modulus size, so a 2048-bit key takes at most 256 - 42
    // = 214 bytes of plaintext.
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(&buf[0]), &len, in, plaintext.size()) != 1) {
        OpenSSLErrorText();
        return Error::New("crypto/rsa: message too long for RSA key size");
    }
    buf.resize(len);
    out = std::move(buf);
    return Error();
}

}  // namespace svc::utils
