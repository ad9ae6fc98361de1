// A small RTSP player for tests: it opens a play URL such as
// rtsp://127.0.0.1:554/vod/STREAM?token=... with OPTIONS, DESCRIBE, SETUP
// of every track with RTP interleaved on the TCP connection and PLAY, then
// reads what the server sends (answers between the interleaved packets)
// and keeps every video frame with its RTP timestamp and arrival time.
// While playing it sends PLAY with Scale, Speed or Range, PAUSE and
// TEARDOWN as a player does.  Blocking and single-threaded: the test
// drives it with pump().  RtspTestConnection is the same byte stream
// without the player around it, for tests that send each request
// themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qorv::test {

// One RTSP answer; header names lower-cased, values without leading blanks.
struct RtspReply {
    int code = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string raw;  // head and body as they came, for failure messages
};

struct RtspInterleavedPacket {
    uint8_t channel = 0;
    std::vector<uint8_t> data;
};

// Splits the bytes an RTSP server sends on one connection into answers and
// interleaved packets ('$', channel, 16-bit length), in their order.
class RtspStreamReader {
public:
    enum class Item { None, Reply, Packet, Error };

    void feed(const char *data, size_t len) { m_buf.append(data, len); }
    // The next whole item at the front of what was fed: None when more bytes
    // are needed, Error (with error()) when the bytes are neither an answer
    // nor an interleaved packet; nothing more is read after an error.
    Item next(RtspReply *reply, RtspInterleavedPacket *packet);
    const std::string &error() const { return m_error; }
    size_t buffered() const { return m_buf.size(); }

private:
    std::string m_buf;
    std::string m_error;
};

// The fixed RTP header (RFC 3550 section 5.1) of one packet.
struct RtpHeaderView {
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    size_t payload_offset = 0;  // after the CSRC list and the extension
    size_t payload_size = 0;    // without the padding
};

// false for anything shorter than its own header, CSRC list, extension
// and padding say, or not RTP version 2.
bool parse_rtp_header(const uint8_t *data, size_t len, RtpHeaderView *out);

// True when an H.264 (RFC 6184) or H.265 (RFC 7798) RTP payload carries a
// key frame's picture or its parameter sets, whole or as the start of a
// fragment.
bool rtp_payload_starts_key_frame(const uint8_t *payload, size_t len, bool h265);

// One media section of an SDP, as a player needs it.
struct RtspSdpTrack {
    std::string media;     // "video", "audio"
    std::string control;   // a=control value
    int payload_type = -1;
    std::string encoding;  // from a=rtpmap, e.g. "H264"
    int clock_rate = 0;    // from a=rtpmap
};
std::vector<RtspSdpTrack> rtsp_sdp_tracks(const std::string &sdp);

struct RtspVideoFrame {
    uint32_t rtp_timestamp = 0;
    uint16_t first_seq = 0;  // sequence number of its first packet
    size_t bytes = 0;  // payload bytes of all its packets
    bool key = false;
    std::chrono::steady_clock::time_point arrived;
};

// A plain RTSP connection for tests that speak the protocol request by
// request: any method on any URI with the next CSeq and the session the
// last answer named, answers taken in the order they come, interleaved
// packets kept as they arrive, and raw text for malformed requests.
// Blocking and single-threaded.
class RtspTestConnection {
public:
    // Connects to 127.0.0.1:`port`; ok() tells whether it did.
    explicit RtspTestConnection(uint16_t port, int connect_ms = 2000);
    ~RtspTestConnection();
    RtspTestConnection(const RtspTestConnection &) = delete;
    RtspTestConnection &operator=(const RtspTestConnection &) = delete;

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Sends the bytes as they are.
    bool send_text(const std::string &text);
    // METHOD uri RTSP/1.0 with CSeq, Session (once an answer named one) and
    // `headers`; the next answer, code 0 when none came in `timeout_ms`.
    RtspReply request(const std::string &method, const std::string &uri, const std::string &headers = "",
                      int timeout_ms = 8000);
    // The next answer (packets before it are kept), code 0 when none came.
    RtspReply read_answer(int timeout_ms);
    // Reads for `ms` or until `count` packets are kept; answers that come
    // meanwhile go to answers_between.
    void collect(int ms, size_t count = SIZE_MAX);
    // True once the server closed the connection within `ms`.
    bool wait_closed(int ms);
    // The session id (without ";timeout=") of the last answer naming one.
    const std::string &session() const { return m_session; }
    // Why reading stopped short of the server's close, if it did.
    const std::string &error() const { return m_reader.error(); }

    std::vector<RtspInterleavedPacket> packets;
    std::vector<RtspReply> answers_between;

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    bool take_answer(RtspReply *out);

    int m_fd = -1;
    int m_cseq = 0;
    bool m_eof = false;
    std::string m_session;
    RtspStreamReader m_reader;
};

class RtspPlayClient {
public:
    RtspPlayClient() = default;
    ~RtspPlayClient();
    RtspPlayClient(const RtspPlayClient &) = delete;
    RtspPlayClient &operator=(const RtspPlayClient &) = delete;

    // Connects and plays: OPTIONS, DESCRIBE (whose answer a server may hold
    // until it has the stream's first key frame), SETUP of every track and
    // PLAY (from `range`, with `play_headers` such as "Scale: -1\r\n"),
    // each answered 200 within `timeout_ms` altogether.  false with error()
    // otherwise.
    bool open(const std::string &url, int timeout_ms = 60000, const std::string &range = "npt=0.000-",
              const std::string &play_headers = "");
    // The answer to the PLAY of open().
    const RtspReply &play_reply() const { return m_play_reply; }
    // PLAY again with these header lines ("Scale: 2\r\n", "Range: npt=60-\r\n",
    // or none); the answer's status, 0 when none came.
    int play(const std::string &headers = "", int timeout_ms = 15000);
    int pause(int timeout_ms = 15000);
    int teardown(int timeout_ms = 15000);
    // Any request on the session (its Session header added); the answer.
    RtspReply request(const std::string &method, const std::string &headers, int timeout_ms);

    // Reads until `done` holds, the server closes or `timeout_ms` passes;
    // the value of `done` at the end.
    bool pump(const std::function<bool()> &done, int timeout_ms);
    // Reads for `ms` milliseconds whatever comes.
    void drain(int ms);

    const std::vector<RtspVideoFrame> &video() const { return m_frames; }
    size_t video_frames() const { return m_frames.size(); }
    // The video clock rate of the SDP (90000 unless it says otherwise).
    int video_clock() const { return m_video_clock; }
    // The video track's a=control of the SDP ("track0", a URL, ...).
    const std::string &video_control() const { return m_video_control; }
    // Milliseconds of frame `i`'s RTP timestamp after the first frame's
    // (the 32-bit timestamps unwrapped).
    int64_t video_ms(size_t i) const;
    const std::string &sdp() const { return m_sdp; }
    const RtspReply &last_reply() const { return m_last; }
    bool closed() const { return m_closed; }
    // An RTCP BYE came on the video track: the server ended the stream.
    bool bye() const { return m_bye; }
    const std::string &error() const { return m_error; }

private:
    bool send_request(const std::string &method, const std::string &uri, const std::string &headers, int cseq);
    bool wait_reply(int cseq, int timeout_ms, RtspReply *out);
    bool read_some(int wait_ms);
    void take_items();
    void on_packet(const RtspInterleavedPacket &p);
    void fail(const std::string &why);

    int m_fd = -1;
    std::string m_url;
    std::string m_session;
    int m_cseq = 0;
    RtspStreamReader m_reader;
    std::vector<RtspReply> m_replies;  // answers not yet taken
    RtspReply m_last;
    RtspReply m_play_reply;
    std::string m_sdp;
    int m_video_channel = -1;
    std::string m_video_control;
    bool m_h265 = false;
    int m_video_clock = 90000;
    bool m_in_frame = false;
    RtspVideoFrame m_current;
    std::vector<RtspVideoFrame> m_frames;
    std::vector<int64_t> m_unwrapped;  // RTP timestamps of m_frames, unwrapped
    bool m_closed = false;
    bool m_bye = false;
    std::string m_error;
};

}  // namespace qorv::test
