// Short stream tokens: the compact alternative to media JWTs in play URLs.
//
// A token is three parts joined by "_":
//   1. 32 lower-case hex digits of a fresh random UUID,
//   2. the expiry in Unix seconds (decimal),
//   3. the first 20 hex digits of HMAC-SHA256 under the stream secret over
//      part 1 + "_" + part 2 + "_" (the trailing "_" is signed too).
// Every media server can check one with the stream secret alone; the URL
// scheduler issues them in the same format.
//
// Expiry is plain Unix seconds on every host, whatever the local time zone.
//
// Threads: all members are static and reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tolmwire/forms.h"

// Hex digits of the signature kept in a token.
constexpr size_t STREAM_TOKEN_SIGN_LEN = tolmwire::kShortTokenSignLen;

// Log form of a secret or token: at most its first 8 characters (never more
// than half of it) and "...".
std::string token_log_form(const std::string &text);

class StreamToken {
public:
    // 0 and out = a new token valid for lifetime seconds from now; -1 for an
    // empty secret or a failed HMAC; -4 when SHA-256 is unavailable.
    static int GenerateToken(std::string &out, const std::string &secret, int64_t lifetime_s);
    // 0 valid; -1 empty token or secret, or not exactly three parts; -2
    // expired (only with check_expire); -3 signature mismatch; -4 or -1 when
    // the HMAC cannot be computed.
    static int VerifyToken(const std::string &token, const std::string &secret, bool check_expire);
    // The expiry part, 0 when the token does not split into three parts.
    static uint64_t GetTokenExpireTime(const std::string &token);
    static std::string GenUuid();
    // Unix seconds now.
    static uint64_t GetUnixTs();
    static std::string Bin2Hex(const unsigned char *data, size_t len);
    // out = 64 lower-case hex digits of HMAC-SHA256(secret, text); 0, -4
    // (no SHA-256) or -1 (HMAC failed).
    static int Hs256Enc(std::string &out, const std::string &text, const std::string &secret);
    // The pieces between any of the delimiter characters; empty pieces are
    // dropped.
    static std::vector<std::string> SplitString(const std::string &text, const std::string &delims);
    // out = payload + the first 20 digits of Hs256Enc(payload); returns the
    // result of Hs256Enc.
    static int sign_truncated_hs256(std::string &out, const std::string &payload, const std::string &secret);
    // Leading decimal digits of text as a number (0 when there are none),
    // saturating at the largest value instead of wrapping.
    static uint64_t ParseLeadingNumber(const std::string &text);
};
