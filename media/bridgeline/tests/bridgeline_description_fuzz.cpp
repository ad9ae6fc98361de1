// Hostile input for what the inner API does with a request before anything
// is stored: the bearer check, the play mode written into the posted
// description, the description read by the token store (without Redis),
// and the escaping of the ids that go into minted URLs.  None may crash or
// read out of bounds; nothing unsigned verifies, and an escaped id never
// holds a byte that would change the URL's path or query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridgeline_token_store.h"
#include "manager/inner_http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    int code = 0;
    std::string msg;
    if (Brakmont::InnerHttpServer::VerifyBearer(0, text, {"fuzz-secret-not-guessed"}, 0, code, msg) == 0) abort();
    std::string with_mode = url_token_description_with_play_mode(text, "vod");
    if (!with_mode.empty() && with_mode.find("\"play_mode\":\"vod\"") == std::string::npos) abort();
    static MediaUrlTokenManager *store = Brakmont::MakeUrlTokenManager(103, nullptr, false).release();
    // The fuzzer cannot sign a short token under this secret.
    std::string posted = url_token_description_with_play_mode(text, "live");
    if (!posted.empty() && store->AddUrlToken(posted, "fuzz-stream-secret") != nullptr) abort();
    std::string escaped = Brakmont::InnerHttpServer::EscapeUrlPart(text);
    for (char c : escaped)
        if (c == '/' || c == '?' || c == '#' || c == '&' || c == ' ' || (unsigned char)c < 0x20) abort();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "{\"url_token\":\"0123_99999999999_abc\",\"device_id\":\"d/1?x\",\"channel_id\":1,\"need_create_url\":true}",
        "{\"play_mode\":\"talk\",\"url_once\":0,\"start_pos\":\"12\"}",
        "Bearer eyJhbGciOiJIUzI1NiJ9.eyJxb3J2RXhwIjoiMjA5OS0wMS0wMVQwMDowMDowMFoifQ.c2ln",
        "[{\"a\":[[[[[[[[1]]]]]]]]}]",
    };
    for (const char *s : seeds) out->emplace_back(s, s + std::char_traits<char>::length(s));
    return out->size();
}
