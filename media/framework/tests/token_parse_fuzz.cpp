// Play tokens, bearer JWTs and short-token descriptions all arrive from the
// network.  The first byte picks the reader, the rest is its input; every
// reader must refuse garbage cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "platform/jwt_helper.h"
#include "platform/media_url_token.h"
#include "platform/redis_pool.h"
#include "platform/stream_token.h"
#include "tests/token_test_util.h"

namespace {

const std::string kSecret = "fuzz-stream-secret";

MediaUrlTokenManager &manager()
{
    // No Redis: every Redis step finds no connection.
    static RedisConnectPool pool;
    static MediaUrlTokenManager mgr(1, nullptr);
    static bool set = false;
    if (!set) {
        mgr.set_redis_pool(&pool);
        mgr.set_short_token_mode(1);
        set = true;
    }
    return mgr;
}

std::vector<uint8_t> with_mode(uint8_t mode, const std::string &text)
{
    std::vector<uint8_t> v;
    v.reserve(1 + text.size());  // room for both: GCC 12 misreads the growth path of insert as out of bounds
    v.push_back(mode);
    v.insert(v.end(), text.begin(), text.end());
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (g_tolm_log)
        g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::string jwt = token_test::make_jwt("{\"alg\":\"HS256\",\"typ\":\"JWT\"}",
                                           "{\"expire_time\":4102444800,\"device_id\":\"d\",\"channel_id\":1}", kSecret);
    std::string token;
    StreamToken::GenerateToken(token, kSecret, 3600);
    std::string desc = "{\"device_id\":\"d\",\"channel_id\":1,\"url_token\":\"" + token +
                       "\",\"url_expire_seconds\":60,\"url_once\":true,\"start_pos\":\"12\",\"type\":\"x\"}";
    out->push_back(with_mode(0, jwt));
    out->push_back(with_mode(1, token));
    out->push_back(with_mode(2, desc));
    out->push_back(with_mode(3, jwt));
    out->push_back(with_mode(3, token));
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: {
        jwt_check_hmac_signature(input, kSecret.data(), kSecret.size());
        JwtClaims jwt;
        jwt_decode_verified(input, kSecret, jwt);
        verify_token_by_passwd(0, kSecret, input.data(), (int)input.size());
        std::string bytes;
        jwt_base64url_decode(input, bytes);
        break;
    }
    case 1:
        StreamToken::VerifyToken(input, kSecret, true);
        StreamToken::VerifyToken(input, kSecret, false);
        StreamToken::GetTokenExpireTime(input);
        StreamToken::SplitString(input, "_");
        break;
    case 2:
        manager().AddUrlToken(input, kSecret);
        manager().ClearExpireTokenPerSecond();
        break;
    default: {
        TokenParam out;
        manager().VerifyToken("d", input, kSecret, out);
        break;
    }
    }
    return 0;
}
