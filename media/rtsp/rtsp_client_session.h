// One RTSP client session (RFC 2326) as a bytes-in, bytes-out state
// machine, without a socket, a thread or a clock of its own.
//
// The owner connects a TCP socket to the server (the session names the host
// and port of its URL; resolving them is the owner's), calls start() once
// the connection is up, hands in every byte read (on_tcp_bytes), every UDP
// datagram of a media (on_udp_datagram) and the time (on_tick), and sends
// what the session gives its Sink.  The session speaks the exchange
// OPTIONS, DESCRIBE, SETUP per selected media, PLAY; then keep-alives
// (GET_PARAMETER when the server offers it, else OPTIONS), the caller's
// PAUSE, PLAY (resume, seek by npt or by clock, Scale, Speed) and TEARDOWN;
// it answers the server's own requests (ANNOUNCE, GET_PARAMETER,
// SET_PARAMETER, OPTIONS, PLAY_NOTIFY, REDIRECT) and raises events.  Any
// failure ends the session with a final event; a server that falls silent
// ends it after `data_timeout_ms` (event 34).
//
// Replies are matched to their requests by CSeq.  Every request waits in a
// record keyed by its CSeq, bounded in number and in time; a reply with a
// CSeq that was never sent (or already answered) is logged and dropped.  A
// 401 is answered with credentials at most `max_auth_answers` times per
// request (then event 33); a keep-alive refused with 401 is retried at most
// `max_keepalive_auth_failures` times in a row.
//
// Media: RTP arrives on interleaved channels of the RTSP connection (the
// shared RtspInterleavedFramer splits them out) or as UDP datagrams.  Each
// received media has its RTP session (receiver reports, BYE) and its
// reorder queue; the ordered packets go through the RTP library's
// elementary-stream demuxer, and frames leave through Sink::on_frame with
// every NAL unit of a picture in one access unit (Annex-B start codes, the
// SDP's parameter sets in front of key frames without them), AAC with ADTS
// headers from the SDP's config, G.711 and other audio raw, each ONVIF
// metadata document as one frame.  A damaged picture is handed on with
// `lost` set.  A program stream over RTP ("MP2P") is demultiplexed there
// too, into its pictures and audio frames (their time stamps are the
// program's own, from its first frame).  Every
// received packet is also offered in sequence order through Sink::on_rtp,
// the only output of payloads without an unpacker.  Time stamps of the
// frames count from the range start (RTP-Info) and stay monotonic.
//
// Limits are data (ClientOptions): reply bodies, pending requests,
// reassembled frames, queued RTP bytes, time-outs.  Nothing grows with what
// a server sends.  URLs reach the log without user information and query.
//
// Thread ownership: one thread at a time (the owner's worker); nothing is
// locked.  Sink calls are made synchronously from the session's methods; a
// Sink must not destroy the session from inside a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/rtsp_auth.h"
#include "rtsp/rtsp_header.h"
#include "rtsp/rtsp_interleaved.h"

struct http_parser_t;
struct rtp_packet_t;
struct rtp_queue_t;
struct EsFrameInfo;

namespace rtsp {

struct Request;
struct MediaRx;

// Events (Sink::on_event).  Final events end the session: after one the
// session sends nothing but a TEARDOWN (when it had a session), asks the
// owner to close the connection and raises nothing more.
enum ClientEvent : int {
    kEventConnected = 1,        // start(): the TCP connection is up, OPTIONS goes out
    kEventClosed = 2,           // final: the connection closed, or the server sent an RTCP BYE
    kEventRequestFailed = 20,   // final: a request of the exchange could not be built, was refused
                                // (an error status) or its reply could not be used
    kEventNoBackChannel = 21,   // the back channel was asked for but is not offered or not granted
    kEventTalkReady = 23,       // the PLAY of a talk session was answered with 200
    kEventPlaying = 24,         // the session's own PLAY (not a caller's command) was answered with 200
    kEventEndOfStream = 25,     // the server announced the end of the stream (PLAY_NOTIFY, ANNOUNCE), or
                                // ended it with an RTCP BYE (then followed by kEventClosed)
    kEventAuthFailed = 33,      // final: the server refused the credentials again, or asks for none we can give
    kEventTimeout = 34,         // final: no reply within request_timeout_ms, or no media (RTP) received
                                // for data_timeout_ms while playing (keep-alive answers do not count)
    kEventRedirect = 35,        // final: the server redirects (3xx with Location): redirect_url()
};

// True for the events after which the session is finished.
bool client_event_is_final(int code);

// Caller commands (CommandResult::code).
enum ClientCommand : int {
    kCmdScale = 129,      // PLAY with "Scale:" (the library's speed command)
    kCmdSeek = 130,       // PLAY with "Range: npt=" (milliseconds)
    kCmdSeekClock = 131,  // PLAY with "Range: clock="
    kCmdPause = 132,      // PAUSE
    kCmdSpeed = 133,      // PLAY with "Speed:"
    kCmdPlay = 134,       // PLAY without a range: resume after PAUSE
};

// Results of a command.
enum CommandResultCode : int {
    kResultOk = 0,           // answered with 2xx
    kResultFailed = -1,      // answered with another status
    kResultTimeout = -2,     // no answer within request_timeout_ms
    kResultNotAllowed = -3,  // answered with 459 (Aggregate Operation Not Allowed) or 455
    kResultAborted = -4,     // the session ended before the answer
};

struct CommandResult {
    int code = 0;       // kCmd*
    int result = 0;     // kResult*
    int status = 0;     // the reply's status code, 0 without reply
    uint32_t cseq = 0;
    double value = 0;         // scale or speed asked for
    // Scale and Speed commands: the rate the server says it plays at, the
    // answered Scale times the answered Speed (a missing one counts 1); the
    // rate asked for when the answer names neither.
    double answered = 0;
    int64_t position_ms = 0;  // seek position
    std::string clock;        // clock seek text
    // The server's Scale / Speed / Range answer ("" when absent).
    std::string reply_scale;
    std::string reply_speed;
    std::string reply_range;
};

// Frame types (ClientFrame::type).
enum ClientFrameType : int {
    kFrameAudio = 0,
    kFrameVideoKey = 1,
    kFrameVideo = 2,
    kFrameMetadata = 7,
};

// What the SDP and the stream say about the media (RtspMediaMetaData of the
// library), handed with a video key frame at which it changed.
struct MediaMetaData {
    int video_codec = 0;       // RTSP_VIDEO_* (rtsp_media.h), 0 none
    int audio_codec = 0;       // RTSP_AUDIO_*, 0 none
    int video_width = 0;
    int video_height = 0;
    int audio_channels = 0;
    int audio_sample_rate = 0;  // Hz
    int audio_sample_bits = 0;
    double video_framerate = 0;
    int64_t duration = 0;       // seconds of the SDP's time range (stop - start), 0 without
    bool operator==(const MediaMetaData &o) const;
};

struct ClientFrame {
    int media = 0;        // index into media()
    int type = 0;         // ClientFrameType
    int codec = 0;        // RTSP_VIDEO_* or RTSP_AUDIO_*
    const uint8_t *data = nullptr;
    size_t size = 0;
    // From the RTP time stamp, unwrapped: 0 at the RTP time that the PLAY
    // reply's RTP-Info gives for the range start (else at the media's first
    // packet); monotonic across jumps of the server's clock.
    uint64_t pts_ms = 0;
    uint32_t rtp_timestamp = 0;
    bool lost = false;            // packets were lost since the previous frame of this media
    const MediaMetaData *metadata = nullptr;  // with key frames at which the record changed, else null
};

// What the session noticed of a stream's start, for the log line of its
// first key frame (and for the owner): the first of each kind of trouble
// and the times from start() in milliseconds of the session's clock.
struct ClientDiagnostics {
    static constexpr const char *kFirstNotKey = "First frame is not key-frame!";
    static constexpr const char *kStartDiscarded = "FU-A start fragmentation unit is discard!";
    // A video unit came before the stream's first parameter sets: the text
    // and that unit's NAL type (-1 when none did).
    std::string first_not_key;
    int first_not_key_nal = -1;
    // A unit was dropped by the unpacker (its start fragment lost): the text.
    std::string start_discarded;
    int64_t playing_ms = -1;    // the first PLAY answered
    int64_t first_rtp_ms = -1;  // the first RTP packet received
    int64_t first_key_ms = -1;  // the first video key frame handed out
};

enum class Transport { Tcp, Udp };

enum class SessionState {
    Created,      // before start()
    Negotiating,  // OPTIONS .. PLAY
    Playing,      // the first PLAY was answered with 200
    Paused,       // a PAUSE was answered with 200
    Finished,     // a final event, teardown() or the connection's close
};

struct ClientOptions {
    std::string url;       // rtsp://[user[:password]@]host[:port]/path[?query]
    std::string username;  // credentials in the URL win over these
    std::string password;
    Transport transport = Transport::Tcp;
    // 0: receive the offered media; 1: set up the ONVIF audio back channel
    // only; 2 (any other positive value): all media and the back channel.
    int talk_mode = 0;
    std::string start_clock;  // "Range: clock=" of the first PLAY (e.g. "20240101T000000Z-"), "" none
    double initial_scale = 0; // "Scale:" of the first PLAY when |x| >= 0.001
    std::string user_agent = "Orimedia-rtsp v1.0.5.20240328";
    bool keepalive = true;
    // Also set up the ONVIF metadata media ("application" with
    // vnd.onvif.metadata, otherwise left out like every application media)
    // and hand each metadata document as a frame of type kFrameMetadata.
    bool metadata = false;

    // ---- limits ----
    uint32_t request_timeout_ms = 10000;  // a request unanswered this long times out
    uint32_t data_timeout_ms = 20000;     // no media this long while playing (paused: no reply): event 34
    uint32_t keepalive_interval_ms = 10000;  // at most; half the server's session time-out when shorter
    int max_auth_answers = 2;             // 401s answered with credentials per request
    int max_keepalive_auth_failures = 3;  // keep-alives in a row refused with 401, then event 33
    size_t max_reply_body = 64 * 1024;    // SDP and other bodies of the server's messages
    size_t max_pending_requests = 16;     // requests waiting for their reply
    int max_media = 8;                    // an SDP with more media is refused
    size_t max_frame_bytes = 8 * 1024 * 1024;  // one reassembled access unit
    size_t max_queued_rtp_bytes = 4 * 1024 * 1024;  // per media in its reorder queue
    int reorder_wait_ms = 100;            // how long a gap is waited for (in media time)
};

// The parts of an rtsp:// URL.
struct RtspUrl {
    std::string url;       // the URL without user information (sent to the server)
    std::string log_url;   // the URL without user information and query (for the log)
    std::string host;      // without brackets for an IPv6 literal
    uint16_t port = 554;
    std::string username;  // from the user information, "" without
    std::string password;
    bool has_userinfo = false;
    bool has_password = false;
};

// Splits an rtsp:// (or rtsps://, any case) URL; false when it is not one
// or names no host or a bad port.
bool parse_rtsp_url(const std::string &text, RtspUrl *out);
// The text with every rtsp:// URL's user information and query removed
// (for log lines that quote a server's text).
std::string redact_url(const std::string &url);

struct UdpPorts {
    uint16_t rtp = 0;
    uint16_t rtcp = 0;
};

// One media of the session's SDP, as the session uses it.
struct SessionMedia {
    std::string type;         // "video", "audio", "application", ...
    std::string control;      // absolute control URL
    // The format the session uses: a received media's first one; for the
    // back channel the first one a talk packer has (PCMA, PCMU, AAC as
    // mpeg4-generic), else its first.
    int payload = -1;         // its payload type
    std::string encoding;     // its encoding name ("H264", "PCMA", "MP2P", ...)
    int clock_rate = 0;
    int channels = 0;
    std::string fmtp;
    int ptime_ms = 0;         // "a=ptime" (1..1000 ms), 0 without
    int codec = 0;            // RTSP_VIDEO_* / RTSP_AUDIO_* (rtsp_media_codec)
    bool received = false;    // the client receives it (no direction, recvonly, sendrecv)
    bool back_channel = false;  // the client sends on it (sendonly)
    bool selected = false;    // set up by this session
    std::string address;      // the media's connection address
    std::vector<int> ports;   // from the m= line (rtcp / rtcp-mux applied)
    // After its SETUP:
    bool setup_done = false;
    int interleaved[2] = {-1, -1};
    UdpPorts client_ports;
    UdpPorts server_ports;
    uint32_t ssrc = 0;        // the server's "ssrc=", 0 without
    uint32_t rtp_info_seq = 0;  // RTP-Info of the PLAY reply
    uint32_t rtp_info_rtptime = 0;
    bool has_rtp_info = false;
};

class RtspClientSession {
public:
    class Sink {
    public:
        virtual ~Sink() = default;
        // Bytes for the server on the RTSP connection.  False when they
        // cannot be queued (the owner's send queue is full): the session
        // then fails (event 20).
        virtual bool send_tcp(const uint8_t *data, size_t size) = 0;
        // Asks for a local UDP port pair for `media` (RTP even, RTCP the
        // next) before its SETUP; false when none is free (the session
        // fails, event 20).
        virtual bool open_udp(int media, UdpPorts *local)
        {
            (void)media;
            (void)local;
            return false;
        }
        // The server's port pair of `media` after its SETUP: datagrams for
        // the server go to the connected server address and these ports.
        virtual void connect_udp(int media, const UdpPorts &server)
        {
            (void)media;
            (void)server;
        }
        // A datagram for the server's RTP or RTCP port of `media`.
        virtual bool send_udp(int media, bool rtcp, const uint8_t *data, size_t size)
        {
            (void)media;
            (void)rtcp;
            (void)data;
            (void)size;
            return false;
        }
        virtual void on_event(int code) = 0;
        virtual void on_command_result(const CommandResult &result) { (void)result; }
        virtual void on_frame(const ClientFrame &frame) { (void)frame; }
        // Every RTP packet of a received media in sequence order (after the
        // reorder queue), before it is unpacked; the only output of media
        // without an unpacker (unknown payloads).
        virtual void on_rtp(int media, const uint8_t *packet, size_t size)
        {
            (void)media;
            (void)packet;
            (void)size;
        }
        // The session is done with the connection: after its TEARDOWN went
        // out, or after a final event.  The owner closes it; later calls of
        // the session do nothing.
        virtual void close_connection() = 0;
    };

    // `log_id` prefixes the session's log lines ("[rtsp][id]").
    RtspClientSession(const ClientOptions &options, Sink &sink, int log_id = 0);
    ~RtspClientSession();
    RtspClientSession(const RtspClientSession &) = delete;
    RtspClientSession &operator=(const RtspClientSession &) = delete;

    // Whether the URL parsed; host() and port() are what the owner
    // resolves and connects to.
    bool valid() const { return m_url_ok; }
    const std::string &host() const { return m_url.host; }
    uint16_t port() const { return m_url.port; }
    const std::string &log_url() const { return m_url.log_url; }
    // What the session was made with (a redirect starts a new session
    // from these).
    const ClientOptions &options() const { return m_options; }

    // ---- input ----
    // The TCP connection is up: event 1 and OPTIONS.  `now_ms` is the
    // owner's monotonic clock, as for on_tick.
    void start(uint64_t now_ms);
    // Bytes read from the RTSP connection.
    void on_tcp_bytes(const uint8_t *data, size_t size);
    // The connection closed (by the peer or an error): event 2 unless the
    // session was already finished.
    void on_tcp_closed();
    // A datagram received on the RTP or RTCP socket of `media` (from the
    // server's address: the owner drops others).
    void on_udp_datagram(int media, bool rtcp, const uint8_t *data, size_t size);
    // The owner's monotonic clock in milliseconds; drives time-outs,
    // keep-alives, receiver reports and the reorder queues' waits.
    void on_tick(uint64_t now_ms);
    // The owner's clock moved on, nothing is checked: what arrives next is
    // stamped with it.  An owner that ticks the session only when
    // next_tick_ms() comes gives it the time of every input this way.
    void advance_clock(uint64_t now_ms);
    // The earliest clock time at which on_tick has something to do (a
    // request overdue, the data time-out, a keep-alive, a receiver report);
    // a tick before it changes nothing.  UINT64_MAX when nothing is due.
    uint64_t next_tick_ms() const;

    // ---- caller commands ----
    // 0 sent (the result follows through Sink::on_command_result); -12 not
    // playing or finished; -1 a bad argument; -7 too many requests pending.
    int pause();
    int play();                                  // resume
    int seek_npt(int64_t position_ms);           // >= 0
    int seek_clock(const std::string &clock);    // "20240101T000000Z-" or a whole "a-b" range
    // A server that answered a PLAY with "Speed:" carries Scale out by its
    // delivery speed: later Scale commands send "Speed: 1" beside the Scale,
    // and a command that brings such a server back to rate 1 from another
    // rate also carries the position it plays at as its Range (a PLAY at
    // rate 1 without a Range is a plain resume there, which keeps the old
    // speed).
    int scale(double scale);                     // -16 .. 16, not 0
    int speed(double speed);                     // > 0, <= 16
    // TEARDOWN (when a session exists), then close_connection(); no event.
    // 0, or -12 when already finished.
    int teardown();
    void set_keepalive(bool on) { m_options.keepalive = on; }

    // Sends one RTP or RTCP packet of `media` to the server (the back
    // channel's talk packets): interleaved on its channel over TCP, to its
    // server port over UDP.  0, -12 before the media's SETUP or when
    // finished, -7 when it does not fit a frame, -1 when the sink refuses.
    int send_media_packet(int media, bool rtcp, const uint8_t *data, size_t size);

    // ---- state ----
    SessionState state() const { return m_state; }
    bool finished() const { return m_state == SessionState::Finished; }
    int last_status() const { return m_last_status; }  // of the last OPTIONS/DESCRIBE/SETUP/PLAY/PAUSE reply
    const std::vector<SessionMedia> &media() const { return m_media; }
    int back_channel() const { return m_back_channel; }  // media index, -1 none
    const MediaMetaData &metadata() const { return m_meta; }
    const ClientDiagnostics &diagnostics() const { return m_diag; }
    const std::string &session_id() const { return m_session_id; }
    const std::string &redirect_url() const { return m_redirect; }
    const std::string &sdp() const { return m_sdp; }
    size_t pending_requests() const { return m_pending.size(); }
    int last_event() const { return m_last_event; }
    // Bytes the session holds of what the server sent: the message being
    // parsed, an unfinished interleaved frame, the reorder queues and the
    // pictures being gathered.  Bounded by the limits of the options.
    size_t held_bytes() const;

    struct Impl;

private:
    struct Pending;
    friend struct Impl;
    friend struct MediaRx;

    void raise(int code);
    void finish(int code, bool send_teardown, bool close);
    std::string build_request(const Request &req, uint32_t cseq, int auth_answers = 0);
    int send_request(const Request &req, int auth_answers = 0);
    void exchange(const Request &req, int auth_answers = 0);
    int command(Request &req);
    TextState read_text(const uint8_t *data, size_t size);
    void handle_message();
    void handle_server_request();
    void on_unauthorized(Pending &pending);
    void on_options_reply(int status);
    bool redirect_reply(int status);
    void on_describe_reply(int status);
    bool read_sdp();
    void next_setup();
    void on_setup_reply(Pending &pending, int status);
    void make_receiver(int media);
    void first_play();
    void read_rtp_info();
    void on_play_reply(int status);
    void on_command_reply(Pending &pending, int status);
    // A 2xx answer to a PLAY (`code` its command, 0 for the session's own)
    // or a PAUSE: the rate and position the server now plays at.
    void note_play_answer(int code, double asked, double *answered);
    // "Range:" line from the position the server plays at now, "" when it is
    // not known.
    std::string position_range() const;
    // The rate lines of a Scale or Speed command (and the Range it needs).
    std::string rate_headers(double scale, double speed) const;
    void announce_sdp(const std::string &text);
    void read_interleaved(uint8_t channel, const uint8_t *data, size_t size);
    void read_rtcp(MediaRx &rx, const uint8_t *data, size_t size);
    void read_rtp(MediaRx &rx, const uint8_t *data, size_t size);
    // Whether a medium of the session is received (not only the back channel).
    bool receives_media() const;
    // Between two keep-alives (ms): the configured interval, at most half the
    // server's session time-out, at least a second.
    uint64_t keepalive_interval() const;
    void deliver_rtp(MediaRx &rx, const rtp_packet_t &pkt, const uint8_t *data, size_t size);
    void on_bye(int media, uint32_t ssrc);
    uint64_t pts_of(MediaRx &rx, uint32_t ts);
    void update_picture_size(const MediaRx &rx, const uint8_t *data, size_t size);
    void es_frame(MediaRx &rx, const EsFrameInfo &frame);
    void es_note(MediaRx &rx, int note, int value);
    rtp_queue_t *make_queue(MediaRx &rx) const;
    static void free_packet(void *param, rtp_packet_t *pkt);

    ClientOptions m_options;
    Sink &m_sink;
    int m_log_id;
    RtspUrl m_url;
    bool m_url_ok = false;
    SessionState m_state = SessionState::Created;
    int m_last_status = 0;
    int m_last_event = 0;
    int m_back_channel = -1;
    // The offer's range starts "now": a live source, which is played from
    // now, not sought to 0 (an ONVIF live media refuses that seek).
    bool m_live_range = false;
    std::string m_session_id;
    std::string m_redirect;
    std::string m_sdp;
    std::vector<SessionMedia> m_media;
    MediaMetaData m_meta;
    MediaMetaData m_meta_sent;
    ClientDiagnostics m_diag;
    uint64_t m_start_ms = 0;
    std::map<uint32_t, std::unique_ptr<Pending>> m_pending;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace rtsp
