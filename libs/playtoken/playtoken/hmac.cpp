/*
 * Computes HMACs through OpenSSL's EVP_MAC interface, turns them into hex and compares byte
 * strings. Each thread has its own cache of contexts that already hold their key, so a repeated
 * digest and key pair skips the key setup and no lock is needed. The hex form is built on the raw
 * one, while the comparisons stand apart and use no shared state.
 */
#include "playtoken/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace playtoken {

namespace {

const char *digest_name(Digest d)
{
    switch (d) {
    case Digest::sha384: return "SHA384";
    case Digest::sha512: return "SHA512";
    case Digest::sha256: break;
    }
    return "SHA256";
}

// Owns raw OpenSSL pointers, hence no copying: a copy would free the same contexts twice.
class HmacCache {
public:
    HmacCache() = default;
    HmacCache(const HmacCache &) = delete;
    HmacCache &operator=(const HmacCache &) = delete;
    ~HmacCache()
    {
        for (auto &e : m_entries) {
            if (e.ctx != nullptr) EVP_MAC_CTX_free(e.ctx);
            OPENSSL_cleanse(e.key.data(), e.key.size());
        }
        if (m_mac != nullptr) EVP_MAC_free(m_mac);
    }

    bool sign(Digest digest, std::string_view key, std::string_view data, std::string &out)
    {
        // Cleared first, so a failed call leaves it empty; neither key nor data may therefore be a
        // view into it.
        out.clear();
        EVP_MAC_CTX *ctx = context(digest, key);
        if (ctx == nullptr) return false;
        unsigned char buf[EVP_MAX_MD_SIZE];
        size_t n = 0;
        // A null key starts again under the key already set.
        if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 ||
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(data.data()), data.size()) != 1 ||
            EVP_MAC_final(ctx, buf, &n, sizeof buf) != 1)
            return false;
        out.assign(reinterpret_cast<char *>(buf), n);
        return true;
    }

private:
    struct Entry {
        Digest digest = Digest::sha256;
        std::string key;
        EVP_MAC_CTX *ctx = nullptr;
    };

    // The returned context still belongs to the cache and is valid until its slot is reused.
    EVP_MAC_CTX *context(Digest digest, std::string_view key)
    {
        for (auto &e : m_entries)
            if (e.ctx != nullptr && e.digest == digest && e.key == key) return e.ctx;
        if (m_mac == nullptr) m_mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (m_mac == nullptr) return nullptr;
        EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(m_mac);
        if (ctx == nullptr) return nullptr;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest_name(digest)), 0),
            OSSL_PARAM_construct_end()};
        // OpenSSL wants a non-null pointer for an empty key.
        static const unsigned char kNone = 0;
        const unsigned char *k = key.empty() ? &kNone : reinterpret_cast<const unsigned char *>(key.data());
        // The new context is keyed before a slot is touched, so a failure here leaves the cached
        // entries intact.
        if (EVP_MAC_init(ctx, k, key.size(), params) != 1) {
            EVP_MAC_CTX_free(ctx);
            return nullptr;
        }
        Entry &slot = m_entries[m_next];
        // Slots are replaced in turn, not by last use: after four keys fill slots 0 to 3, a fifth
        // takes slot 0 even if that key was just used.
        m_next = (m_next + 1) % kEntries;
        if (slot.ctx != nullptr) EVP_MAC_CTX_free(slot.ctx);
        // Wiped before the assignment, which could otherwise leave old key bytes behind in the
        // buffer.
        OPENSSL_cleanse(slot.key.data(), slot.key.size());
        slot.digest = digest;
        slot.key.assign(key.data(), key.size());
        slot.ctx = ctx;
        return ctx;
    }

    static constexpr size_t kEntries = 4;
    EVP_MAC *m_mac = nullptr;
    Entry m_entries[kEntries];
    size_t m_next = 0;
};

// ASCII letters only: 'A' (0x41) becomes 0x61, while '@' (0x40) stays distinct from 0x60.
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c; }

}  // namespace

bool hmac(Digest digest, std::string_view key, std::string_view data, std::string &mac)
{
    thread_local HmacCache cache;
    return cache.sign(digest, key, data, mac);
}

std::string to_hex(std::string_view bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // High half first: 0xAF gives "af".
        out[2 * i] = d[c >> 4];
        out[2 * i + 1] = d[c & 15];
    }
    return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data)
{
    std::string mac;
    // Empty means failure, as a successful result has 64 digits.
    if (!hmac(Digest::sha256, key, data, mac)) return std::string();
    return to_hex(mac);
}

bool equal_bytes(std::string_view a, std::string_view b)
{
    // CRYPTO_memcmp takes one length for both, so sizes are checked first; it does not stop at the
    // first difference.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    // Gathers the differing bits of all positions, so the loop has no early exit on a mismatch.
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned>(lower(static_cast<unsigned char>(a[i])) ^ lower(static_cast<unsigned char>(b[i])));
    return diff == 0;
}

}  // namespace playtoken
