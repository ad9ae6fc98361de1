/*
 * Fills in the shared token store's rules for extgate: the Redis key prefix, the short-token
 * switch, the play mode kept in descriptions, and the log texts.
 */
#include "ext_token_store.h"

namespace extmedia {

UrlTokenStoreRules ext_token_rules(bool short_tokens)
{
    UrlTokenStoreRules r;
    r.redis_prefix = EXT_TOKEN_REDIS_PREFIX;
    r.short_token_mode = short_tokens ? 1 : 0;
    r.play_mode_in_description = true;
    UrlTokenLogTexts &t = r.texts;
    t.description_unparsed = "[token]cJSON parse failed, payload length:%zu";
    t.repeat = "[token]Find repeat url ";
    t.redis_broken = "[token]Get redis connection failed, verify failed";
    t.reloaded = "[token]New :%s reload from redis add success!";
    t.added = "[token]New :%s add success!";
    t.once_used = "tokenInfo.urlOnce:%d, tokenInfo.used:%d";
    // The %.0s consumes its string argument but prints no character of it.
    t.cleared = "[token]clear token%.0s, curTime:%lu, expireUnixTime:%lu";
    return r;
}

}  // namespace extmedia
