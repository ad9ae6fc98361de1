#include "rtmp_device_control.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "base/tolm_time.h"
#include "jsonint/checked_int.h"

namespace devgate {

namespace {

struct JsonDeleter {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

std::string print(cJSON *obj)
{
    char *text = cJSON_PrintUnformatted(obj);
    if (text == nullptr) return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
}

int64_t number_member(const cJSON *obj, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (cJSON_IsNumber(v)) {
        int64_t n = 0;
        return qorv::DoubleToInt(v->valuedouble, n) ? n : 0;
    }
    if (cJSON_IsString(v) && v->valuestring != nullptr) return std::strtoll(v->valuestring, nullptr, 10);
    return 0;
}

}  // namespace

int rtmp_device_speed(const std::string &speed_text)
{
    static const struct {
        const char *text;
        int speed;
    } kSpeeds[] = {{"1/16", -4}, {"1/8", -3}, {"1/4", -2}, {"1/2", -1}, {"1", 0},     {"2", 1},
                   {"4", 2},     {"8", 3},    {"16", 4},   {"100", 100}};
    for (const auto &s : kSpeeds) {
        if (speed_text == s.text) return s.speed;
    }
    return 0;
}

bool rtmp_is_pause_speed(const std::string &speed_text)
{
    return speed_text == "0";
}

std::string rtmp_play_record_body(const std::string &session, int status, int speed, int frame,
                                  const std::string &start_time)
{
    JsonPtr root(cJSON_CreateObject());
    if (!root) return std::string();
    cJSON_AddStringToObject(root.get(), "method", "play_record");
    cJSON *param = cJSON_AddObjectToObject(root.get(), "param");
    if (param == nullptr) return std::string();
    cJSON_AddStringToObject(param, "session", session.c_str());
    cJSON_AddNumberToObject(param, "status", status);
    cJSON_AddNumberToObject(param, "speed", speed);
    cJSON_AddNumberToObject(param, "frame", frame);
    cJSON_AddStringToObject(param, "starttime", start_time.c_str());
    cJSON_AddStringToObject(param, "endtime", "");
    return print(root.get());
}

int rtmp_position_to_frame(int position_ms, double frame_rate)
{
    if (position_ms <= 0) return position_ms;
    // The rate comes from the device's stream: a frame number past int is
    // none (0), never a cast past int.
    int frame = 0;
    return qorv::DoubleToInt(std::trunc((double)position_ms * frame_rate / 1000.0), frame) ? frame : 0;
}

std::string rtmp_start_time_text(uint64_t time_ms)
{
    time_t t = (time_t)(time_ms / 1000);
    struct tm tm_utc;
    if (gmtime_r(&t, &tm_utc) == nullptr) return std::string();
    char buf[32];
    int n = snprintf(buf, sizeof(buf), "%04d%02d%02d%02d%02d%02d", tm_utc.tm_year + 1900, tm_utc.tm_mon + 1,
                     tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec);
    if (n != 14) return std::string();
    return buf;
}

RtmpCustomDataNotice rtmp_parse_custom_data(const std::string &text, double frame_rate)
{
    RtmpCustomDataNotice notice;
    if (text.find("playover") != std::string::npos) {
        notice.kind = RtmpCustomDataNotice::PLAY_OVER;
        return notice;
    }
    if (text.find("curdatetime") != std::string::npos || text.find("curframe") != std::string::npos) {
        JsonPtr root(cJSON_Parse(text.c_str()));
        if (!root || !cJSON_IsObject(root.get())) return notice;
        notice.kind = RtmpCustomDataNotice::PROGRESS;
        double fps = frame_rate > 0 ? frame_rate : 25.0;
        notice.frame_rate = fps;
        uint64_t cur_date_ms = 0;
        const cJSON *cdt = cJSON_GetObjectItemCaseSensitive(root.get(), "curdatetime");
        if (cJSON_IsString(cdt) && cdt->valuestring != nullptr) {
            time_t s = TolmTime::date_2_time(cdt->valuestring);
            cur_date_ms = s > 0 ? (uint64_t)s * 1000ULL : 0;
        } else if (cJSON_IsNumber(cdt) && cdt->valuedouble > 0) {
            if (!qorv::DoubleToInt(cdt->valuedouble, cur_date_ms)) cur_date_ms = 0;
        }
        int64_t total = number_member(root.get(), "totalframe");
        int64_t cur = number_member(root.get(), "curframe");
        // Frame numbers are the device's: a position past int milliseconds
        // (or a rate that makes it so) is no position, never a cast past int.
        const auto ms_of = [fps](int64_t frames) {
            int ms = 0;
            return qorv::DoubleToInt(std::trunc((double)frames * 1000.0 / fps), ms) ? ms : 0;
        };
        notice.cur_time = ms_of(cur);
        notice.duration = ms_of(total);
        notice.cur_date_time = std::to_string(cur_date_ms).substr(0, 15);
        return notice;
    }
    if (text.find("deviceready") != std::string::npos) {
        notice.kind = RtmpCustomDataNotice::DEVICE_READY;
    }
    return notice;
}

std::string rtmp_status_report_body(const RtmpStatusReport &r)
{
    // Built with the JSON library: the device id comes from the pushed
    // stream name and must not change the report's structure.
    JsonPtr root(cJSON_CreateObject());
    if (!root) return std::string();
    cJSON_AddStringToObject(root.get(), "service_name", "devgate");
    cJSON_AddStringToObject(root.get(), "service_ip", r.service_ip.c_str());
    cJSON_AddNumberToObject(root.get(), "service_port", r.service_port);
    cJSON_AddStringToObject(root.get(), "idc_id", r.idc_id.c_str());
    cJSON_AddStringToObject(root.get(), "device_id", r.device_id.c_str());
    cJSON_AddNumberToObject(root.get(), "channel_id", r.channel_id);
    cJSON_AddStringToObject(root.get(), "stream_id", "0");
    cJSON_AddStringToObject(root.get(), "stream_uuid", "");
    cJSON_AddStringToObject(root.get(), "status", r.status.c_str());
    cJSON_AddStringToObject(root.get(), "status_desc", r.status_desc.c_str());
    cJSON_AddStringToObject(root.get(), "status_time", r.status_time.c_str());
    return print(root.get());
}

}  // namespace devgate
