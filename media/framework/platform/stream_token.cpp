/*
 * Issues, checks and reads short play tokens whose random part and expiry are signed with a shared
 * secret. GenerateToken builds the signed part from a UUID and an expiry, and sign_truncated_hs256
 * appends the shortened digest. VerifyToken splits a token, builds it again from its first two
 * parts through that same signing path and compares the two whole, so issuing and checking must
 * keep using one format. Nothing is kept between calls.
 */
#include "platform/stream_token.h"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <climits>

#include "base/tolm_time.h"
#include "playtoken/hmac.h"

std::string token_log_form(const std::string &text)
{
    if (text.empty())
        return "";
    // The smaller of half the text and 8 is kept: 10 characters show 5, 40 show 8, and a single
    // character shows none.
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
    if (data == nullptr)
        return std::string();
    return playtoken::to_hex(std::string_view(reinterpret_cast<const char *>(data), len));
}

std::string StreamToken::GenUuid()
{
    uuid_t id;
    uuid_generate(id);
    return Bin2Hex(id, sizeof(id));
}

int StreamToken::Hs256Enc(std::string &out, const std::string &text, const std::string &secret)
{
    if (EVP_sha256() == nullptr)
        return -4;
    std::string hex = playtoken::hmac_sha256_hex(secret, text);
    if (hex.size() != 64)
        return -1;
    out = hex;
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
        // Equal positions mean an empty piece: "a__b" split at "_" gives "a" and "b".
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
        // Tested before multiplying, as the product could wrap: after 1844674407370955161 a digit
        // 5 still fits, while a 6 gives UINT64_MAX.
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
    // Signed overflow is undefined, so a sum past INT64_MAX is held there. A negative lifetime
    // gives an expiry in the past, and the next step keeps it from going below 0.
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
    // An expiry equal to the present second still passes.
    if (check_expire && ParseLeadingNumber(pieces[1]) < GetUnixTs())
        return -2;
    std::string rebuilt;
    // The expiry goes in as the text received, not as the parsed number, so its exact characters
    // are what is signed again.
    int ret = sign_truncated_hs256(rebuilt, tolmwire::short_token_signed_part(pieces[0], std::string_view(pieces[1])),
                                   secret);
    if (ret != 0)
        return ret;
    // Letter case is ignored (the signature digits may come upper-case);
    // every byte is looked at so that the time does not tell where the
    // first difference is.
    return playtoken::equal_ignoring_case(token, rebuilt) ? 0 : -3;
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
