#include "ext_token_store.h"

#include <cjson/cJSON.h>

#include "platform/jwt_helper.h"

namespace extmedia {

namespace {

UrlTokenLogTexts ext_texts()
{
    UrlTokenLogTexts t;
    t.description_unparsed = "[token]cJSON parse failed, payload length:%zu";
    t.repeat = "[token]Find repeat url ";
    t.redis_broken = "[token]Get redis connection failed, verify failed";
    t.reloaded = "[token]New :%s reload from redis add success!";
    t.added = "[token]New :%s add success!";
    t.once_used = "tokenInfo.urlOnce:%d, tokenInfo.used:%d";
    t.cleared = "[token]clear token%.0s, curTime:%lu, expireUnixTime:%lu";
    return t;
}

}  // namespace

ExtTokenStore::ExtTokenStore(int log_tag, MediaUrlTokenHandler *handler, bool short_tokens)
    : MediaUrlTokenManager(log_tag, handler)
{
    set_redis_prefix(EXT_TOKEN_REDIS_PREFIX);
    set_short_token_mode(short_tokens ? 1 : 0);
    set_log_texts(ext_texts());
}

ExtTokenStore::~ExtTokenStore() = default;

uint64_t ExtTokenStore::now_seconds() const { return m_test_now ? m_test_now : jwt_unix_now(); }

void ExtTokenStore::read_description(const cJSON *root, TokenParam &out)
{
    MediaUrlTokenManager::read_description(root, out);
    const cJSON *mode = cJSON_GetObjectItemCaseSensitive(root, "play_mode");
    out.play_mode = (cJSON_IsString(mode) && mode->valuestring) ? std::string(mode->valuestring) : std::string();
}

std::string ExtTokenStore::with_play_mode(const std::string &description, const std::string &play_mode)
{
    if (description.size() > URL_TOKEN_MAX_DESCRIPTION) return std::string();
    cJSON *root = cJSON_ParseWithLength(description.data(), description.size());
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return std::string();
    }
    cJSON_DeleteItemFromObjectCaseSensitive(root, "play_mode");
    cJSON_AddStringToObject(root, "play_mode", play_mode.c_str());
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
}

}  // namespace extmedia
