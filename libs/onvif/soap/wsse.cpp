#include "soap/wsse.h"

#include <openssl/evp.h>
#include <tinyxml.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string_view>

#include <vector>

#include "infra/Base64.h"
#include "random/random_bytes.h"
#include "httpauth/http_auth.h"

const char *wsse_PasswordDigestURI =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
const char *wsse_PasswordTextURI =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";
const char *wsse_NonceTypeURI =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// The digest of the pieces one after the other into `out` (at least
// EVP_MAX_MD_SIZE bytes): its length, 0 when the digest failed.
static unsigned int digest_into(const EVP_MD *md, std::initializer_list<std::string_view> pieces, unsigned char *out)
{
    // One context per thread, set up again for each digest (a one-shot
    // digest makes and frees a context every time: one per request).
    thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int n = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return 0;
    for (std::string_view p : pieces)
        if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return 0;
    return EVP_DigestFinal_ex(ctx.get(), out, &n) == 1 ? n : 0;
}

static std::string digest_of(const EVP_MD *md, const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    const unsigned int n = digest_into(md, {data}, out);
    return std::string(reinterpret_cast<char *>(out), n);
}

// Base64 of `len` bytes into `text` (room for (len + 2) / 3 * 4 + 1): its
// length.
static size_t base64_into(char *text, size_t size, const unsigned char *bytes, size_t len)
{
    const int n = Brakmont::Infra::CBase64::encode(text, static_cast<int>(size), bytes, static_cast<int>(len));
    const size_t used = n > 0 ? static_cast<size_t>(n) : 0;
    text[used] = '\0';
    return used;
}

std::string wsse_base64_encode(const std::string &bytes)
{
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    out.resize(base64_into(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
    return out;
}

bool wsse_base64_decode(const std::string &text, std::string &out)
{
    out.assign(text.size() / 4 * 3 + 3, '\0');
    int n = Brakmont::Infra::CBase64::decode(reinterpret_cast<unsigned char *>(out.data()),
                                             static_cast<int>(out.size()), text.c_str(),
                                             static_cast<int>(text.size()));
    if (n < 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(n));
    return true;
}

// The digests fetched from the provider once: a digest named per call is
// looked up again every time.
static const EVP_MD *fetched(const char *name, const EVP_MD *fallback)
{
    const EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : fallback;
}

std::string our_MD5Data(const std::string &data)
{
    static const EVP_MD *md5 = fetched("MD5", EVP_md5());
    std::string d = digest_of(md5, data);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// The Created text of `unix_s`, held by the thread until its next one.
static const std::string &created_text(int64_t unix_s)
{
    // Every request of a second carries the same text: made once per
    // second and thread.
    thread_local int64_t last_s = INT64_MIN;
    thread_local std::string last;
    if (unix_s == last_s) return last;
    time_t t = static_cast<time_t>(unix_s);
    struct tm tmv;
    char buf[32];
    if (!gmtime_r(&t, &tmv) || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tmv) == 0) {
        static const std::string before_the_epoch = "1969-12-31T23:59:59Z";
        return before_the_epoch;
    }
    last_s = unix_s;
    last = buf;
    return last;
}

std::string wsse_created_text(int64_t unix_s)
{
    return created_text(unix_s);
}

// Base64(SHA-1(nonce + created + password)) into `text` (29 bytes at
// least; empty when the digest failed): its length.
static size_t password_digest_into(char *text, size_t size, std::string_view nonce, std::string_view created,
                                   std::string_view password)
{
    static const EVP_MD *sha1 = fetched("SHA1", EVP_sha1());
    unsigned char d[EVP_MAX_MD_SIZE];
    const unsigned int n = digest_into(sha1, {nonce, created, password}, d);
    return base64_into(text, size, d, n);
}

std::string wsse_password_digest(const std::string &nonce, const std::string &created, const std::string &password)
{
    char text[EVP_MAX_MD_SIZE * 2];
    return std::string(text, password_digest_into(text, sizeof text, nonce, created, password));
}

int soap_wsse_add_UsernameTokenDigestEx(soap *s, const char *id, const char *username, const char *password,
                                        int64_t offset_s)
{
    if (!s) return -1;
    if (!s->req_doc) s->req_doc = new TiXmlDocument("nothing.xml");
    if (!s->envelope) {
        s->envelope = s->req_doc->LinkEndChild(new TiXmlElement("SOAP-ENV:Envelope"))->ToElement();
    }
    if (!s->header) s->header = soap_help_insert(s->envelope, "SOAP-ENV:Header", nullptr);
    if (!s->header) {
        ZKLOG("req.header is NULL\n");
        return -1;
    }
    // 4 bytes of the time and 16 cryptographic bytes: unique per request
    // and unguessable, so a captured header cannot be replayed as new.
    unsigned char nonce[20];
    uint32_t now32 = static_cast<uint32_t>(time(nullptr));
    memcpy(nonce, &now32, 4);
    if (!qorv::random_bytes(nonce + 4, 16)) {
        ZKLOG("no random bytes for the nonce\n");
        return -1;
    }
    // The digest and the nonce's text made on the stack (no strings per
    // request); the Created text is the thread's own until its next.
    const std::string &created = created_text(static_cast<int64_t>(time(nullptr)) + offset_s);
    char digest[EVP_MAX_MD_SIZE * 2], nonce_text[(sizeof nonce + 2) / 3 * 4 + 1];
    password_digest_into(digest, sizeof digest, std::string_view(reinterpret_cast<char *>(nonce), sizeof nonce), created,
                         password ? password : "");
    base64_into(nonce_text, sizeof nonce_text, nonce, sizeof nonce);
    return soap_add_header_token(s, id ? id : "User", username ? username : "", digest, nonce_text, created.c_str());
}

std::string http_digest_answer(const std::string &challenge, const std::string &user, const std::string &password,
                               const std::string &method, const std::string &uri)
{
    std::vector<httpauth::AuthChallenge> challenges;
    httpauth::parse_www_authenticate(challenge, &challenges);
    int pick = httpauth::choose_challenge(challenges);
    // Only Digest: a password is never sent in the clear to a camera.
    if (pick < 0 || challenges[static_cast<size_t>(pick)].scheme != httpauth::AuthScheme::Digest) return "";
    std::string cnonce = httpauth::make_cnonce();
    if (cnonce.empty()) return "";
    httpauth::DigestRequest req;
    req.username = user;
    req.password = password;
    req.method = method;
    req.uri = uri;
    req.cnonce = cnonce;
    return httpauth::authorization_value(challenges[static_cast<size_t>(pick)], req);
}
