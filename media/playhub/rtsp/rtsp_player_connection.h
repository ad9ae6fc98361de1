// The server side of one RTSP player session.
//
// A player connects to the RTSP listener with a play URL carrying a media
// token.  The connection reads RTSP requests, identifies itself by the token
// on its first request, hands itself to the worker that owns its stream at
// DESCRIBE, joins the stream's Source there and makes the stream's device side
// come up.  The SDP is built from the first key frame and answers the pending
// DESCRIBE; from the first PLAY on every Zuq frame goes to the player as RTP
// packets interleaved on the RTSP connection, with RTCP sender reports and
// BYE.  RTP over UDP is refused; the player's own RTP/RTCP is read and
// dropped.  A refused token is answered 401 (it does not authenticate) or 403
// (it does not allow this play).  A request whose short token is not known
// yet waits, unread, until the token's description arrives (the server moves
// the connection to its worker then and the request is answered there) or
// the server's limit for unidentified connections ends it with a 401.  The
// players of a stream share the RTP packing of each frame and write their
// own headers.
//
// Thread: the server thread owns the object until DESCRIBE (or the arrival
// of its token's description) hands it over, then the stream's worker thread
// (which also calls on_message, the device notices and check_timeout) owns
// it and deletes it after conn_close.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "rtsp/rtsp_header.h"
#include "rtsp/rtsp_server_session.h"
#include "stream/source.h"
#include "tolm/zuq_frame.h"

struct rtp_context;
struct rtp_payload_delegate_t;
class OstnetSharedPtrMessage;

// RTSP states (the session's); the numbers appear in log lines.
using rtsp::RTSP_STATE_OPTIONS;
using rtsp::RTSP_STATE_DESCRIBE;
using rtsp::RTSP_STATE_SETUP;
using rtsp::RTSP_STATE_SETUP_AGAIN;
using rtsp::RTSP_STATE_PLAY;
using rtsp::RTSP_STATE_BYE;
using rtsp::RTSP_STATE_INIT;

// Tags of what this connection queues; only interleaved packets are ever
// dropped by the flow control.
enum {
    RTSP_MSG_DESCRIBE_ANSWER = 0x0701,
    RTSP_MSG_ANSWER = 0x0702,
    RTSP_MSG_INTERLEAVED = 0x0703,
};

constexpr int RTSP_SEND_BUFFER_SIZE = 70000;
constexpr int RTSP_MAX_PACKET_ALLOC = 2048;
// Largest RTSP request body accepted (requests of players carry none or a few
// parameter lines).
constexpr size_t RTSP_MAX_REQUEST_CONTENT = 64 * 1024;
// Frames held for a player that has not sent PLAY yet.
constexpr size_t RTSP_MAX_PENDING = 4096;
// Media time a description waits for an audio frame to name the codec that
// the first key frame did not (milliseconds).
constexpr uint64_t RTSP_AUDIO_WAIT_MS = 1000;
// How long a seek waits for the playback service's answer before frames
// flow again.
constexpr uint64_t RTSP_SEEK_ANSWER_WAIT_MS = 5000;
// Room a backward play's clock leaves below the earliest time the stream
// brought (milliseconds).  The recording service counts a backward play's
// times from the key frame where it placed its reading, so a picture may
// come stamped earlier than it was going forward, by less than a second (a
// picture that strays a second from its recorder's note is stamped at the
// note again).
constexpr int64_t RTSP_BACKWARD_CLOCK_ROOM_MS = 1000;
// Answers a player may leave unread (queued, not yet written) when it sends
// its next request.  Players ask one request at a time; a peer past this
// asks without reading its answers and is closed.
constexpr size_t RTSP_MAX_ANSWERS_OUTSTANDING = 32;

// Statuses of a refused play: the token does not authenticate the player
// (missing, malformed, wrongly signed, expired, or still unknown when the
// server stops waiting for it), or it does but does not allow this play
// (another play mode, a banned user, no device).
constexpr int RTSP_STATUS_UNAUTHORIZED = 401;
constexpr int RTSP_STATUS_FORBIDDEN = 403;

// Time-out types in log lines.
constexpr int RTSP_TIMEOUT_DEVICE = 778;
constexpr int RTSP_TIMEOUT_DATA = 782;

class RtspPlayerConnection;

// One track of the session.
struct media_t {
    RtspPlayerConnection *data = nullptr;
    struct rtp_context *rtp = nullptr;
    int64_t first_ts = -1;
    int64_t last_ts = -1;
    uint64_t ts_offset = 0;
    uint64_t rtcp_clock = 0;
    // The frame being packed: its RTP timestamp and the moment it stands
    // for on the connection's media clock (see m_media_clock_wall).
    uint32_t frame_rtp_ts = 0;
    uint64_t frame_clock = 0;
    uint32_t ssrc = 0;
    int bandwidth = 0;
    int frequency = 0;
    char encoding[64] = {0};
    int payload = 0;
    struct rtp_payload_delegate_t *packer = nullptr;
    int track = 0;
    uint8_t rtp_channel = 0;
    uint8_t rtcp_channel = 1;
    // Sequence number of the track's next RTP packet (this player's own,
    // whoever packed the frame).
    uint16_t next_seq = 0;
};

// Frames packed into RTP on the calling thread so far (each frame of a
// stream is packed once for all its RTSP players; the others take the
// packets and give them their own headers).
uint64_t rtsp_rtp_frames_packed();

// Parts of a play URL ("proto://host[:port]/mode/stream[?token=...]").
struct RtspPlayUrl {
    std::string protocol;
    std::string host;
    int port = 0;
    std::string play_mode;
    std::string stream_name;
    std::string token;
};

// Splits a play URL; 0, or -1 with the reason logged under `log_handle`.
int parse_connect_url(int log_handle, const char *url, RtspPlayUrl *out);

// Speed text of a Scale or Speed value ("1/2", "4", ...; "1" for others).
std::string get_vod_speed(const char *text);
// The backward speed text of a negative Scale or Speed value ("-2",
// "-1/2", ...; "-1" for others).
std::string vod_backward_speed(const char *text);
// The number a speed of the table stands for ("1/2" 0.5, "-2" backward -2).
double vod_speed_value(const std::string &speed);

// Milliseconds since 1970 of a seek: `start_time` is the token's fourteen
// local-time digits, `range` the parsed Range header.
uint64_t cal_range_sec(int log_handle, const std::string &start_time, const rtsp_header_range_t &range);

// AAC configuration of the first audio frame (a whole 7-byte ADTS header or
// an AudioSpecificConfig, AAC LC at an indexed rate): 0 with sample rate,
// channels and the two config bytes, or -1 when the bytes fit neither form.
int parse_aac_config(int log_handle, const uint8_t *data, size_t len, uint32_t *sample_rate, uint32_t *channels,
                     uint8_t config[2]);

// The parameter sets of a key frame (3- or 4-byte start codes); pointers to
// the NAL headers (no start code) and lengths.  H.264: vps is unused.
// 0, or -1 when one is missing.
int find_sps_pps(int log_handle, const uint8_t *data, size_t len, const uint8_t **sps, size_t *sps_len,
                 const uint8_t **pps, size_t *pps_len);
int find_sps_pps_vps(int log_handle, const uint8_t *data, size_t len, const uint8_t **vps, size_t *vps_len,
                     const uint8_t **sps, size_t *sps_len, const uint8_t **pps, size_t *pps_len);

// RTP clock rate of a G.711 sample-rate code (8000 for unknown codes).
int rtsp_g711_frequency(uint32_t code);

// The kind of player RtspPlayerConnection is: its players take the frame
// messages themselves, one by one, and packetize them into RTP of their own;
// they start the transfer of a recording and are the stream's subscribers.
inline constexpr PlayerRules RTSP_PLAYER_RULES{
    .name = "m_rtsp_players",
    .frames_direct = true,
    .takes_talk_format = false,
    .takes_vod_over = false,
    .starts_vod_transfer = true,
    .subscriber = true,
    .online_line = "notify_client_device_online RtspPlayerConnection",
    .offline_line = "source delete rtmp connection, notify rtsp player",
};

class RtspPlayerConnection : public TolmPlayerConnection, public rtsp::RtspServerSession {
public:
    RtspPlayerConnection(int fd, int log_handle, TolmServer *server);
    ~RtspPlayerConnection() override;

    RtspPlayerConnection(const RtspPlayerConnection &) = delete;
    RtspPlayerConnection &operator=(const RtspPlayerConnection &) = delete;

    // ---- the base's operations ----
    int start(TolmWorker *worker) override;
    int start_client(TolmWorker *worker, const std::string &stream_name, const std::string &token,
                     const std::string &play_mode) override;
    int start_client(TolmWorker *worker, const std::string &play_mode, const std::string &stream_name,
                     const std::string &token, const std::string &device_id, const std::string &channel_id,
                     int stream_type, const std::string &public_key) override;
    void conn_close() override;
    int process_http_client_resp(HttpClientResp *resp) override;
    void TokenParamSync(const TokenParam &param) override;
    using TolmPlayerConnection::on_message;
    int on_message(OstnetSharedPtrMessage *msg, bool is_key_frame) override;
    void notify_client_seek_answered() override;
    bool check_timeout() override;
    bool check_and_enable_vod_down_talk_readable() override;
    int connect_to_device() override;
    int parse_message(char *data, int len) override;
    // The interleaved RTP packets are the media a slow player may lose.
    bool is_media_message(const OstnetSharedPtrMessage &msg) const override;

    // ---- from the Source ----
    const PlayerRules &player_rules() const override { return RTSP_PLAYER_RULES; }
    int notify_client_device_online() override;
    int notify_client_device_offline() override;

    // ---- the packers' handler (parameter: the track) ----
    static void *rtp_send_alloc(void *param, int bytes);
    static void rtp_send_free(void *param, void *packet);
    static int rtp_send_packet(void *param, const void *packet, int bytes, uint32_t timestamp, int flags);

    // ---- facts for tests and logs ----
    int get_state() const { return m_state; }
    bool is_identified() const { return m_identified; }
    bool is_playing() const { return m_playing; }
    int get_track_count() const { return m_track_count; }
    const std::string &get_sdp() const { return m_sdp; }
    const char *get_session_id() const { return session_id(); }
    const std::string &get_current_speed() const { return m_current_speed; }
    const std::string &get_requested_speed() const { return m_requested_speed; }
    bool is_audio_muted() const { return m_audio_muted; }
    size_t get_pending_count() const { return m_pending.size(); }
    uint64_t get_max_queued() const { return m_max_queued; }
    const media_t &get_track(int i) const { return m_tracks[i < 0 ? 0 : (i > 1 ? 1 : i)]; }
    // Moves the time-out clocks back (tests of the time-out rules).
    void age_timers(uint64_t device_ms, uint64_t data_ms);

private:
    // Unit tests set up states that only a whole session reaches.
    friend class RtspPlayerConnectionTest;

    // ---- the RTSP session's side ----
    int admit_request(const char *method, const char *uri) override;
    int send_answer(const char *data, size_t size, bool describe) override;
    size_t answers_unwritten() const override;
    int on_describe(const char *uri) override;
    void on_setup(int track, int rtp_channel, int rtcp_channel) override;
    void on_play(const rtsp::RtspPlayRequest &request, rtsp::RtspPlayAnswer *answer) override;
    void on_pause() override;
    // Milliseconds into the recording of the last picture sent, -1 before
    // the first.
    int64_t played_position_ms() const;
    void on_teardown() override;
    bool keep_reading() const override;

    // Request side.
    int identify(const char *uri);
    bool claims_allow_play(const std::string &token_play_mode);
    void resume_held_request();
    int join_stream(TolmWorker *worker);

    // Media side.
    int parse_tolm_frame(OstnetSharedPtrMessage *msg);
    int build_tracks_and_sdp();
    void build_sdp_from_held_key_frame();
    void take_aac_config_from_held();
    void settle_audio_wait(const ZuqEncodeInfo &info, bool key);
    void adopt_late_audio(const ZuqAudioInfo &audio);
    int h264_h265_sdp_create(media_t *m);
    int audio_sdp_create(media_t *m);
    int create_track_session(media_t *m);
    int rtp_pack_frames(int track);
    int flush_send_buffer();
    // A sender report of the track when it is due (`first`: at once, ahead
    // of the track's first RTP packet).
    void send_rtcp(media_t *m, uint64_t now, bool first = false);
    void send_rtp_bye();
    int send_rtp_frame(media_t *m, uint8_t *packet, int bytes);
    void release_pending();
    void hold_pending(OstnetSharedPtrMessage *msg);
    bool check_device_timeout(uint64_t now);
    bool check_data_timeout(uint64_t now);
    void tell_device_speed(const std::string &speed);
    bool audio_is_aac() const;
    // The encode information names an audio codec (the presence bit and a
    // codec other than 0).
    static bool audio_named(const ZuqEncodeInfo &info);

    uint8_t *m_send_buffer = nullptr;
    int m_send_buffer_used = 0;
    uint64_t m_max_queued = 125;
    bool m_wait_key_frame = true;
    // A seek was asked: nothing goes out until the key frame that starts
    // the new position.
    bool m_wait_seek_key_frame = false;
    // Seeks asked of the playback service whose answer has not come: the
    // frames before it are of the old position (one of its key frames
    // would otherwise pass for the new one's).  Given up on after
    // RTSP_SEEK_ANSWER_WAIT_MS of the worker's clock.
    unsigned m_seeks_unanswered = 0;
    uint64_t m_seek_asked_ms = 0;
    // Whether a frame that came now is of the old position (waiting for
    // the seek's answer); the wait ends by the answer or the time-out.
    bool awaits_seek_answer();
    // The time of the first frame the device side sent (the start of a
    // recording by file), -1 before it.
    int64_t m_first_frame_ts = -1;
    bool m_joined = false;
    bool m_started = false;
    std::string m_sdp;
    std::string m_rtp_info;
    bool m_identified = false;
    // The request that waited for its token is kept in the parser (and the
    // bytes behind it as left-over input) until the description arrives.
    bool m_token_wait = false;
    bool m_closing = false;
    media_t m_tracks[2];
    int m_track_count = 0;
    ZuqFrameInfo m_frame;
    // The stream message m_frame comes from (what the shared packing of
    // the worker is keyed by).
    OstnetSharedPtrMessage *m_frame_msg = nullptr;
    ZuqEncodeInfo m_encode_info;
    bool m_encode_info_known = false;
    uint32_t m_aac_sample_rate = 0;
    uint32_t m_aac_channels = 0;
    uint64_t m_last_device_online = 0;
    uint64_t m_device_timeout = 30000;
    uint64_t m_last_data = 0;
    uint64_t m_data_timeout = 15000;
    // One media clock for every track of the connection: the first frame
    // packed (its timestamp in ms) stands for the moment it was packed, and
    // every frame for that moment plus its distance in media time.  Sender
    // reports map RTP time to it, so that they agree with each other and
    // between tracks even when frames leave in bursts or at another speed.
    uint64_t m_media_clock_wall = 0;
    int64_t m_media_clock_ms = 0;
    std::string m_requested_speed = "1";
    std::string m_current_speed = "1";
    // The player itself paused the recording (PAUSE, or a PLAY at speed 0):
    // only its next PLAY resumes it, not the flow control that lifts its own
    // pause once the send queue is short again.
    bool m_player_paused = false;
    std::list<OstnetSharedPtrMessage *> m_pending;
    bool m_aac_config_known = false;
    bool m_audio_muted = false;
    // The first key frame named no audio codec: some gateways learn it from
    // the first audio frame, so the description waits for that frame, the
    // next key frame or RTSP_AUDIO_WAIT_MS of media (from the key frame's time).
    bool m_audio_wait = false;
    uint64_t m_audio_wait_from = 0;
    // The audio codec came from the audio frames, not from a key frame: key
    // frames that still name none do not change it.
    bool m_audio_named_late = false;
    uint8_t m_aac_config[2] = {0, 0};
};
