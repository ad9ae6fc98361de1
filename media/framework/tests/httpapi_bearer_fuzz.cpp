// Hostile input for the control API's request-side helpers: route matching
// of a URI, the RFC 3339 expiry parser, the Authorization scheme, the id
// check and the bearer check.  None may crash
// or read out of bounds, and a token not signed with the secret never
// verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <vector>

#include "net/tolm_conn_httpd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string cstr(text.c_str());  // up to the first zero byte, as a URI would be
    int route = tolm_httpd_match_route(cstr.c_str());
    if (route < TOLM_HTTPD_ROUTE_NONE || route > TOLM_HTTPD_ROUTE_DOWN) abort();
    int64_t when = 0;
    if (tolm_parse_rfc3339(text, when) == 0 && text.size() < 20) abort();
    // Only the bearer scheme gives a token, and never an empty one or one
    // with the scheme's blanks around it.
    std::string token;
    if (tolm_bearer_credentials(cstr.c_str(), token)) {
        if (token.empty() || cstr.size() < 8 || strncasecmp(cstr.c_str(), "bearer", 6) != 0) abort();
        if (token.front() == ' ' || token.back() == ' ' || cstr.find(token) == std::string::npos) abort();
    }
    // An id that passes holds no control character.
    if (tolm_url_id_valid(text))
        for (unsigned char c : text)
            if (c < 0x20 || c == 0x7f) abort();
    // The fuzzer never knows this secret, so nothing it makes may verify.
    if (tolm_verify_bearer_token(0, "fuzz-secret-that-is-not-guessed", text, 0)) abort();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "/v1/paas/playhub/disconnect",
        "/v1/paas/media/device/get_live_url?x=/v1/paas/playhub/disconnect",
        "2024-04-21T17:47:52.123+08:00",
        "2024-04-21T09:47:52Z",
        "eyJhbGciOiJIUzI1NiJ9.eyJleHBpcmVfdGltZSI6MX0.c2lnbmF0dXJl",
        "Bearer eyJhbGciOiJIUzI1NiJ9.e30.c2ln",
        "Basic dXNlcjpwYXNz",
        "dev\r\nX: 1",
    };
    for (const char *s : seeds) out->emplace_back(s, s + std::char_traits<char>::length(s));
    return out->size();
}
