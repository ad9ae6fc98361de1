// What a connection knows of the stream it serves, as one value: the play
// mode and the names the request gave (stream name, token, the client's
// public key), the pull URL of the stream's device side, and what its
// token's record says (device, channel, stream type, the recording asked
// for, the tenant and user, the transport's address).
//
// A connection holds one (TolmConnection::identity); its host reads a
// token's record into a copy and hands it back whole (adopt_identity), and
// a connection that takes over another's player takes the other's value as
// it is.  Plain data: copied, compared and assigned as a whole.
#pragma once

#include <string>

#include "base/play_mode.h"

// Kind of media transport behind the stream, from the token's access mode.
enum {
    CONN_DUV_TOLM = 1,      // "PublicCloud" and the default
    CONN_DUV_T28181 = 2,    // "T28181"
    CONN_DUV_VODSERVE = 3,  // "VODSERVE"
};

struct StreamIdentity {
    // The play mode's text as it came (logged and sent on as is) and the
    // mode it names; set together with set_play_mode.
    std::string play_mode;
    PlayMode mode = PlayMode::other;
    std::string stream_name;
    std::string token;
    std::string public_key;
    // The URL the device side is pulled from (a recording's, as the
    // playback service named it).
    std::string pull_url;

    // From the token's record.
    std::string link_key;
    std::string channel_id;  // decimal text
    std::string user_id;
    std::string tenant_id;
    // What a recording request names: its kind ("time" or a file), record
    // type, file and position, or period.
    std::string start_time;
    std::string end_time;
    std::string vod_type;
    std::string record_type;
    std::string file;
    int start_pos = 0;
    std::string access_mode;
    std::string inner_addr;
    std::string device_id;
    int stream_type = -1;
    int conn_duv_type = CONN_DUV_TOLM;  // of the access mode

    void set_play_mode(const std::string &v)
    {
        play_mode = v;
        mode = play_mode_of(v);
    }
    // A text of another vocabulary (an RTMP application's "download"),
    // with the mode its reader made of it.
    void set_play_mode(const std::string &v, PlayMode m)
    {
        play_mode = v;
        mode = m;
    }
    // The stream's name from the mode, the device, the channel and the
    // stream type or link key: "<device>_<channel>_<type, 2 digits>" for a
    // live Tolm stream, "<device>_<channel>_<link key>" for a GB28181 live
    // stream, a recording, a download or a talk; empty otherwise.
    std::string stream_name_of_record() const;
    // stream_name = stream_name_of_record().
    void name_stream() { stream_name = stream_name_of_record(); }

    bool operator==(const StreamIdentity &) const = default;
};
