#include "platform/stream_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <uuid/uuid.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "base/tolm_time.h"

std::string token_log_form(const std::string &text)
{
    if (text.empty())
        return "";
    size_t keep = text.size() / 2 < 8 ? text.size() / 2 : 8;
    return text.substr(0, keep) + "...";
}

uint64_t StreamToken::GetUnixTs()
{
    // Plain Unix seconds: a token issued on one host must expire at the same
    // instant on every other host, whatever their local zones.
    return TolmTime::now().to_second();
}

std::string StreamToken::Bin2Hex(const unsigned char *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    if (data == nullptr)
        return out;
    out.resize(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

std::string StreamToken::GenUuid()
{
    uuid_t id;
    uuid_generate(id);
    return Bin2Hex(id, sizeof(id));
}

int StreamToken::Hs256Enc(std::string &out, const std::string &text, const std::string &secret)
{
    const EVP_MD *md = EVP_sha256();
    if (md == nullptr)
        return -4;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (secret.size() > INT_MAX)
        return -1;
    // An empty key is legal for HMAC; OpenSSL wants a non-null pointer.
    static const unsigned char empty_key = 0;
    const void *key = secret.empty() ? static_cast<const void *>(&empty_key) : secret.data();
    if (HMAC(md, key, (int)secret.size(), reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest,
             &digest_len) == nullptr ||
        digest_len != 32)
        return -1;
    out = Bin2Hex(digest, digest_len);
    return 0;
}

std::vector<std::string> StreamToken::SplitString(const std::string &text, const std::string &delims)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = delims.empty() ? std::string::npos : text.find_first_of(delims, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

int StreamToken::sign_truncated_hs256(std::string &out, const std::string &payload, const std::string &secret)
{
    std::string digest;
    int ret = Hs256Enc(digest, payload, secret);
    if (ret != 0)
        return ret;
    out = tolmwire::short_token_compose(payload, digest);
    return out.empty() ? -1 : 0;
}

uint64_t StreamToken::ParseLeadingNumber(const std::string &text)
{
    uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            break;
        uint64_t digit = (uint64_t)(ch - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

int StreamToken::GenerateToken(std::string &out, const std::string &secret, int64_t lifetime_s)
{
    if (secret.empty())
        return -1;
    int64_t now = (int64_t)GetUnixTs();
    int64_t expiry = lifetime_s > 0 && now > INT64_MAX - lifetime_s ? INT64_MAX : now + lifetime_s;
    if (expiry < 0)
        expiry = 0;
    const std::string text = tolmwire::short_token_signed_part(GenUuid(), expiry);
    std::string token;
    int ret = sign_truncated_hs256(token, text, secret);
    if (ret != 0)
        return ret;
    out = token;
    return 0;
}

int StreamToken::VerifyToken(const std::string &token, const std::string &secret, bool check_expire)
{
    if (token.empty() || secret.empty())
        return -1;
    std::vector<std::string> pieces = SplitString(token, "_");
    if (pieces.size() != 3)
        return -1;
    if (check_expire && ParseLeadingNumber(pieces[1]) < GetUnixTs())
        return -2;
    std::string rebuilt;
    int ret = sign_truncated_hs256(rebuilt, tolmwire::short_token_signed_part(pieces[0], std::string_view(pieces[1])),
                                   secret);
    if (ret != 0)
        return ret;
    if (rebuilt.size() != token.size())
        return -3;
    // Letter case is ignored (the signature digits may come upper-case);
    // every byte is looked at so that the time does not tell where the
    // first difference is.
    unsigned diff = 0;
    for (size_t i = 0; i < token.size(); ++i)
        diff |= (unsigned)(std::tolower((unsigned char)token[i]) ^ std::tolower((unsigned char)rebuilt[i]));
    return diff == 0 ? 0 : -3;
}

uint64_t StreamToken::GetTokenExpireTime(const std::string &token)
{
    if (token.empty())
        return 0;
    std::vector<std::string> pieces = SplitString(token, "_");
    if (pieces.size() != 3)
        return 0;
    return ParseLeadingNumber(pieces[1]);
}
