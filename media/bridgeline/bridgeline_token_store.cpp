#include "bridgeline_token_store.h"

#include <utility>

namespace Brakmont {

std::unique_ptr<MediaUrlTokenManager> MakeUrlTokenManager(int log_id, MediaUrlTokenHandler *handler,
                                                          bool short_tokens, RedisConnectPool *pool,
                                                          std::function<uint64_t()> clock)
{
    UrlTokenStoreRules rules;
    rules.redis_prefix = BRIDGELINE_TOKEN_REDIS_PREFIX;
    rules.short_token_mode = short_tokens ? 1 : 0;
    rules.play_mode_in_description = true;
    rules.description_lives_as_token = true;
    // With short tokens the inner API answers a description that no other
    // instance could find as a failure, not as a success.  Without them no
    // Redis is set up and a description is only kept here, as before.
    rules.refuse_unstored = short_tokens;
    rules.clock = std::move(clock);
    auto m = std::make_unique<MediaUrlTokenManager>(log_id, handler, std::move(rules));
    if (pool) m->set_redis_pool(pool);
    return m;
}

}  // namespace Brakmont
