/*
 * Seals a password in two layers and opens it again. Seal lets EncryptContent encrypt the text
 * under a new work key and EncryptWorkKey encrypt that key under the current master key;
 * DecryptContent undoes the layers in reverse. It finds the master key by the id kept with the
 * secret, so older secrets open for as long as the table holds their key. The two Encrypt
 * functions report failure through empty outputs, which Seal turns into an Error.
 */
#include "fleetreg/core/content_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "config/keld_agent_client.h"
#include "log/log.h"
#include "utils/crypto.h"
#include "utils/encoding.h"

namespace fleetreg::crypto {

namespace log = svc::log;
using svc::Error;

namespace {
// The 248 and 62 in GetRandomNewString depend on these being 62 characters; a changed alphabet
// needs both recomputed.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The length is in bytes. nullptr for any other length is what encryptAES and decryptAES use to
// refuse a key.
const EVP_CIPHER *cipherFor(size_t keyLen)
{
    switch (keyLen) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}
}  // namespace

Error GetRandomNewString(size_t n, std::string &out)
{
    out.clear();
    out.reserve(n);
    while (out.size() < n) {
        unsigned char b[64];
        if (RAND_bytes(b, sizeof b) != 1) return Error::New("rand failed");
        for (unsigned char c : b) {
            // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
            if (c >= 248) continue;
            // Bytes 61 and 247 both give '9' and byte 62 gives 'A' again, so each character is
            // reached by exactly four byte values.
            out.push_back(kAlphabet[c % 62]);
            if (out.size() == n) break;
        }
    }
    return Error();
}

Error encryptAES(const std::string &data, const std::string &key, const std::string &iv, std::string &out)
{
    if (cipherFor(key.size()) == nullptr) return Error::New("invalid key size");
    return svc::utils::AESEncrypt(data, key, iv, out);
}

Error decryptAES(const std::string &data, const std::string &key, const std::string &iv, std::string &out)
{
    const EVP_CIPHER *kind = cipherFor(key.size());
    if (kind == nullptr) return Error::New("invalid key size");
    // OpenSSL gets only a pointer to the iv and reads 16 bytes from it, so a shorter text would be
    // read past its end.
    if (iv.size() != 16) return Error::New("invalid iv");
    if (data.empty() || data.size() % 16 != 0) return Error::New("invalid data size");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return Error::New("cipher context");
    std::string buf(data.size(), '\0');
    int n = 0;
    // Padding is switched off, so EVP_DecryptUpdate returns all the blocks at once and no final
    // call is needed; the padding is removed by hand below.
    if (EVP_DecryptInit_ex(ctx.get(), kind, nullptr, (const unsigned char *)key.data(),
                           (const unsigned char *)iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), (unsigned char *)buf.data(), &n, (const unsigned char *)data.data(),
                          (int)data.size()) != 1)
        return Error::New("decrypt failed");
    buf.resize((size_t)n);
    // The last byte tells how many bytes to drop. A 6-byte text was padded with ten bytes of value
    // 10, so 16 - 10 leaves 6; a full block of 16s leaves the empty text. back() is valid because
    // data had at least one block.
    const unsigned pad = (unsigned char)buf.back();
    if (pad == 0 || pad > 16 || pad > buf.size()) return Error::New("invalid padding");
    buf.resize(buf.size() - pad);
    out.swap(buf);
    return Error();
}

// The outputs are assigned only after the last step has succeeded. The 32-character key selects
// AES-256, and the 16-character iv fills one block.
void EncryptContent(const std::string &plain, std::string &cipher, std::string &iv, std::string &workKey)
{
    cipher.clear();
    iv.clear();
    workKey.clear();
    std::string key, v, sealed;
    Error err = GetRandomNewString(32, key);
    if (err.failed()) {
        log::Errorf(" generate working key failed, %s", err.c_str());
        return;
    }
    err = GetRandomNewString(16, v);
    if (err.failed()) {
        log::Errorf("generate contact information iv failed, %s", err.c_str());
        return;
    }
    if (encryptAES(plain, key, v, sealed).failed()) return;
    cipher = svc::utils::Base64StdEncode(sealed);
    iv = v;
    workKey = key;
}

void EncryptWorkKey(const std::string &workKey, std::string &sealedKey, std::string &iv, std::string &masterKeyId)
{
    sealedKey.clear();
    iv.clear();
    masterKeyId.clear();
    auto [table, current] = svc::config::GetMasterKeyList();
    // find must not run on a null table. The default iterator used instead is never compared,
    // because the next line tests the table first.
    auto it = table ? table->find(current) : decltype(table->end()){};
    if (!table || current.empty() || it == table->end()) {
        log::Errorf("invalid latest master key %s", current.c_str());
        return;
    }
    std::string v, sealed;
    Error err = GetRandomNewString(16, v);
    if (err.failed()) {
        log::Errorf("API_Upload generate working iv failed, %s", err.c_str());
        return;
    }
    iv = v;
    masterKeyId = current;
    if (encryptAES(workKey, it->second, v, sealed).ok()) sealedKey = svc::utils::Base64StdEncode(sealed);
}

Error Seal(const std::string &plain, SealedSecret &out)
{
    out = SealedSecret();
    std::string workKey;
    EncryptContent(plain, out.Cipher, out.Iv, workKey);
    // Even an empty password encrypts to one full block, so an empty Cipher can only mean failure.
    if (out.Cipher.empty()) return Error::New("encrypt content failed");
    EncryptWorkKey(workKey, out.WorkKey, out.WorkKeyIv, out.MasterKeyId);
    std::fill(workKey.begin(), workKey.end(), '\0');
    // complete() catches any output EncryptWorkKey left empty. The reset keeps a half-filled
    // secret from reaching the caller.
    if (!out.complete()) {
        out = SealedSecret();
        return Error::New("no usable master key");
    }
    return Error();
}

// plain is emptied first and filled only at the very end, so after false it holds nothing of the
// secret.
bool DecryptContent(const SealedSecret &s, std::string &plain)
{
    plain.clear();
    if (!s.complete()) return false;
    auto [table, current] = svc::config::GetMasterKeyList();
    (void)current;
    if (!table) return false;
    // Looked up by the secret's own key id, not by the current one, which may have changed since
    // it was sealed.
    auto it = table->find(s.MasterKeyId);
    if (it == table->end()) return false;
    std::string cipher, sealedKey, workKey, out;
    if (!svc::utils::Base64StdDecode(s.Cipher, cipher) || cipher.empty()) return false;
    if (!svc::utils::Base64StdDecode(s.WorkKey, sealedKey)) return false;
    if (decryptAES(sealedKey, it->second, s.WorkKeyIv, workKey).failed()) return false;
    bool ok = decryptAES(cipher, workKey, s.Iv, out).ok();
    std::fill(workKey.begin(), workKey.end(), '\0');
    if (!ok) return false;
    plain.swap(out);
    return true;
}

}  // namespace fleetreg::crypto
