// Any bytes as a bearer token or an RFC 3339 text: the checks refuse or
// accept, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/response.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

// The results are ignored, as only a crash or a sanitizer report counts. The text is built with
// its size, so zero bytes inside the input are kept.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    svc::utils::TimePoint tp;
    svc::utils::ParseRFC3339(text, tp);
    nlohmann::json claims;
    svc::utils::JwtParseHMAC(text, "fuzz-key", claims);
    httplib::Request req;
    req.set_header("Authorization", "Bearer " + text);
    svc::api::doVerifyAuthrization(req, "fuzz-key");
    return 0;
}

// The tokens are signed with the key the fuzz target checks against, so mutation starts from
// inputs that pass the signature check.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::vector<std::string> seeds = {"2024-05-31T10:00:00+08:00", "2262-04-11T23:47:16.854775807Z",
                                      "9999-12-31T23:59:59-23:59"};
    std::string t;
    svc::utils::JwtCreateToken("fuzz-key", {{"qorvExp", "2999-01-01T00:00:00Z"}}, t);
    seeds.push_back(t);
    // Claims of the wrong kind: a number where the first token has a time text, and an exp far
    // beyond any 64-bit integer.
    svc::utils::JwtCreateToken("fuzz-key", {{"qorvExp", 12}, {"exp", 1e300}}, t);
    seeds.push_back(t);
    for (auto &s : seeds) out->emplace_back(s.begin(), s.end());
    return out->size();
}
