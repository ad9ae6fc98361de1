// The body of one honest REGISTER digest check against fleetreg's
// "/v1/paas/fleetreg/auth/{id}" route, as the GB28181 gateway sends it for a
// device whose password is the benchmarks' "bench-pw" (realm 3402000000,
// MD5, no qop).  Shared by the registry benchmarks.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "fleetreg/core/digest.h"

inline std::string fleetreg_auth_body(const std::string &id, const std::string &nonce)
{
    using namespace fleetreg::digest;
    const std::string ha1 = HA1("MD5", id, "3402000000", "bench-pw", nonce, "");
    const std::string resp = GetResponse("MD5", "", nonce, "", "", ha1, HA2("MD5", "", "REGISTER", "sip:x", ""));
    nlohmann::json b{{"algorithm", "MD5"}, {"user_name", id}, {"realm", "3402000000"}, {"uri", "sip:x"},
                     {"nonce", nonce},    {"response", resp}, {"access_protocol", "T28181"}};
    return b.dump();
}
