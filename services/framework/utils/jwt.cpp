#include "utils/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <ctime>

#include "utils/encoding.h"

namespace svc::utils {

namespace {

// HMAC contexts with their key already set, a few per thread: the key's
// set-up (and the library's look-up of the algorithm) is paid once per key
// and thread instead of once per token.
class HmacCache {
public:
    ~HmacCache()
    {
        for (auto &e : m_entries)
            if (e.ctx != nullptr) EVP_MAC_CTX_free(e.ctx);
        if (m_mac != nullptr) EVP_MAC_free(m_mac);
    }

    bool sign(const char *digest, const std::string &key, const char *data, size_t len, std::string &out)
    {
        EVP_MAC_CTX *ctx = context(digest, key);
        if (ctx == nullptr) return false;
        unsigned char buf[EVP_MAX_MD_SIZE];
        size_t n = 0;
        // A NULL key starts again under the key already set.
        if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 ||
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(data), len) != 1 ||
            EVP_MAC_final(ctx, buf, &n, sizeof buf) != 1)
            return false;
        out.assign(reinterpret_cast<char *>(buf), n);
        return true;
    }

private:
    struct Entry {
        std::string digest, key;
        EVP_MAC_CTX *ctx = nullptr;
    };

    EVP_MAC_CTX *context(const char *digest, const std::string &key)
    {
        for (auto &e : m_entries)
            if (e.ctx != nullptr && e.key == key && e.digest == digest) return e.ctx;
        if (m_mac == nullptr) m_mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (m_mac == nullptr) return nullptr;
        EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(m_mac);
        if (ctx == nullptr) return nullptr;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>(digest), 0),
                               OSSL_PARAM_construct_end()};
        // An empty key is still a key to HMAC; OpenSSL wants a non-NULL
        // pointer for it.
        static const unsigned char kNone = 0;
        const unsigned char *k = key.empty() ? &kNone : reinterpret_cast<const unsigned char *>(key.data());
        if (EVP_MAC_init(ctx, k, key.size(), params) != 1) {
            EVP_MAC_CTX_free(ctx);
            return nullptr;
        }
        // Keys change rarely (a rotation keeps the current and the old
        // one); the oldest entry makes room.
        Entry &slot = m_entries[m_next];
        m_next = (m_next + 1) % kEntries;
        if (slot.ctx != nullptr) EVP_MAC_CTX_free(slot.ctx);
        OPENSSL_cleanse(slot.key.data(), slot.key.size());
        slot.digest = digest;
        slot.key = key;
        slot.ctx = ctx;
        return ctx;
    }

    static constexpr size_t kEntries = 4;
    EVP_MAC *m_mac = nullptr;
    Entry m_entries[kEntries];
    size_t m_next = 0;
};

bool hmac(const char *digest, const std::string &key, const char *data, size_t len, std::string &out)
{
    thread_local HmacCache cache;
    return cache.sign(digest, key, data, len, out);
}

// A NumericDate claim: false when present and not a number.
bool numeric_claim(const nlohmann::json &claims, const char *name, bool &present, double &value)
{
    present = false;
    auto it = claims.find(name);
    if (it == claims.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    present = true;
    value = it->get<double>();
    return true;
}

}  // namespace

bool HmacSHA256(const std::string &key, const char *data, size_t len, std::string &mac)
{
    return hmac("SHA256", key, data, len, mac);
}

Error JwtCreateToken(const std::string &key, const nlohmann::json &claims, std::string &token)
{
    token.clear();
    if (!claims.is_object()) return Error::New("json: claims must be an object");
    std::string payload;
    try {
        // nlohmann::json keeps object members ordered by key (byte order).
        payload = claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception &e) {
        return Errorf("json: %s", e.what());
    }
    // The header's encoding never changes.
    static const std::string kHeader = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + ".";
    std::string signing = kHeader + Base64URLEncode(payload);
    std::string sig;
    if (!hmac("SHA256", key, signing.data(), signing.size(), sig)) return Error::New("jwt: signing failed");
    token = signing + "." + Base64URLEncode(sig);
    return Error();
}

Error JwtParseHMAC(const std::string &token, const std::string &key, nlohmann::json &claims)
{
    claims = nlohmann::json();
    size_t d1 = token.find('.');
    size_t d2 = d1 == std::string::npos ? std::string::npos : token.find('.', d1 + 1);
    if (d1 == std::string::npos || d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos)
        return Error::New("token contains an invalid number of segments");
    std::string header_text, payload_text, sig;
    if (!Base64URLDecode(token.substr(0, d1), header_text) || !Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1), payload_text) ||
        !Base64URLDecode(token.substr(d2 + 1), sig))
        return Error::New("token is malformed: illegal base64 data");
    nlohmann::json header, payload;
    // The header every control service sends is read without the JSON parser.
    const bool usual = header_text == R"({"alg":"HS256","typ":"JWT"})";
    try {
        if (!usual) header = nlohmann::json::parse(header_text);
        payload = nlohmann::json::parse(payload_text);
    } catch (const std::exception &) {
        return Error::New("token is malformed: invalid JSON");
    }
    std::string a = "HS256";
    if (!usual) {
        if (!header.is_object()) return Error::New("token is malformed: header is not an object");
        auto alg = header.find("alg");
        if (alg == header.end() || !alg->is_string()) return Error::New("token is unverifiable: no signing method");
        a = alg->get<std::string>();
    }
    const char *digest = nullptr;
    if (a == "HS256") digest = "SHA256";
    else if (a == "HS384") digest = "SHA384";
    else if (a == "HS512") digest = "SHA512";
    else return Error::New("token is unverifiable: signing method " + a + " is invalid");
    if (key.empty()) return Error::New("token is unverifiable: empty key");
    std::string expect;
    if (!hmac(digest, key, token.data(), d2, expect)) return Error::New("token signature is invalid");
    if (expect.size() != sig.size() || CRYPTO_memcmp(expect.data(), sig.data(), sig.size()) != 0)
        return Error::New("token signature is invalid");
    if (!payload.is_object()) {
        claims = std::move(payload);
        return Error();
    }

    double now = (double)time(nullptr);
    bool present;
    double v;
    if (!numeric_claim(payload, "exp", present, v)) return Error::New("token has an invalid exp claim");
    if (present && now > v) return Error::New("token is expired");
    if (!numeric_claim(payload, "iat", present, v)) return Error::New("token has an invalid iat claim");
    if (present && now < v) return Error::New("token used before issued");
    if (!numeric_claim(payload, "nbf", present, v)) return Error::New("token has an invalid nbf claim");
    if (present && now < v) return Error::New("token is not valid yet");
    claims = std::move(payload);
    return Error();
}

}  // namespace svc::utils
