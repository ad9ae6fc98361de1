// What the registry does with a lower platform's REGISTER, for the driver's
// tests: the platform's password is its own and the check is RFC 2617 MD5
// without qop.  (The real registry's check is tested with the registry.)
#pragma once

#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <vector>

#include "federator/service/fleetregclient/fleetreg_client.h"
#include "utils/encoding.h"
#include "utils/error.h"

namespace gbtest {

inline std::string md5hex(const std::string &s)
{
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return svc::utils::HexEncode(std::string(reinterpret_cast<char *>(d), n));
}

struct RegistryStandIn {
    explicit RegistryStandIn(std::string pw) : password(std::move(pw)) {}
    size_t count()
    {
        std::lock_guard<std::mutex> g(mu);
        return asked.size();
    }
    std::string password;
    std::mutex mu;
    std::vector<federator::fleetregclient::RegisterAuthRequest> asked;
    // A registry that cannot be reached: every check fails unjudged.
    bool down = false;
    svc::Error check(const std::string &id, const federator::fleetregclient::RegisterAuthRequest &r,
                     bool *unavailable = nullptr)
    {
        {
            std::lock_guard<std::mutex> g(mu);
            asked.push_back(r);
            if (down) {
                if (unavailable) *unavailable = true;
                return svc::Error::New("HttpRequest code: 0 failed: connection refused");
            }
        }
        if (r.response.empty()) return svc::Error::New("no digest");
        if (r.algorithm != "MD5") return svc::Error::New("algorithm " + r.algorithm);
        std::string ha1 = md5hex(r.user_name + ":" + r.realm + ":" + password);
        std::string ha2 = md5hex("REGISTER:" + r.uri);
        if (id != r.user_name || md5hex(ha1 + ":" + r.nonce + ":" + ha2) != r.response)
            return svc::Error::New("digest mismatch");
        return svc::Error();
    }
};

}  // namespace gbtest
