#include "keldagent/utils/keld_cipher.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base64/base64.h"

#include <memory>
#include <vector>

namespace keld::utils {

using svc::Error;
using svc::Errorf;

namespace {

const EVP_CIPHER *CbcFor(size_t keyLen)
{
    switch (keyLen) {
    case 16:
        return EVP_aes_128_cbc();
    case 24:
        return EVP_aes_192_cbc();
    case 32:
        return EVP_aes_256_cbc();
    default:
        return nullptr;
    }
}

// The decoders stay the agent's own: they skip line ends and name the
// position of a bad character in their errors, which its callers report.
const char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Error Decode(const std::string &text, const char *alphabet, std::string &out)
{
    out.clear();
    int map[256];
    for (int &m : map) m = -1;
    for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = i;

    // Line ends are not part of the data; positions in errors count the input.
    std::string clean;
    std::vector<size_t> pos;
    clean.reserve(text.size());
    pos.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') continue;
        clean += text[i];
        pos.push_back(i);
    }
    auto illegal = [&](size_t at) { return Errorf("illegal base64 data at input byte %zu", at < pos.size() ? pos[at] : text.size()); };

    std::string result;
    result.reserve(clean.size() / 4 * 3);
    for (size_t q = 0; q < clean.size(); q += 4) {
        unsigned vals[4] = {0, 0, 0, 0};
        size_t have = 0;  // data characters in this quantum
        for (; have < 4 && q + have < clean.size(); ++have) {
            const unsigned char c = static_cast<unsigned char>(clean[q + have]);
            if (c == '=') break;
            if (map[c] < 0) return illegal(q + have);
            vals[have] = unsigned(map[c]);
        }
        if (have == 4) {
            const unsigned v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
            result += char((v >> 16) & 0xff);
            result += char((v >> 8) & 0xff);
            result += char(v & 0xff);
            continue;
        }
        // A short quantum must be "xx==" or "xxx=" and end the input.
        if (q + have >= clean.size()) return illegal(clean.size());
        if (have < 2) return illegal(q + have);
        for (size_t j = have; j < 4; ++j) {
            if (q + j >= clean.size()) return illegal(clean.size());
            if (clean[q + j] != '=') return illegal(q + j);
        }
        if (q + 4 != clean.size()) return illegal(q + 4);
        const unsigned v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6);
        result += char((v >> 16) & 0xff);
        if (have == 3) result += char((v >> 8) & 0xff);
        break;
    }
    out = std::move(result);
    return Error();
}

}  // namespace

Error PKCS5UnPadding(const std::string &data, std::string &out)
{
    out.clear();
    const size_t length = data.size();
    const size_t n = length == 0 ? 0 : static_cast<unsigned char>(data.back());
    if (n > length) return Errorf("length(%zu) smaller than unpadding(%zu)", length, n);
    if (n == 0 || n > 16) return Error::New("invalid padding");
    for (size_t i = length - n; i < length; ++i) {
        if (static_cast<unsigned char>(data[i]) != n) return Error::New("invalid padding");
    }
    out.assign(data, 0, length - n);
    return Error();
}

Error AESDecrypt(const std::string &cipher, const std::string &key, const std::string &iv, std::string &out)
{
    out.clear();
    const EVP_CIPHER *alg = CbcFor(key.size());
    if (alg == nullptr) return Errorf("crypto/aes: invalid key size %zu", key.size());
    if (cipher.empty() || cipher.size() % 16 != 0) return Errorf("invalid aes crypted, len: %zu", cipher.size());
    if (iv.size() != 16) return Error::New("invalid iv");

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(cipher.size(), '\0');
    int n1 = 0;
    int n2 = 0;
    // The pad is checked by PKCS5UnPadding, not by the library.
    bool ok = ctx != nullptr &&
              EVP_DecryptInit_ex(ctx.get(), alg, nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                                 reinterpret_cast<const unsigned char *>(iv.data())) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(&plain[0]), &n1,
                                reinterpret_cast<const unsigned char *>(cipher.data()), int(cipher.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(&plain[0]) + n1, &n2) == 1;
    if (!ok) {
        OPENSSL_cleanse(&plain[0], plain.size());
        return Error::New("aes decryption failed");
    }
    plain.resize(size_t(n1 + n2));
    Error err = PKCS5UnPadding(plain, out);
    OPENSSL_cleanse(&plain[0], plain.size());
    return err;
}

std::string SHA256Encrypt(const std::string &data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char *>(digest), sizeof(digest));
}

std::string Base64StdEncode(const std::string &bytes) { return qorv::base64::encode(bytes); }
std::string Base64URLEncode(const std::string &bytes)
{
    return qorv::base64::encode(bytes, qorv::base64::Alphabet::Url);
}
Error Base64StdDecode(const std::string &text, std::string &out) { return Decode(text, kStdAlphabet, out); }
Error Base64URLDecode(const std::string &text, std::string &out) { return Decode(text, kURLAlphabet, out); }

std::string HexEncode(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Error HexDecode(const std::string &text, std::string &out)
{
    out.clear();
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string result;
    result.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = val(text[i]);
        if (hi < 0) return Errorf("invalid hex byte %#02x at %zu", static_cast<unsigned char>(text[i]), i);
        if (i + 1 >= text.size()) return Error::New("odd length hex string");
        const int lo = val(text[i + 1]);
        if (lo < 0) return Errorf("invalid hex byte %#02x at %zu", static_cast<unsigned char>(text[i + 1]), i + 1);
        result += char(hi * 16 + lo);
    }
    out = std::move(result);
    return Error();
}

}  // namespace keld::utils
