// What an RTMP-publishing device is told and what it tells: the play_record
// commands that relay the clients' playback control through unitdesk, the
// mapping of the clients' speed texts to the device's speeds, the device's
// custom-data texts turned into Tolm playback notices, and the stream-status
// report for mix_business.  Plain functions over texts (no I/O), so that
// each rule can be checked on its own; the publishing connection sends what
// they build.
//
// Thread: none of its own (pure functions).
#pragma once

#include <cstdint>
#include <string>

namespace devgate {

// The device speed of a client speed text: "1/16" -4 ... "1" 0 ... "16" 4,
// "100" 100, anything else 0.  "0" is a pause (see rtmp_is_pause_speed).
int rtmp_device_speed(const std::string &speed_text);
bool rtmp_is_pause_speed(const std::string &speed_text);

// One play_record command: {"method":"play_record","param":{"session",
// "status","speed","frame","starttime","endtime"}} printed unformatted.
std::string rtmp_play_record_body(const std::string &session, int status, int speed, int frame,
                                  const std::string &start_time);

// Frame number of a start position in ms: p * fps / 1000 when p > 0, else p.
int rtmp_position_to_frame(int position_ms, double frame_rate);
// "%04d%02d%02d%02d%02d%02d" of the UTC time of ms / 1000; "" when it cannot
// be converted.
std::string rtmp_start_time_text(uint64_t time_ms);

// What the device's custom data asks the clients to be told.
struct RtmpCustomDataNotice {
    enum Kind { NONE = 0, PLAY_OVER, PROGRESS, DEVICE_READY } kind = NONE;
    // PROGRESS: ms of the current position and of the whole file, and the
    // date time as decimal ms text (at most 15 characters).
    int cur_time = 0;
    int duration = 0;
    std::string cur_date_time;
    double frame_rate = 0;  // the rate used (25 when none was known)
};

// Reads a custom-data text; frame_rate is the codec's (0: unknown).
RtmpCustomDataNotice rtmp_parse_custom_data(const std::string &text, double frame_rate);

// The mix_business stream-status report (JSON, values escaped).
struct RtmpStatusReport {
    std::string service_ip;
    unsigned service_port = 0;
    std::string idc_id;
    std::string device_id;
    int channel_id = 0;
    std::string status;
    std::string status_desc;
    std::string status_time;  // RFC 3339
};
std::string rtmp_status_report_body(const RtmpStatusReport &report);

}  // namespace devgate
