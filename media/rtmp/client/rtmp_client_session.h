// The client side of one RTMP connection as a bytes-in, bytes-out state
// machine, without a socket: the simple handshake as a client, the command
// sequence of a player (connect, createStream, play) or of a publisher
// (releaseStream, FCPublish, createStream, publish), the protocol control
// messages a client answers by itself (peer chunk size, window
// acknowledgement size and acknowledgements, pings), the server's answers
// (_result, _error, onStatus) and, while playing, the metadata and media
// messages turned into whole frames.
//
// The commands a client sends are rows of a table (name, transaction id,
// the values behind them) encoded by one routine, so that adding a command
// is adding a row.  Everything the session reads is bounded by its limits:
// chunk streams, message size and the bytes announced by messages still in
// assembly (a message's buffer grows only as its bytes arrive).
//
// What comes out goes to a sink: events (connected, playing, a status, a
// refusal, the reason for a close), the stream's metadata and frames.  A
// video frame is one message's access unit in Annex B (every NAL unit of
// the message, with the parameter sets in front of key frames); audio
// frames are G.711 or raw AAC (the AudioSpecificConfig in the metadata).
// H.265 is refused with an event and the connection closes.
//
// Thread ownership: the thread that owns the connection; it takes no lock.
// The sink is called on that thread, from inside receive().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flv/flv_tags.h"
#include "rtmp/rtmp_protocol_chunk.h"
#include "rtmp/rtmp_protocol_stack.h"

namespace vrx {

struct RtmpClientLimits {
    int max_chunk_streams = 16;
    int max_message_size = 4 * 1024 * 1024;
    int64_t max_pending_bytes = 8 * 1024 * 1024;
};

// Where the client connects and what it asks for.
struct RtmpClientTarget {
    std::string app;
    std::string tc_url;
    std::string stream;
    bool publish = false;
    // Sent as "extprotocol" in the connect arguments when not empty.
    std::string ext_protocol;
    // The window acknowledgement size announced after connect, and the
    // chunk size asked for once connected.
    int window_ack_size = 2500000;
    int chunk_size = 60000;
    int buffer_length_ms = 1000;
    // Step by step: after the handshake the session waits for connect_app(),
    // after the connect answer for play() or publish() (the simple client
    // interface's order); otherwise it runs the whole sequence itself.
    bool stepwise = false;
};

enum class RtmpClientEventKind {
    HandshakeDone,
    Connected,      // connect answered with _result
    StreamCreated,  // detail: the stream id
    Playing,        // NetStream.Play.Start
    Publishing,     // NetStream.Publish.Start
    Status,         // any other onStatus: code and description
    Refused,        // an _error answer or an error-level onStatus
    Unsupported,    // a codec the client does not take (H.265)
    Failed,         // the bytes broke the protocol or a limit
    // The maker's extension commands from the server, each answered by the
    // session itself with a _result of the same transaction id.
    KeepAlive,       // detail: the server's timestamp
    EnableVideo,     // detail: 1 enable, 0 disable
    InsertKeyframe,  // the server wants a key frame
};

struct RtmpClientEvent {
    RtmpClientEventKind kind;
    std::string code;
    std::string description;
    int detail = 0;
};

// What onMetaData said (sent as an object or as an ECMA array), with the
// codec configuration seen in the sequence headers.  Zero for what is not
// known.
struct RtmpClientMetadata {
    int width = 0;
    int height = 0;
    double frame_rate = 0;
    int video_codec_id = 0;
    int audio_codec_id = -1;
    int audio_sample_rate = 0;
    // In bits per sample, as the metadata gives it.
    int audio_sample_size = 0;
    int audio_channels = 0;
    std::string aac_config;  // AudioSpecificConfig
    std::string publisher_info;
    std::string publisher_version;
    int duration_ms = 0;
};

enum class RtmpFrameKind { Video, Audio };

struct RtmpClientFrame {
    RtmpFrameKind kind;
    // Video: 7 (H.264).  Audio: the FLV sound format (7 A-law, 8 mu-law,
    // 10 AAC).
    int codec;
    bool key = false;
    int64_t timestamp = 0;  // ms
    const uint8_t *data = nullptr;
    int size = 0;
    // Audio: the FLV sound rate, size and type bits of the tag.
    int sound_rate = 0;
    int sound_size = 0;
    int sound_type = 0;
};

class RtmpClientSink {
public:
    virtual ~RtmpClientSink() = default;
    virtual void on_event(const RtmpClientEvent &event) = 0;
    virtual void on_metadata(const RtmpClientMetadata &metadata) = 0;
    // The bytes are valid only during the call.
    virtual void on_frame(const RtmpClientFrame &frame) = 0;
    // The "data" text of an onCustomData message (empty when it has none);
    // valid only during the call.
    virtual void on_custom_data(const uint8_t *data, int size)
    {
        (void)data;
        (void)size;
    }
    // Every audio, video, data and command message as it arrived (before
    // the session reads it); valid only during the call.
    virtual void on_message(uint8_t type, uint32_t timestamp, const char *payload, int size)
    {
        (void)type;
        (void)timestamp;
        (void)payload;
        (void)size;
    }
};

// One value behind a command's name and transaction id.
enum class RtmpArg {
    Null,
    ConnectObject,  // the command object of connect, from the target
    StreamName,
    StreamId,       // the stream id the server gave, as a number
    StartAny,       // play's start: -2, live or recorded
    DurationAll,    // play's duration: -1, to the end
    True,
    Live,           // publish's type
    TimestampObject,  // { "timestamp": number } from the values
    EnableObject,     // { "enable": boolean } from the values
};

// The values of a command that are not in its row: the transaction id of
// an answer or of a request numbered by the session, the keep-alive's
// timestamp, the enable-video flag.
struct RtmpCommandValues {
    double transaction_id = 0;
    double timestamp = 0;
    bool enable = false;
};

struct RtmpCommandRow {
    const char *name;
    // Below 0: taken from the values.
    double transaction_id;
    std::vector<RtmpArg> args;
    // Sent on the created stream (true) or on stream 0.
    bool on_stream;
};

// Encodes a command of the table into an AMF0 command message body.
// Empty on an encoding failure (a value too long for the room).
std::string rtmp_encode_command(const RtmpCommandRow &row, const RtmpClientTarget &target, int stream_id,
                                const RtmpCommandValues &values = {});
// An onCustomData data message body: the name and an object whose "data"
// is the bytes as a long string.
std::string rtmp_encode_custom_data(const uint8_t *data, int size);

class RtmpClientSession {
public:
    RtmpClientSession(const RtmpClientTarget &target, const RtmpClientLimits &limits, RtmpClientSink *sink,
                      int log_handle = 0);
    ~RtmpClientSession();
    RtmpClientSession(const RtmpClientSession &) = delete;
    RtmpClientSession &operator=(const RtmpClientSession &) = delete;

    // Queues C0 and C1.  Call once, after the socket connected.
    void start();
    // Takes bytes from the server (any split); 0, or -1 when the
    // connection is to close (a Failed, Refused or Unsupported event said
    // why).  Nothing is used after a -1.
    int receive(const char *bytes, int len);
    // The bytes to send to the server, taken out of the session.
    std::string take_output();
    bool has_output() const { return !m_out.empty(); }

    // A stepwise session's next step: 0, or -1 out of order.
    int connect_app();
    int play() { return play_or_publish(false); }
    int publish() { return play_or_publish(true); }

    // Publishing, once the Publishing event came: one FLV tag body (the
    // tag's header byte included) on the created stream.  0 or -1.
    int send_media(bool video, const uint8_t *body, int size, uint32_t timestamp);
    // onMetaData (as an object) of a publisher.
    int send_metadata(const RtmpClientMetadata &metadata);
    // Any message body of the created stream (8 audio, 9 video, 18 data,
    // 20 command), once playing or publishing; a command also once
    // connected.  0 or -1.
    int send_message(uint8_t type, const uint8_t *body, int size, uint32_t timestamp);

    // The maker's extension, once connected.  The requests take the next
    // number of the session's own transaction counter (1 first).
    int send_keep_alive();
    int send_enable_video(bool enable);
    int send_insert_keyframe();
    // Custom data goes out only to a server that announced an extension
    // protocol: 0 sent, 1 not sent (no extension), -1 not connected.
    int send_custom_data(const uint8_t *data, int size);
    // The extension protocol the server's connect answer announced; empty
    // when it announced none.
    const std::string &peer_ext_protocol() const { return m_peer_ext_protocol; }

    enum class Phase { Idle, WaitS0S1S2, WaitConnect, WaitCreateStream, Started, Closed };
    Phase phase() const { return m_phase; }
    int stream_id() const { return m_stream_id; }
    int in_chunk_size() const { return m_reader.in_chunk_size(); }
    int out_chunk_size() const { return m_out_chunk_size; }
    uint64_t received_bytes() const { return m_received; }
    int chunk_stream_count() const { return m_reader.chunk_stream_count(); }

private:
    class VideoFrames;

    void send_connect();
    void create_stream();
    int play_or_publish(bool publish);
    int fail(RtmpClientEventKind kind, const std::string &code, const std::string &description);
    int handshake();
    int on_message(VrxCommonMessage *msg);
    int on_control(VrxCommonMessage *msg);
    int on_command(VrxCommonMessage *msg);
    int on_extension(VrxCallPacket &call);
    int on_data(VrxCommonMessage *msg);
    int on_video(VrxCommonMessage *msg);
    int on_audio(VrxCommonMessage *msg);
    int avc_without_config(VrxCommonMessage *msg, const flv::VideoTagHeader &head, const flv::AvcPacket &avc);
    void after_command_answer(double transaction_id, VrxCallPacket *answer);
    void send_row(const RtmpCommandRow &row, const RtmpCommandValues &values = {});
    void send_body(uint8_t type, int cid, int stream_id, uint32_t timestamp, const char *body, int size);
    void send_control(VrxPacket *packet);
    void emit(RtmpClientEventKind kind, const std::string &code = {}, const std::string &description = {},
              int detail = 0);

    RtmpClientTarget m_target;
    RtmpClientSink *m_sink;
    int m_log_handle;
    Phase m_phase = Phase::Idle;
    VrxChunkReader m_reader;
    std::string m_in;   // bytes not used yet
    std::string m_out;  // bytes to send
    std::string m_c1;
    int m_out_chunk_size = 128;
    int m_stream_id = 0;
    int64_t m_in_ack_window = 0;
    uint64_t m_received = 0;
    uint64_t m_acked = 0;
    // The transaction ids of the commands sent that await an answer.
    std::map<double, std::string> m_pending;
    RtmpClientMetadata m_metadata;
    std::unique_ptr<VideoFrames> m_video;
    bool m_have_avc_config = false;
    std::string m_peer_ext_protocol;
    int m_own_transactions = 0;
    bool m_connect_sent = false;
    bool m_stream_asked = false;
};

}  // namespace vrx
