/*
 * Makes, wraps and applies the password that media frames are encrypted with. A new password is
 * random bytes plus their hex form; MediaPasswordJSON serialises the hex form, and
 * EncryptMediaPasswordText seals such text under the latest master key into a dotted string that
 * DecryptMediaPasswordText takes apart again. MediaAESEncrypt works on the raw bytes, not on the
 * hex, so a password without them fails as soon as there is a whole block to encrypt.
 */
#include "storage/packager/media_encryption.h"

#include <openssl/evp.h>

#include <cinttypes>
#include <cstring>

#include "utils/crypto.h"
#include "utils/encoding.h"

namespace archivist::storage {

Error GenNewMediaPassword(MediaEncryptPassword &out)
{
    // Built in a local and moved out at the end, so a failing random source leaves the caller's
    // password as it was.
    MediaEncryptPassword p;
    Error err = svc::utils::GenRandStringBytes(32, p.encryptKeyBytes);
    if (err.failed()) return err;
    err = svc::utils::GenRandStringBytes(16, p.encryptIVBytes);
    if (err.failed()) return err;
    p.EncryptKey = svc::utils::HexEncode(p.encryptKeyBytes);
    p.EncryptIV = svc::utils::HexEncode(p.encryptIVBytes);
    out = std::move(p);
    return Error();
}

std::string MediaPasswordJSON(const MediaEncryptPassword &p)
{
    // The strings go in unescaped, which holds as long as they are hex digits.
    return svc::Sprintf("{\"encrypt_enable\":%" PRId64 ",\"encrypted_key\":\"%s\",\"iv\":\"%s\",\"iframe_len\":%" PRId64
                        ",\"aframe_len\":%" PRId64 ",\"pframe_len\":%" PRId64 "}",
                        p.EncryptEnable, p.EncryptKey.c_str(), p.EncryptIV.c_str(), p.EncryptIFrameLen,
                        p.EncryptAFrameLen, p.EncryptPFrameLen);
}

Error MediaAESEncrypt(const MediaEncryptPassword &p, const uint8_t *src, size_t len, uint8_t *dst, size_t dstCap)
{
    if (len > dstCap) return svc::Errorf("destBuf too small, want %d bytes", (int)len);
    // For len 100, blocks is 96: 96 bytes are encrypted and the last 4 copied. Below 16 bytes
    // everything is copied and the password is not even looked at.
    size_t blocks = len - len % 16;
    if (blocks == 0) {
        if (len) memcpy(dst, src, len);
        return Error();
    }
    // OpenSSL reads 32 and 16 bytes through the bare pointers whatever the strings hold, so the
    // sizes are checked first.
    if (p.encryptKeyBytes.size() != 32 || p.encryptIVBytes.size() != 16) return Error::New("invalid media password");
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return Error::New("EVP_CIPHER_CTX_new failed");
    int outl = 0, fin = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, (const unsigned char *)p.encryptKeyBytes.data(),
                                 (const unsigned char *)p.encryptIVBytes.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, dst, &outl, src, (int)blocks) == 1 &&
              EVP_EncryptFinal_ex(ctx, dst + outl, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || (size_t)(outl + fin) != blocks) return Error::New("aes encrypt failed");
    if (len > blocks) memcpy(dst + blocks, src + blocks, len - blocks);
    return Error();
}

std::string Base64URLPaddedEncode(const std::string &bytes) { return svc::utils::Base64URLPaddedEncode(bytes); }

bool Base64URLPaddedDecode(const std::string &text, std::string &out) { return svc::utils::Base64URLPaddedDecode(text, out); }

Error EncryptMediaPasswordText(const std::string &plain, const MasterKeys &keys, int64_t nowNs, std::string &out)
{
    const std::string &id = keys.second;
    // Without a map the iterator is a mere placeholder; the next line tests keys.first before it
    // compares the two.
    auto it = keys.first ? keys.first->find(id) : decltype(keys.first->end()){};
    if (!keys.first || it == keys.first->end()) return svc::Errorf("invalid latest master key %s", id.c_str());
    std::string rnd;
    Error err = svc::utils::GenRandStringBytes(16, rnd);
    if (err.failed()) return err;
    // The 16 hex characters themselves are the IV bytes and are not decoded;
    // DecryptMediaPasswordText passes them on in the same way.
    std::string iv = svc::utils::HexEncode(rnd).substr(0, 16);
    std::string cipher;
    err = svc::utils::AESEncrypt(plain, it->second, iv, cipher);
    if (err.failed()) return err;
    // The id must hold no dot, since decryption splits at the first three.
    out = std::to_string(nowNs) + "." + id + "." + iv + "." + Base64URLPaddedEncode(cipher);
    return Error();
}

Error DecryptMediaPasswordText(const std::string &text, const MasterKeys &keys, std::string &plain)
{
    std::string parts[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        // The first three parts end at a dot and the fourth takes the rest: "5.k1.<iv>.<data>"
        // gives "5", "k1", the IV and the data. The leading time is not checked.
        size_t dot = i < 3 ? text.find('.', pos) : std::string::npos;
        if (i < 3 && dot == std::string::npos) return Error::New("invalid media password text");
        parts[i] = text.substr(pos, i < 3 ? dot - pos : std::string::npos);
        pos = dot + 1;
    }
    if (parts[3].find('.') != std::string::npos || parts[2].size() != 16)
        return Error::New("invalid media password text");
    if (!keys.first) return Error::New("no master keys");
    auto it = keys.first->find(parts[1]);
    if (it == keys.first->end()) return svc::Errorf("master key %s not found", parts[1].c_str());
    std::string cipher;
    if (!Base64URLPaddedDecode(parts[3], cipher) || cipher.empty() || cipher.size() % 16)
        return Error::New("invalid media password ciphertext");
    const EVP_CIPHER *c = it->second.size() == 16   ? EVP_aes_128_cbc()
                          : it->second.size() == 24 ? EVP_aes_192_cbc()
                          : it->second.size() == 32 ? EVP_aes_256_cbc()
                                                    : nullptr;
    if (!c) return Error::New("invalid master key size");
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::string out(cipher.size(), '\0');
    int outl = 0, fin = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, c, nullptr, (const unsigned char *)it->second.data(),
                                        (const unsigned char *)parts[2].data()) == 1 &&
              EVP_DecryptUpdate(ctx, (unsigned char *)out.data(), &outl, (const unsigned char *)cipher.data(),
                                (int)cipher.size()) == 1 &&
              EVP_DecryptFinal_ex(ctx, (unsigned char *)out.data() + outl, &fin) == 1;
    if (ctx) EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Error::New("media password decrypt failed");
    // Padding is gone by now: 32 cipher bytes holding 20 plain ones give outl 16 and fin 4.
    out.resize((size_t)(outl + fin));
    plain = std::move(out);
    return Error();
}

}  // namespace archivist::storage
