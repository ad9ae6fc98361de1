/*
 * Recomputes the digest response that a REGISTER should carry and compares it with the one
 * received. VerifyRegister vets the algorithm and qop, then builds HA1, HA2 and the response in
 * turn, each hashed by digestAlgorithm. An empty text from HA1 or GetResponse means there is
 * nothing to compare with, and the request is refused. Ip2Int and MayLogRefusal stand apart from
 * that path: one turns a dotted address into a number, the other limits log lines.
 */
#include "fleetreg/core/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "log/line_limiter.h"

namespace fleetreg::digest {

namespace {

// Whatever is not listed here gets hashed as MD5 by digestAlgorithm, so unknown names have to be
// refused by KnownAlgorithm beforehand. Spellings match exactly: "Sha-256" is in no list and is
// refused.
bool isSha256(const std::string &a)
{
    return a == "SHA-256" || a == "SHA256" || a == "sha-256" || a == "sha256" || a == "SHA-256-sess";
}

bool isSess(const std::string &a) { return a == "MD5-sess" || a == "SHA-256-sess"; }

// The empty name is accepted and means MD5, the default of digest authentication when no algorithm
// is given.
bool isPlain(const std::string &a)
{
    return a == "MD5" || a == "md5" || a.empty() || a == "SHA256" || a == "sha-256" || a == "sha256" || a == "SHA-256";
}

std::string hexOf(const unsigned char *p, unsigned n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0xAF gives 10, 'a', and then 15, 'f'.
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Parses a signed decimal as the whole text; anything else is 0.
int64_t decimalOrZero(const std::string &s)
{
    if (s.empty()) return 0;
    size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
        if (s.size() == 1) return 0;
    }
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return 0;
        // The bound leaves room for a digit of 9, so the next line can't overflow. It also turns
        // the last few values below INT64_MAX into 0.
        if (v > (INT64_MAX - 9) / 10) return 0;  // out of range counts as not a number
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

}  // namespace

bool KnownAlgorithm(const std::string &algorithm) { return isPlain(algorithm) || isSess(algorithm); }

// Returns lower-case hex, or an empty text if hashing fails.
std::string digestAlgorithm(const std::string &algorithm, const std::string &text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    const EVP_MD *kind = isSha256(algorithm) ? EVP_sha256() : EVP_md5();
    if (EVP_Digest(text.data(), text.size(), md, &n, kind, nullptr) != 1) return std::string();
    return hexOf(md, n);
}

std::string HA1(const std::string &algorithm, const std::string &userName, const std::string &realm,
                const std::string &password, const std::string &nonce, const std::string &cnonce)
{
    // The session forms hash twice: the hex text of the plain HA1 is joined with nonce and cnonce
    // and hashed again, so the result differs from one nonce to the next.
    if (isSess(algorithm)) {
        return digestAlgorithm(algorithm,
                               digestAlgorithm(algorithm, userName + ":" + realm + ":" + password) + ":" + nonce +
                                   ":" + cnonce);
    }
    if (isPlain(algorithm)) return digestAlgorithm(algorithm, userName + ":" + realm + ":" + password);
    // No HA1 at all: the digest of the empty text is public, so a response
    // made from it would match for anyone.
    return std::string();
}

std::string HA2(const std::string &algorithm, const std::string &qop, const std::string &method,
                const std::string &uri, const std::string &body)
{
    // auth-int also covers the body. VerifyRegister passes an empty one, so the digest of the
    // empty text goes in here.
    if (qop == "auth-int") return digestAlgorithm(algorithm, method + ":" + uri + ":" + digestAlgorithm(algorithm, body));
    if (qop == "auth" || qop.empty()) return digestAlgorithm(algorithm, method + ":" + uri);
    return digestAlgorithm(algorithm, "");
}

std::string GetResponse(const std::string &algorithm, const std::string &qop, const std::string &nonce,
                        const std::string &nc, const std::string &cnonce, const std::string &ha1,
                        const std::string &ha2)
{
    // With a qop, nc and cnonce are part of the hashed text; without one they are ignored and only
    // nonce joins HA1 and HA2.
    if (qop == "auth" || qop == "auth-int")
        return digestAlgorithm(algorithm, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    if (qop.empty()) return digestAlgorithm(algorithm, ha1 + ":" + nonce + ":" + ha2);
    return std::string();
}

bool VerifyRegister(const std::string &algorithm, const std::string &userName, const std::string &realm,
                    const std::string &password, const std::string &nonce, const std::string &uri,
                    const std::string &response, const std::string &cnonce, const std::string &qop,
                    const std::string &nc)
{
    if (!KnownAlgorithm(algorithm)) return false;
    if (!qop.empty() && qop != "auth" && qop != "auth-int") return false;
    const std::string ha1 = HA1(algorithm, userName, realm, password, nonce, cnonce);
    if (ha1.empty()) return false;
    // The method is fixed here and not taken from the request, so a response computed for another
    // method doesn't match.
    const std::string ha2 = HA2(algorithm, qop, "REGISTER", uri, "");
    const std::string expected = GetResponse(algorithm, qop, nonce, nc, cnonce, ha1, ha2);
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree
    // first: 32 characters for MD5, 64 for SHA-256.
    if (expected.empty() || expected.size() != response.size()) return false;
    // Hex digits compare without case (devices that write upper-case hex
    // are right); only letters are folded, and the comparison stays
    // constant-time.
    std::string given = response;
    for (char &c : given)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

int64_t Ip2Int(const std::string &addr)
{
    if (addr.empty()) return 0;
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = addr.find('.', start);
        // Two dots in a row or a dot at the end give an empty part, which later counts as 0.
        parts.push_back(addr.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Fewer than four parts give 0, and parts after the fourth are ignored. Parts 1, 2, 3 and 4
    // give 16777216 + 131072 + 768 + 4 = 16909060.
    if (parts.size() < 4) return 0;
    // Unsigned arithmetic: hostile parts may overflow, which must not be UB.
    uint64_t v = (uint64_t)decimalOrZero(parts[0]) * (1ull << 24) + (uint64_t)decimalOrZero(parts[1]) * (1ull << 16) +
                 (uint64_t)decimalOrZero(parts[2]) * (1ull << 8) + (uint64_t)decimalOrZero(parts[3]);
    return (int64_t)v;
}

bool MayLogRefusal(const char *tag)
{
    // One limiter serves the whole process; callers are told apart only by the tag they pass.
    static svc::log::LineLimiter limiter(10, 10);
    return limiter.Admit(tag, "lines about refused digests");
}

}  // namespace fleetreg::digest
