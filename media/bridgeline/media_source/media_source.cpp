#include "media_source/media_source.h"

#include "base/tolm_log.h"

namespace Brakmont {

std::string TolmTraceInfo::GetTolmTraceInfo() const
{
    if (node.empty()) return "";
    std::string out = "{\"node\":\"" + node + "\",\"trace\":{";
    bool first = true;
    auto entry = [&](const char *key, const std::string &value) {
        if (!first) out += ",";
        first = false;
        out += "\"";
        out += key;
        out += "\": \"" + value + "\"";
    };
    entry("conn_req_recv_time", conn_req_recv_time);
    entry("first_i_frame_recv_time", first_i_frame_recv_time);
    entry("first_i_frame_send_time", first_i_frame_send_time);
    entry("inner_set_addr_req_time", inner_set_addr_req_time);
    entry("inner_set_addr_resp_time", inner_set_addr_resp_time);
    if (!inner_play_start_req_time.empty()) entry("inner_play_start_req_time", inner_play_start_req_time);
    if (!inner_play_start_resp_time.empty()) entry("inner_play_start_resp_time", inner_play_start_resp_time);
    if (kind == 0) {
        entry("inner_pull_url_got_time", inner_pull_url_got_time);
        entry("inner_pull_conn_create_time", inner_pull_conn_create_time);
    } else {
        entry("device_push_port_create_time", device_push_port_create_time);
        entry("device_push_conn_create_time", device_push_conn_create_time);
    }
    out += "}}\r\n";
    return out;
}

std::shared_ptr<MediaSource> make_rtsp_live_source(int logId, const SessionInfo &info, SourceFeed &stream);
std::shared_ptr<MediaSource> make_rtmp_source(int logId, const SessionInfo &info, SourceFeed &stream);
std::shared_ptr<MediaSource> make_rtsp_playback_source(int logId, const SessionInfo &info, SourceFeed &stream);
std::shared_ptr<MediaSource> make_rtsp_talk_source(int logId, const SessionInfo &info, SourceFeed &stream);

std::shared_ptr<MediaSource> make_default_source(int logId, const SessionInfo &info, SourceFeed &stream)
{
    const int t = info.accessType;
    if (info.mode == PlayMode::live && (t == ACCESS_TYPE_RTSP || t == ACCESS_TYPE_ONVIF || t == ACCESS_TYPE_NVX_LITE ||
                                    t == ACCESS_TYPE_NVX_PRO))
        return make_rtsp_live_source(logId, info, stream);
    if (info.mode == PlayMode::live && t == ACCESS_TYPE_RTMP) return make_rtmp_source(logId, info, stream);
    // A download is a playback of the recording the player reads as fast as
    // it can: the same source.
    if (play_mode_is_recording(info.mode) && (t == ACCESS_TYPE_ONVIF || t == ACCESS_TYPE_NVX_LITE || t == ACCESS_TYPE_NVX_PRO))
        return make_rtsp_playback_source(logId, info, stream);
    if (info.mode == PlayMode::talk && (t == ACCESS_TYPE_ONVIF || t == ACCESS_TYPE_NVX_LITE || t == ACCESS_TYPE_NVX_PRO))
        return make_rtsp_talk_source(logId, info, stream);
    // Any other pairing has no source: a
    // stream for them fails to start and its session ends by its data
    // time-out.
    TOLM_LOG_ERROR(logId, "[%d] no source for play mode %s, access type %d", logId, info.playMode.c_str(),
                   info.accessType);
    return nullptr;
}

}  // namespace Brakmont
