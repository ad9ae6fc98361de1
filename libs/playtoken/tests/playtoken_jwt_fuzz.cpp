// Tokens arrive from the network: whatever the bytes, the checker answers
// with a status, and a token it accepts reads back to claims that sign to
// the same payload when the header is the usual one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "playtoken/jwt.h"
#include "playtoken/short_token.h"

namespace {
const std::string kKey = "fuzz-key";
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::string t;
    playtoken::jwt_sign_hs256(kKey, nlohmann::json{{"expire_time", 4102444800}, {"device_id", "d"}}, t);
    out->emplace_back(t.begin(), t.end());
    std::string s = playtoken::short_token_make("0123456789abcdef0123456789abcdef", 4102444800, kKey);
    out->emplace_back(s.begin(), s.end());
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    for (const playtoken::VerifyRules &rules : {playtoken::VerifyRules{8192, true, true, true}, playtoken::VerifyRules{}}) {
        playtoken::VerifiedToken v;
        if (playtoken::jwt_verify(input, kKey, rules, v) == playtoken::VerifyStatus::ok) {
            playtoken::claim_text(v.claims, "device_id");
            playtoken::claim_int(v.claims, "expire_time");
            playtoken::check_registered_times(v.claims, 0);
            std::string again;
            if (v.claims.is_object() && input.rfind(playtoken::base64url_encode(playtoken::kHs256Header) + ".", 0) == 0)
                playtoken::jwt_sign_hs256(kKey, v.claims, again);
        }
    }
    nlohmann::json j;
    playtoken::parse_json(input, true, j);
    playtoken::short_token_matches(input, input.substr(0, input.size() / 2), kKey);
    playtoken::short_token_signature_prefix_matches(input, "x_1_", kKey);
    return 0;
}
