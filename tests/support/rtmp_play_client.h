// A small RTMP player for tests, on the project's own RTMP stack: it
// connects with the simple handshake, sends connect, createStream and play
// for a URL such as rtmp://127.0.0.1:1935/vod/STREAM?token=..., then reads
// what the server sends (protocol control, onStatus, media) and keeps every
// audio and video message with its RTMP timestamp and arrival time.  While
// playing it can pause, resume and seek as a player does.  Blocking and
// single-threaded: the test drives it with pump().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vrx {
class VrxChunkReader;
class VrxPacket;
class VrxCommonMessage;
}  // namespace vrx

namespace qorv::test {

struct RtmpMediaMessage {
    bool video = false;
    bool key_frame = false;      // a video key frame (FLV frame type 1)
    bool sequence_header = false;  // AVC/HEVC/AAC configuration, not a frame
    int64_t timestamp = 0;       // RTMP timestamp, ms
    std::chrono::steady_clock::time_point arrived;
};

class RtmpPlayClient {
public:
    RtmpPlayClient();
    ~RtmpPlayClient();
    RtmpPlayClient(const RtmpPlayClient &) = delete;
    RtmpPlayClient &operator=(const RtmpPlayClient &) = delete;

    // Connects and asks to play; true once play was sent (the answers come
    // with pump()).  false with error() on a bad URL or a failed connect or
    // handshake.
    bool open(const std::string &url, int timeout_ms = 10000);
    // The player's pause (true) or resume (false), at the last media time.
    bool pause(bool on);
    // The player's seek to `position_ms`.
    bool seek(double position_ms);

    // Reads and handles what arrives until `done` holds, the server closes
    // or `timeout_ms` passes; the value of `done` at the end.
    bool pump(const std::function<bool()> &done, int timeout_ms);
    // Reads for `ms` milliseconds whatever comes (to see that nothing does).
    void drain(int ms);

    const std::vector<RtmpMediaMessage> &media() const { return m_media; }
    // The video frames received so far (sequence headers not counted).
    size_t video_frames() const;
    // Every onStatus "code" in the order received.
    const std::vector<std::string> &statuses() const { return m_statuses; }
    bool has_status(const std::string &code) const;
    bool playing() const { return m_playing; }
    bool closed() const { return m_closed; }
    const std::string &error() const { return m_error; }

private:
    bool send_packet(vrx::VrxPacket *packet, int stream_id);
    bool write_all(const std::string &bytes);
    bool read_exact(char *out, size_t n, int timeout_ms);
    // One read of what is available (waiting up to `wait_ms`); false when
    // the connection is gone.
    bool read_some(int wait_ms);
    void handle(vrx::VrxCommonMessage *msg);
    void fail(const std::string &why);

    int m_fd = -1;
    std::unique_ptr<vrx::VrxChunkReader> m_reader;
    std::map<double, std::string> m_requests;  // our commands by transaction id
    std::string m_in;
    std::string m_app, m_tc_url, m_play_name;
    int m_stream_id = 0;
    int m_out_chunk_size = 128;
    uint32_t m_ack_window = 0;
    uint64_t m_bytes_in = 0, m_bytes_acked = 0;
    double m_next_transaction = 1;
    int64_t m_last_timestamp = 0;
    bool m_playing = false;
    bool m_closed = false;
    std::vector<RtmpMediaMessage> m_media;
    std::vector<std::string> m_statuses;
    std::string m_error;
};

}  // namespace qorv::test
