// The SIP/HTTP digest computations (MD5 and SHA-256, the "-sess" variants,
// qop "auth" and "auth-int") with which the registry checks the REGISTER
// answers that the gateways forward, and the IPv4 text-to-number helper of
// the device searches.
//
// Threads: pure functions, callable from any task (MayLogRefusal keeps a
// process-wide count behind a mutex).
#pragma once

#include <cstdint>
#include <string>

namespace fleetreg::digest {

// The names the registry computes a digest for: "MD5" (also "md5" and the
// empty name), "SHA-256" (also "SHA256", "sha-256", "sha256"), "MD5-sess"
// and "SHA-256-sess".  Every other name is refused.
bool KnownAlgorithm(const std::string &algorithm);

// Lower-case hex of SHA-256 for "SHA-256", "SHA256", "sha-256", "sha256"
// and "SHA-256-sess", of MD5 for every other name (the empty one included).
std::string digestAlgorithm(const std::string &algorithm, const std::string &text);

// Empty for an algorithm that KnownAlgorithm refuses.
std::string HA1(const std::string &algorithm, const std::string &userName, const std::string &realm,
                const std::string &password, const std::string &nonce, const std::string &cnonce);
std::string HA2(const std::string &algorithm, const std::string &qop, const std::string &method,
                const std::string &uri, const std::string &body);
// Empty for a qop other than "", "auth" and "auth-int".
std::string GetResponse(const std::string &algorithm, const std::string &qop, const std::string &nonce,
                        const std::string &nc, const std::string &cnonce, const std::string &ha1,
                        const std::string &ha2);

// The check every REGISTER answer goes through, method "REGISTER" with an
// empty body.  The client nonce enters HA1 of the "-sess" algorithms (RFC
// 2617 3.2.2.2, also without qop) and, with qop "auth" or "auth-int", the
// response together with the nonce count.  An unknown algorithm or qop or
// an empty expected value never matches; the hex response compares without
// case, in constant time.
bool VerifyRegister(const std::string &algorithm, const std::string &userName, const std::string &realm,
                    const std::string &password, const std::string &nonce, const std::string &uri,
                    const std::string &response, const std::string &cnonce = "", const std::string &qop = "",
                    const std::string &nc = "");

int64_t Ip2Int(const std::string &addr);

// The bound on the lines about refused digests, which anyone who knows an
// id can cause as fast as he likes: 10 lines per 10 s, the ones held back
// counted and reported (under `tag`) before the next line let through.
// True when such a line may be written now.
bool MayLogRefusal(const char *tag);

}  // namespace fleetreg::digest
