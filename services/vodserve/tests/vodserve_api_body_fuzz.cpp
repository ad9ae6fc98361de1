// Any bytes as a URL request body of every route, as a cached short-token
// entry read back from Redis, as a recording-service reply, as a play token
// of either kind and as a request time: decoded or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "api/json_body.h"
#include "service/common/params/params.h"
#include "service/common/play_token/play_token.h"
#include "service/recording_queryer/recording_queryer.h"
#include "service/url_token_cache/url_token_cache.h"
#include "utils/vod_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace vodserve;
    const std::string text(reinterpret_cast<const char *>(data), size);
    nlohmann::json body;
    if (svc::api::ParseBodyObject(text, body).ok()) {
        params::URLRequestParamsByTime t;
        params::URLRequestParamsByFile f;
        params::URLRequestParams p;
        (void)params::FromJSON(body, t);
        (void)params::FromJSON(body, f);
        if (params::FromJSON(body, p).ok()) {
            play_token::PlayTokenInfo info;
            (void)play_token::PlayTokenInfoCreator().CreateTokenInfo(p, info);
            (void)params::ToJSON(p).dump();
        }
        recording_queryer::Recording r;
        (void)recording_queryer::DecodeRecording(body, r);
        auto files = body.find("record_files");
        if (files != body.end() && files->is_array())
            for (const auto &e : *files) (void)recording_queryer::DecodeRecording(e, r);
    }
    url_token_cache::cachedTokenInfo entry;
    if (url_token_cache::DecodeEntry(text, entry).ok()) (void)url_token_cache::EncodeEntry(entry);
    (void)url_token_cache::BucketOf(text);
    play_token::ShortPlayTokenInfo s;
    (void)play_token::ShortPlayTokenParser().ParseToken(text, s);
    play_token::PlayTokenInfo info;
    (void)play_token::JWTPlayTokenParser().ParseToken(text, "fuzz-key", info);
    std::string when;
    (void)utils::Convert14DigitsToDateTime(text, when);
    time_t t = 0;
    (void)utils::ParseLocalDateTime(text, t);
    return 0;
}
