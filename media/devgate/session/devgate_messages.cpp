#include "devgate_messages.h"

#include <cJSON.h>

#include <cmath>
#include <cstring>

#include "base/tolm_time.h"
#include "securec.h"

namespace devgate {

namespace {

// A received text: kept when it fits with its terminating zero, else the
// field becomes empty; a missing key or a value of another kind leaves it.
template <size_t N>
void read_text(const cJSON *obj, const char *key, char (&field)[N])
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return;
    size_t n = strnlen(item->valuestring, N);
    if (n >= N) {
        field[0] = '\0';
        return;
    }
    memcpy_s(field, N, item->valuestring, n + 1);
}

template <size_t N>
void set_text(char (&field)[N], const std::string &v)
{
    memset(field, 0, N);
    size_t n = v.size() < N - 1 ? v.size() : N - 1;
    if (n > 0) memcpy_s(field, N, v.data(), n);
}

bool read_int32(const cJSON *obj, const char *key, int32_t *out)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsNumber(item)) return true;
    double d = item->valuedouble;
    if (!std::isfinite(d) || d < (double)INT32_MIN || d > (double)INT32_MAX) return false;
    *out = (int32_t)d;
    return true;
}

}  // namespace

bool is_known_message_type(uint16_t t)
{
    return (t >= 0x0001 && t <= 0x0002) || (t >= 0x0101 && t <= 0x0104) || (t >= 0x0201 && t <= 0x0212) ||
           (t >= 0x0301 && t <= 0x0311) || (t >= 0x0401 && t <= 0x0402);
}

int check_message(const unsigned char *data, size_t len, TolmMessageHeader *header)
{
    if (data == nullptr || len < (size_t)TOLM_HEADER_SIZE) return 0;
    TolmMessageHeader h;
    h.nMsgType = (uint16_t)((data[0] << 8) | data[1]);
    h.nPayloadLength = ((uint32_t)data[2] << 24) | ((uint32_t)data[3] << 16) | ((uint32_t)data[4] << 8) | data[5];
    if (header) *header = h;
    if (h.nPayloadLength > DEVGATE_MAX_PAYLOAD_LEN) return -1;
    if (!is_known_message_type(h.nMsgType)) return -1;
    size_t total = (size_t)TOLM_HEADER_SIZE + h.nPayloadLength;
    if (len < total) return 0;
    return (int)total;
}

// ---- 0x0001 ----

TolmMessagePayloadHandshakeReq::TolmMessagePayloadHandshakeReq()
    : ::TolmJsonMessage(TOLM_MESSAGE_TYPE_HANDSHAKE_REQ), m_role(0)
{
    memset(m_stream_name, 0, sizeof(m_stream_name));
    memset(m_play_mode, 0, sizeof(m_play_mode));
    memset(m_token, 0, sizeof(m_token));
    memset(m_public_key, 0, sizeof(m_public_key));
}

std::string TolmMessagePayloadHandshakeReq::get_play_mode() const
{
    return std::string(m_play_mode, strnlen(m_play_mode, sizeof(m_play_mode)));
}

void TolmMessagePayloadHandshakeReq::set_stream_name(const std::string &v) { set_text(m_stream_name, v); }
void TolmMessagePayloadHandshakeReq::set_token(const std::string &v) { set_text(m_token, v); }
void TolmMessagePayloadHandshakeReq::set_public_key(const std::string &v) { set_text(m_public_key, v); }

void TolmMessagePayloadHandshakeReq::set_play_mode(const std::string &v)
{
    memset(m_play_mode, 0, sizeof(m_play_mode));
    if (v.size() <= sizeof(m_play_mode)) memcpy_s(m_play_mode, sizeof(m_play_mode), v.data(), v.size());
}

bool TolmMessagePayloadHandshakeReq::build_json(cJSON *obj)
{
    std::string mode = get_play_mode();
    return cJSON_AddStringToObject(obj, "mode", mode.c_str()) &&
           cJSON_AddStringToObject(obj, "token", m_token) && cJSON_AddNumberToObject(obj, "role", m_role) &&
           cJSON_AddStringToObject(obj, "stream_name", m_stream_name) &&
           cJSON_AddStringToObject(obj, "public_key", m_public_key);
}

bool TolmMessagePayloadHandshakeReq::parse_json(const cJSON *obj)
{
    // The play mode may use all 8 bytes ("download"); anything longer
    // leaves it empty.
    const cJSON *mode = cJSON_GetObjectItemCaseSensitive(obj, "mode");
    if (cJSON_IsString(mode) && mode->valuestring != nullptr) {
        size_t n = strnlen(mode->valuestring, sizeof(m_play_mode) + 1);
        memset(m_play_mode, 0, sizeof(m_play_mode));
        if (n <= sizeof(m_play_mode)) memcpy_s(m_play_mode, sizeof(m_play_mode), mode->valuestring, n);
    }
    read_text(obj, "token", m_token);
    read_text(obj, "stream_name", m_stream_name);
    read_text(obj, "public_key", m_public_key);
    return read_int32(obj, "role", &m_role);
}

// ---- 0x0210 ----

TolmMessagePayloadPlaybackProgressInfo::TolmMessagePayloadPlaybackProgressInfo()
    : ::TolmJsonMessage(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO), m_duration(0), m_cur_time(0)
{
    memset(m_cur_date_time, 0, sizeof(m_cur_date_time));
    memset(m_cur_date_clock, 0, sizeof(m_cur_date_clock));
}

void TolmMessagePayloadPlaybackProgressInfo::set_playback_cur_date_time(const std::string &text)
{
    if (text.empty() || text.size() > 15) return;
    set_text(m_cur_date_time, text);
}

void TolmMessagePayloadPlaybackProgressInfo::set_playback_cur_date_clock(const std::string &text)
{
    if (text.empty() || text.size() > 15) return;
    set_text(m_cur_date_clock, text);
}

bool TolmMessagePayloadPlaybackProgressInfo::build_json(cJSON *obj)
{
    if (!cJSON_AddNumberToObject(obj, "duration", m_duration) ||
        !cJSON_AddNumberToObject(obj, "cur_time", m_cur_time) ||
        !cJSON_AddStringToObject(obj, "cur_date_time", m_cur_date_time))
        return false;
    if (m_cur_date_clock[0] != '\0' && !cJSON_AddStringToObject(obj, "cur_date_clock", m_cur_date_clock))
        return false;
    return true;
}

bool TolmMessagePayloadPlaybackProgressInfo::parse_json(const cJSON *obj)
{
    read_text(obj, "cur_date_time", m_cur_date_time);
    return read_int32(obj, "duration", &m_duration) && read_int32(obj, "cur_time", &m_cur_time);
}

std::string progress_date_to_unix_ms(const std::string &date_text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (TolmTime::data_time_string_to_int(date_text.c_str(), y, mo, d, h, mi, s) != 0) return std::string();
    time_t t = TolmTime::date_2_time(date_text.c_str());
    if (t <= 0) return std::string();
    return std::to_string((unsigned long long)t * 1000ull);
}

}  // namespace devgate
