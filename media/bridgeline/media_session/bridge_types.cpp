#include "media_session/bridge_types.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <new>

#include "infra/Timestamp.h"
#include "platform/stream_token.h"
#include "tolm/tolm_message.h"

namespace Brakmont {

std::string session_id_log_form(const std::string &id) { return token_log_form(id); }

std::string stream_key_log_form(const std::string &key)
{
    // The key is "<device>_<ddd>_<dd>", then for a play of its own "_" and
    // the link key: find the first "_ddd_dd" that ends the key or is
    // followed by "_".
    auto digits = [&](size_t at, size_t n) {
        for (size_t i = at; i < at + n; ++i)
            if (key[i] < '0' || key[i] > '9') return false;
        return true;
    };
    for (size_t p = key.find('_'); p != std::string::npos && p + 7 <= key.size(); p = key.find('_', p + 1)) {
        if (!digits(p + 1, 3) || key[p + 4] != '_' || !digits(p + 5, 2)) continue;
        if (p + 7 == key.size()) return key;
        if (key[p + 7] == '_') return key.substr(0, p + 8) + token_log_form(key.substr(p + 8));
    }
    return token_log_form(key);
}

int access_type_of(const std::string &access_mode)
{
    if (access_mode == "VIDEO_SOURCE:RTSP") return ACCESS_TYPE_RTSP;
    if (access_mode == "VIDEO_SOURCE:RTMP") return ACCESS_TYPE_RTMP;
    if (access_mode == "HikEhome") return ACCESS_TYPE_HIK_EHOME;
    if (access_mode == "Onvif") return ACCESS_TYPE_ONVIF;
    if (access_mode == "QuanLoNvxLite") return ACCESS_TYPE_NVX_LITE;
    if (access_mode == "QuanLoNvxPro") return ACCESS_TYPE_NVX_PRO;
    return ACCESS_TYPE_UNKNOWN;
}

bool access_type_served(int access_type)
{
    // ONVIF cameras are pulled, played back and talked to like the Quanlo
    // platforms' devices (live, vod and talk sources exist for them).
    return access_type == ACCESS_TYPE_RTSP || access_type == ACCESS_TYPE_RTMP || access_type == ACCESS_TYPE_ONVIF ||
           access_type == ACCESS_TYPE_NVX_LITE || access_type == ACCESS_TYPE_NVX_PRO;
}

std::shared_ptr<StreamFrame> StreamFrame::FromMessage(TolmMessage &msg, int index, int frameType, uint64_t timestamp)
{
    char *buf = nullptr;
    int len = 0;
    if (!msg.encoder(buf, len) || buf == nullptr) {
        delete[] buf;
        return nullptr;
    }
    // One block for the frame and its count: a frame is made for every
    // picture and audio packet of every stream.
    try {
        return std::make_shared<StreamFrame>(buf, len, msg.get_msg_type(), frameType, index, timestamp);
    } catch (const std::bad_alloc &) {
        delete[] buf;
        return nullptr;
    }
}

uint64_t steady_ms() { return Infra::CTimestamp::steadyMilli(); }

uint64_t unix_ms() { return (uint64_t)Infra::CTimestamp::now().unixMilli(); }

std::string local_time_17()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    time_t s = tv.tv_sec;
    localtime_r(&s, &t);
    char buf[96];
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, (int)(tv.tv_usec / 1000));
    return buf;
}

}  // namespace Brakmont
