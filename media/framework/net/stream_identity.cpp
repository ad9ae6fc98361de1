#include "net/stream_identity.h"

#include "securec.h"

std::string StreamIdentity::stream_name_of_record() const
{
    char buf[65];
    buf[0] = '\0';
    const size_t cap = sizeof(buf);
    if (mode == PlayMode::live) {
        if (conn_duv_type == CONN_DUV_TOLM)
            snprintf_s(buf, cap, cap - 1, "%s_%s_%02d", device_id.c_str(), channel_id.c_str(), stream_type);
        else if (conn_duv_type == CONN_DUV_T28181)
            snprintf_s(buf, cap, cap - 1, "%s_%s_%s", device_id.c_str(), channel_id.c_str(), link_key.c_str());
    } else if (play_mode_is_recording(mode) || mode == PlayMode::talk) {
        // A download is one session like a recording: without its own name
        // every download would share one stream (and the device side refuses
        // a nameless one).
        snprintf_s(buf, cap, cap - 1, "%s_%s_%s", device_id.c_str(), channel_id.c_str(), link_key.c_str());
    }
    return buf;
}
