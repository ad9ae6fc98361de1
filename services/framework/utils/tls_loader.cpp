/*
 * Reads a certificate chain and key from PEM text, checks that they belong together and installs
 * them in an SSL context. LoadFromPemFile looks at the first PEM block of the key file: without a
 * DEK-Info header both texts go straight to X509KeyPair; with one the key is decrypted, parsed by
 * parsePrivateKey and written out again as plain PKCS#8 text, so that X509KeyPair does the pairing
 * in both cases.
 */
#include "utils/tls_loader.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "config/service_config.h"
#include "log/log.h"
#include "utils/crypto.h"

namespace svc::utils {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr mem_bio(const std::string &text)
{
    return BioPtr(BIO_new_mem_buf(text.data(), (int)text.size()), BIO_free);
}

// Refuses any pass phrase: a key that needs one must come with DEK-Info.
int no_password(char *, int, int, void *) { return -1; }

// OpenSSL calls this for the pass phrase and takes the return value as its length. A phrase longer
// than the buffer is refused rather than cut, since a cut one would give a wrong key.
int given_password(char *buf, int size, int, void *user)
{
    const std::string *pw = static_cast<const std::string *>(user);
    if (pw == nullptr || (int)pw->size() > size) return -1;
    memcpy(buf, pw->data(), pw->size());
    return (int)pw->size();
}

// Tries one encoding of a key; structure and type narrow what the decoder accepts, and a null type
// admits any algorithm. The result is set only on success.
bool decode_der(const std::string &der, const char *structure, const char *type, std::shared_ptr<EVP_PKEY> &out)
{
    EVP_PKEY *pkey = nullptr;
    OSSL_DECODER_CTX *ctx =
        OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, type, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
    if (ctx == nullptr) return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    size_t len = der.size();
    bool ok = OSSL_DECODER_from_data(ctx, &p, &len) == 1 && pkey != nullptr;
    OSSL_DECODER_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(pkey);
        // A failed try is normal while parsePrivateKey goes through the formats; its errors must
        // not stay in the thread's queue, where later error checks would find them.
        ERR_clear_error();
        return false;
    }
    out.reset(pkey, EVP_PKEY_free);
    return true;
}

}  // namespace

Error TLSCertificate::ApplyTo(SSL_CTX *ctx) const
{
    if (empty()) return Error::New("tls: no certificate");
    if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return Errorf("tls: %s", OpenSSLErrorText().c_str());
    // The chain calls act on the context's current certificate, so the leaf has to be set first.
    // The add1 call takes a reference of its own, and this object keeps its own.
    for (const auto &c : chain) {
        if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) return Errorf("tls: %s", OpenSSLErrorText().c_str());
    }
    if (SSL_CTX_use_PrivateKey(ctx, privateKey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return Errorf("tls: %s", OpenSSLErrorText().c_str());
    return Error();
}

Error X509KeyPair(const std::string &certPem, const std::string &keyPem, TLSCertificate &out)
{
    // Emptied first and filled only at the end, so after a failure out holds no half-loaded pair.
    out = TLSCertificate();
    TLSCertificate cert;
    {
        BioPtr bio = mem_bio(certPem);
        for (;;) {
            X509 *x = PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr);
            if (x == nullptr) break;
            std::shared_ptr<X509> p(x, X509_free);
            if (!cert.leaf) cert.leaf = p;
            else cert.chain.push_back(p);
        }
        ERR_clear_error();
    }
    if (!cert.leaf) return Error::New("tls: failed to find any PEM data in certificate input");
    {
        BioPtr bio = mem_bio(keyPem);
        EVP_PKEY *k = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr);
        ERR_clear_error();
        if (k == nullptr) return Error::New("tls: failed to parse private key");
        cert.privateKey.reset(k, EVP_PKEY_free);
    }
    if (X509_check_private_key(cert.leaf.get(), cert.privateKey.get()) != 1) {
        ERR_clear_error();
        return Error::New("tls: private key does not match public key");
    }
    out = std::move(cert);
    return Error();
}

Error TLSCertificateLoader::parsePrivateKey(const std::string &der, std::shared_ptr<EVP_PKEY> &out) const
{
    out.reset();
    if (decode_der(der, "type-specific", "RSA", out)) return Error();
    if (decode_der(der, "PrivateKeyInfo", nullptr, out)) {
        int id = EVP_PKEY_get_base_id(out.get());
        // The decoder was given no type, so other algorithms get this far; they are dropped here
        // and SEC 1 is not tried for them.
        if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519) return Error();
        out.reset();
        return Error::New("tls: found unknown private key type in PKCS#8 wrapping");
    }
    if (decode_der(der, "type-specific", "EC", out)) return Error();
    return Error::New("tls: failed to parse private key");
}

Error TLSCertificateLoader::LoadFromPemFile(const std::string &certFile, const std::string &keyFile,
                                            const std::string &keyPassword, TLSCertificate &out) const
{
    out = TLSCertificate();
    std::string certPem, keyPem;
    Error err = config::ReadWholeFile(certFile, certPem);
    if (!err.ok()) return err;
    err = config::ReadWholeFile(keyFile, keyPem);
    if (!err.ok()) return err;

    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    {
        BioPtr bio = mem_bio(keyPem);
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            ERR_clear_error();
            return Error::New("no PEM data is found in key file");
        }
    }
    // OPENSSL_free is a macro and cannot be passed as a deleter, hence the lambdas.
    std::unique_ptr<char, void (*)(void *)> name_guard(name, [](void *p) { OPENSSL_free(p); });
    std::unique_ptr<char, void (*)(void *)> header_guard(header, [](void *p) { OPENSSL_free(p); });
    std::unique_ptr<unsigned char, void (*)(void *)> data_guard(data, [](void *p) {
        OPENSSL_free(p);
    });

    if (header == nullptr || strstr(header, "DEK-Info") == nullptr) return X509KeyPair(certPem, keyPem, out);

    EVP_CIPHER_INFO cipher;
    if (PEM_get_EVP_CIPHER_INFO(header, &cipher) != 1) {
        return Errorf("x509: %s", OpenSSLErrorText().c_str());
    }
    std::string pw = keyPassword;
    // Decrypts data in place and sets len to the plain length. A wrong phrase usually shows as bad
    // padding; when the padding fits by chance, it is left to parsePrivateKey to fail.
    if (PEM_do_header(&cipher, data, &len, given_password, &pw) != 1) {
        OPENSSL_cleanse(&pw[0], pw.size());
        std::string why = OpenSSLErrorText();
        return Errorf("x509: decryption password incorrect%s%s", why.empty() ? "" : ": ", why.c_str());
    }
    OPENSSL_cleanse(&pw[0], pw.size());
    log::Plain("LoadFromPemFile x509.DecryptPEMBlock success");

    std::string der(reinterpret_cast<char *>(data), (size_t)len);
    // data_guard only frees the memory, so the plain key is wiped by hand; OPENSSL_cleanse is not
    // optimised away as a memset before a free may be.
    OPENSSL_cleanse(data, (size_t)len);
    std::shared_ptr<EVP_PKEY> key;
    err = parsePrivateKey(der, key);
    OPENSSL_cleanse(&der[0], der.size());
    if (!err.ok()) {
        log::Plain("LoadFromPemFile parsePrivateKey failed,", err);
        return err;
    }

    BioPtr out_bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!out_bio || PEM_write_bio_PKCS8PrivateKey(out_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        err = Errorf("x509: %s", OpenSSLErrorText().c_str());
        log::Plain("LoadFromPemFile MarshalPKCS8PrivateKey failed,", err);
        return err;
    }
    char *pem = nullptr;
    long pem_len = BIO_get_mem_data(out_bio.get(), &pem);
    // The pointer leads into memory out_bio owns, so the text is copied for X509KeyPair and the
    // copy wiped afterwards.
    std::string pkcs8(pem, (size_t)(pem_len > 0 ? pem_len : 0));
    err = X509KeyPair(certPem, pkcs8, out);
    OPENSSL_cleanse(&pkcs8[0], pkcs8.size());
    return err;
}

}  // namespace svc::utils
