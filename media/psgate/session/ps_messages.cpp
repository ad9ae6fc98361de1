#include "ps_messages.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>

namespace psgate {

namespace {

// Copies a text into a zero-filled buffer of `cap` bytes; false (buffer
// unchanged) when it does not fit with its terminating zero.
bool copy_bounded(char *dst, size_t cap, const char *src, size_t len)
{
    if (!src || len >= cap) return false;
    memset(dst, 0, cap);
    memcpy(dst, src, len);
    return true;
}

bool read_int(const cJSON *obj, const char *key, int32_t *out)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!v) return true;
    if (!cJSON_IsNumber(v)) return false;
    double d = v->valuedouble;
    if (!std::isfinite(d) || d < -2147483648.0 || d > 2147483647.0) return false;
    *out = (int32_t)d;
    return true;
}

// A text member into a bounded std::string: false when it is present but
// not a string or longer than `max` characters.
bool read_bounded(const cJSON *obj, const char *key, size_t max, std::string &out)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!v) return true;
    if (!cJSON_IsString(v) || !v->valuestring) return false;
    size_t n = strlen(v->valuestring);
    if (n > max) return false;
    out.assign(v->valuestring, n);
    return true;
}

}  // namespace

TolmMessagePayloadRes::TolmMessagePayloadRes() : TolmJsonMessage(TOLM_MESSAGE_TYPE_HANDSHAKE_RES)
{
    memset(m_msg, 0, sizeof(m_msg));
    memset(m_public_key, 0, sizeof(m_public_key));
    memcpy(m_msg, "success", 7);
}

bool TolmMessagePayloadRes::set_public_key(const char *key, int len)
{
    if (!key || len < 0) return false;
    return copy_bounded(m_public_key, sizeof(m_public_key), key, (size_t)len);
}

bool TolmMessagePayloadRes::build_json(cJSON *obj)
{
    return cJSON_AddNumberToObject(obj, "result", m_result) && cJSON_AddStringToObject(obj, "msg", m_msg) &&
           cJSON_AddStringToObject(obj, "public_key", m_public_key);
}

bool TolmMessagePayloadRes::parse_json(const cJSON *obj)
{
    std::string msg, key;
    if (!read_int(obj, "result", &m_result)) return false;
    if (!read_bounded(obj, "msg", sizeof(m_msg) - 1, msg)) return false;
    if (!read_bounded(obj, "public_key", sizeof(m_public_key) - 1, key)) return false;
    if (cJSON_GetObjectItemCaseSensitive(obj, "msg")) copy_bounded(m_msg, sizeof(m_msg), msg.data(), msg.size());
    copy_bounded(m_public_key, sizeof(m_public_key), key.data(), key.size());
    return true;
}

TolmMessageTalkStartResp::TolmMessageTalkStartResp() : TolmJsonMessage(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES)
{
    memset(m_info, 0, sizeof(m_info));
}

bool TolmMessageTalkStartResp::set_talk_infomation(const char *text, int len)
{
    if (!text || len < 0) return false;
    return copy_bounded(m_info, sizeof(m_info), text, (size_t)len);
}

bool TolmMessageTalkStartResp::build_json(cJSON *obj)
{
    return cJSON_AddStringToObject(obj, "param", m_info) && cJSON_AddNumberToObject(obj, "result", m_result);
}

bool TolmMessageTalkStartResp::parse_json(const cJSON *obj)
{
    std::string info;
    if (!read_bounded(obj, "param", sizeof(m_info) - 1, info)) return false;
    if (!read_int(obj, "result", &m_result)) return false;
    copy_bounded(m_info, sizeof(m_info), info.data(), info.size());
    return true;
}

bool decode_handshake_request(const char *payload, int len, HandshakeRequest &out)
{
    if (!payload || len <= 0 || (uint32_t)len > TOLM_MAX_JSON_PAYLOAD_LEN) return false;
    cJSON *root = cJSON_ParseWithLength(payload, (size_t)len);
    if (!root) return false;
    bool ok = cJSON_IsObject(root) && read_bounded(root, "mode", 7, out.mode) &&
              read_bounded(root, "token", 2047, out.token) && read_bounded(root, "stream_name", 127, out.stream_name) &&
              read_bounded(root, "public_key", 511, out.public_key);
    if (ok) {
        int32_t role = -1;
        ok = read_int(root, "role", &role);
        out.role = role;
    }
    cJSON_Delete(root);
    return ok;
}

bool decode_playback_speed(const char *payload, int len, std::string &speed)
{
    if (!payload || len <= 0 || (uint32_t)len > TOLM_MAX_JSON_PAYLOAD_LEN) return false;
    cJSON *root = cJSON_ParseWithLength(payload, (size_t)len);
    if (!root) return false;
    std::string s = "1";
    bool ok = cJSON_IsObject(root) && read_bounded(root, "speed", 7, s);
    cJSON_Delete(root);
    if (ok) speed = s;
    return ok;
}

}  // namespace psgate
