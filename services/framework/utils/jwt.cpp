#include "utils/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "utils/encoding.h"

namespace svc::utils {

namespace {

bool hmac(const EVP_MD *md, const std::string &key, const std::string &data, std::string &out)
{
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(md, key.data(), (int)key.size(), reinterpret_cast<const unsigned char *>(data.data()), data.size(), buf,
             &len) == nullptr)
        return false;
    out.assign(reinterpret_cast<char *>(buf), len);
    return true;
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
    std::string signing = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URLEncode(payload);
    std::string sig;
    if (!hmac(EVP_sha256(), key, signing, sig)) return Error::New("jwt: signing failed");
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
    try {
        header = nlohmann::json::parse(header_text);
        payload = nlohmann::json::parse(payload_text);
    } catch (const std::exception &) {
        return Error::New("token is malformed: invalid JSON");
    }
    if (!header.is_object()) return Error::New("token is malformed: header is not an object");
    auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string()) return Error::New("token is unverifiable: no signing method");
    const EVP_MD *md = nullptr;
    std::string a = alg->get<std::string>();
    if (a == "HS256") md = EVP_sha256();
    else if (a == "HS384") md = EVP_sha384();
    else if (a == "HS512") md = EVP_sha512();
    else return Error::New("token is unverifiable: signing method " + a + " is invalid");
    if (key.empty()) return Error::New("token is unverifiable: empty key");
    std::string expect;
    if (!hmac(md, key, token.substr(0, d2), expect)) return Error::New("token signature is invalid");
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
