// Helpers of the token, JWT and Redis tests: a log capture, an independent
// HMAC/base64url for building tokens by hand, and the time zone of the test
// run.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "base/tolm_log.h"
// Relative, as the fuzz targets have no include path into the source root.
#include "../../../tests/support/log_capture.h"

namespace token_test {

using qorv::test::LogCapture;
using qorv::test::use_shanghai_time;

inline std::string b64url(const std::string &bytes)
{
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = ((unsigned char)bytes[i] << 16) | ((unsigned char)bytes[i + 1] << 8) | (unsigned char)bytes[i + 2];
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = ((unsigned char)bytes[i] << 16) | ((unsigned char)bytes[i + 1] << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
    }
    return out;
}

// Lenient decoder for test vectors (base64url, padding ignored).
inline std::string b64url_decode(const std::string &text)
{
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '-') v = 62;
        else if (ch == '_') v = 63;
        else continue;
        acc = (acc << 6) | (unsigned)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((char)((acc >> bits) & 0xff));
        }
    }
    return out;
}

inline std::string hmac_raw(const EVP_MD *md, const std::string &key, const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    static const unsigned char zero = 0;
    HMAC(md, key.empty() ? (const void *)&zero : key.data(), (int)key.size(),
         reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char *>(out), len);
}

inline std::string hex(const std::string &bytes)
{
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        snprintf(buf, sizeof(buf), "%02x", c);
        out += buf;
    }
    return out;
}

// A compact JWS built by hand: header and claims JSON texts, signed with
// HMAC over the given digest.
inline std::string make_jwt(const std::string &header, const std::string &claims, const std::string &key,
                            const EVP_MD *md = EVP_sha256())
{
    std::string input = b64url(header) + "." + b64url(claims);
    return input + "." + b64url(hmac_raw(md, key, input));
}

// A short token built by hand: id "_" expiry "_" 20 hex digits of HMAC.
inline std::string make_short_token(const std::string &id, const std::string &expiry, const std::string &secret)
{
    std::string text = id + "_" + expiry + "_";
    return text + hex(hmac_raw(EVP_sha256(), secret, text)).substr(0, 20);
}

// The fine real-time clock the servers read: time() reads a coarse one that
// may still show the last second for a few milliseconds after it has passed.
inline long long unix_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec;
}

}  // namespace token_test
