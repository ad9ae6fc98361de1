// The digests are OpenSSL's block functions, whose contexts are the layout
// this interface exposes; they are deprecated in OpenSSL 3 for new code but
// are the only ones that take a caller-held context of that layout.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "rtsp_digests.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "base/tolm_utils.h"
#include "base64/base64.h"

void MD5Init(MD5_CTX *ctx) { MD5_Init(ctx); }

void MD5Update(MD5_CTX *ctx, const void *data, uint32_t size)
{
    if (size == 0) return;
    MD5_Update(ctx, data, size);
}

void MD5Final(unsigned char digest[16], MD5_CTX *ctx)
{
    MD5_Final(digest, ctx);
    memset(ctx, 0, sizeof(*ctx));
}

int SHA256_RTSP_Init(SHA256_CTX *ctx) { return SHA256_Init(ctx); }
int SHA224_RTSP_Init(SHA256_CTX *ctx) { return SHA224_Init(ctx); }

int SHA256_RTSP_Update(SHA256_CTX *ctx, const void *data, uint64_t size)
{
    if (size == 0) return 1;
    return SHA256_Update(ctx, data, (size_t)size);
}

int SHA224_RTSP_Update(SHA256_CTX *ctx, const void *data, uint64_t size) { return SHA256_RTSP_Update(ctx, data, size); }

// OpenSSL's final step writes as many words as the context's md_len names
// (28 and 32 bytes, or md_len / 4 words for another length up to 32) and
// refuses a longer one.
int SHA256_RTSP_Final(unsigned char *digest, SHA256_CTX *ctx) { return SHA256_Final(digest, ctx); }
int SHA224_RTSP_Final(unsigned char *digest, SHA256_CTX *ctx) { return SHA256_Final(digest, ctx); }

void SHA256_RTSP_Transform(SHA256_CTX *ctx, const unsigned char *block) { SHA256_Transform(ctx, block); }

namespace {

unsigned char *one_call(int (*init)(SHA256_CTX *), const void *data, size_t size, unsigned char *digest)
{
    SHA256_CTX ctx;
    init(&ctx);
    SHA256_RTSP_Update(&ctx, data, size);
    SHA256_RTSP_Final(digest, &ctx);
    OPENSSL_cleanse(&ctx, sizeof(ctx));
    return digest;
}

}  // namespace

unsigned char *SHA256_RTSP(const void *data, size_t size, unsigned char *digest)
{
    static unsigned char own[SHA256_DIGEST_LENGTH];
    return one_call(SHA256_RTSP_Init, data, size, digest != nullptr ? digest : own);
}

unsigned char *SHA224_RTSP(const void *data, size_t size, unsigned char *digest)
{
    static unsigned char own[SHA224_DIGEST_LENGTH];
    return one_call(SHA224_RTSP_Init, data, size, digest != nullptr ? digest : own);
}

namespace Brakmont {
void sha256_block_data_order(SHA256_CTX *ctx, const void *data, size_t blocks)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < blocks; ++i) SHA256_Transform(ctx, p + 64 * i);
}
}  // namespace Brakmont

namespace {

size_t base64_into(char *out, const void *data, size_t size, qorv::base64::Alphabet alphabet)
{
    const std::string text = qorv::base64::encode(data, size, alphabet, true);
    memcpy(out, text.data(), text.size());
    return text.size();
}

}  // namespace

size_t base64_encode(char *out, const void *data, size_t size)
{
    return base64_into(out, data, size, qorv::base64::Alphabet::Standard);
}

size_t base64_encode_url(char *out, const void *data, size_t size)
{
    return base64_into(out, data, size, qorv::base64::Alphabet::Url);
}

size_t base64_decode(void *out, const char *text, size_t length)
{
    // Both alphabets at once: the URL alphabet's two characters are read as
    // the standard one's.
    std::string standard(text, length);
    for (char &c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    qorv::base64::DecodeRules rules;
    rules.invalid = qorv::base64::OnInvalid::CountAsZero;
    std::string bytes;
    qorv::base64::decode(standard, bytes, rules);
    memcpy(out, bytes.data(), bytes.size());
    return bytes.size();
}

size_t base16_encode(char *out, const void *data, size_t size)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = ToHex(p[i] >> 4);
        out[2 * i + 1] = ToHex(p[i] & 0x0f);
    }
    return 2 * size;
}

size_t base16_decode(void *out, const char *text, size_t length)
{
    auto digit = [](char c) {
        const unsigned char v = FromHex((unsigned char)c);
        return v > 15 ? 0 : v;
    };
    auto *p = static_cast<unsigned char *>(out);
    const size_t n = length / 2;
    for (size_t i = 0; i < n; ++i) p[i] = (unsigned char)(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    return n;
}

namespace {
const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

unsigned base32_value(char c)
{
    if (c >= 'A' && c <= 'Z') return (unsigned)(c - 'A');
    if (c >= 'a' && c <= 'z') return (unsigned)(c - 'a');
    if (c >= '2' && c <= '7') return (unsigned)(c - '2' + 26);
    return 0;
}
}  // namespace

size_t base32_encode(char *out, const void *data, size_t size)
{
    const auto *p = static_cast<const unsigned char *>(data);
    size_t o = 0;
    for (size_t i = 0; i < size; i += 5) {
        const size_t take = size - i < 5 ? size - i : 5;
        uint64_t group = 0;
        for (size_t k = 0; k < 5; ++k) group = group << 8 | (k < take ? p[i + k] : 0);
        // 8, 16, 24, 32 or 40 bits give 2, 4, 5, 7 or 8 characters.
        const size_t chars = (take * 8 + 4) / 5;
        for (size_t k = 0; k < 8; ++k) out[o + k] = k < chars ? kBase32[(group >> (35 - 5 * k)) & 31] : '=';
        o += 8;
    }
    return o;
}

size_t base32_decode(void *out, const char *text, size_t length)
{
    auto *p = static_cast<unsigned char *>(out);
    size_t o = 0;
    for (size_t i = 0; i < length; i += 8) {
        uint64_t group = 0;
        size_t chars = 0;
        for (size_t k = 0; k < 8; ++k) {
            const bool in = i + k < length && text[i + k] != '=' && chars == k;
            if (in) ++chars;
            group = group << 5 | (in ? base32_value(text[i + k]) : 0);
        }
        const size_t bytes = chars * 5 / 8;
        for (size_t k = 0; k < bytes; ++k) p[o + k] = (unsigned char)(group >> (32 - 8 * k));
        o += bytes;
    }
    return o;
}
