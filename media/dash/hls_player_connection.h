// One HLS player connection over HTTP or HTTPS (listener roles 6 and 7).
//
// The first request is read on the server thread: the URI is split
// ("/<mode>/<file>.<ext>?token=..."), the play token of a playlist request
// (a JWT under the current, then the old stream secret, or a short token
// registered through the control API) or the segment token of a segment
// request (bound to its stream) is checked, and the connection is handed to
// the worker that owns the stream.  A playlist request with a short token
// that is not registered yet waits, unidentified, until the control API
// registers it (the server resumes it) or the 10 s limit closes it.
//
// On the worker the connection joins the stream's DashSource, the token's
// expiry is checked (an expired token is refused, whatever the address), a
// playlist request without upstream connection starts it (or asks the
// playback service for a recording's pull URL), and the request is
// answered: a playlist at the next segment completion, a kept segment at
// once, the segment being produced when it is complete, anything else 404.
// Requests that arrive while one is being answered are kept (at most 4095
// bytes in all) and handled after it; later requests on a keep-alive
// connection are answered on the worker, for the same stream and with a
// new play JWT checked again (a segment token is checked once per worker and
// remembered until it expires); a request for another stream moves
// the connection to that stream's hub (on another worker: the socket goes
// on in a new connection of that worker).  A short token that is new to a
// keep-alive connection is checked by the token store on the server thread,
// as a new connection's would be: the worker asks, the request waits (for
// the token's registration too, as long as a new connection may), and the
// verdict comes back to the worker, which answers or refuses the request.
//
// Answers leave as soon as they are made when the socket can take them (a
// finished segment answers the waiting segment requests at once and the held
// playlists in turns, as the stream's players finish their fetches: see
// DashSource); the worker's send pass writes only what a socket did not take.  Over plain HTTP a segment's
// bytes are not copied into each player's socket: the segment is kept in a
// sealed in-memory file whose pages sendfile gives the socket by reference,
// as a file server gives the page cache's, with the header sent just ahead
// of it so that both leave in the same packets.
//
// Threads: the server thread until the hand-over, then the stream's worker.
// No token is ever written to the log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/player_http.h"
#include "net/tolm_tls_connection.h"
#include "platform/media_url_token.h"

struct http_parser_t;
struct SegmentTokenClaims;
class DashConfig;
class DashServer;
class DashSource;
class DashMappedSegment;
class OstnetSharedPtrMessage;

// Type tags of the queued answer bytes.
constexpr int DASH_MSG_ANSWER = 2305;
constexpr int DASH_MSG_PREFLIGHT = 2306;
// Longest request bytes a connection buffers.
constexpr int DASH_MAX_REQUEST = 4095;
// Segment bodies from this size on are given to the socket by reference.
constexpr int DASH_SPLICE_MIN = 32768;

// The stream name of a play session: device, channel and two-digit stream
// type for "live"; device, channel and a digest of the session's link key
// otherwise (never the link key itself, which may be the play token).
std::string dash_stream_name(PlayMode play_mode, const std::string &device_id,
                             const std::string &channel_id, int stream_type, const std::string &link_key);

// The stream a segment file belongs to: its name without the segment
// suffix ("-<n>" of a .ts or .m4s, "-init" or "-init-<g>" of an
// initialisation segment).  Cut from the end, so a device id that holds a
// "-" keeps it.  A name without such a suffix is its own stream.
std::string dash_segment_stream(const std::string &segment_name);

// `text` with the value of every "token=" replaced by "***": the form of a
// URL in dash's log lines.
std::string dash_hide_tokens(const std::string &text);

// Splits a request URI "[prefix]/<mode>/<name>.<ext>[?token=<token>[&...]]".
struct DashRequestUri {
    std::string token;
    std::string app;     // "<name>.<ext>"
    std::string mode;    // the path segment before the file name
    std::string name;    // up to the first "."
    std::string format;  // after the first "."
};
bool dash_split_uri(const std::string &uri, DashRequestUri &out);

class TolmServer;
// Checks a play token for the playlist `name`: a JWT under the current,
// then the old stream secret, or a short token of the store (server thread
// for short tokens).  1 valid (`out` filled, its expiry set), 0 a short
// token nobody registered yet, -1 refused.
int dash_verify_play_token(TolmServer *server, const std::string &name, const std::string &token, TokenParam &out);

class HlsPlayerConnection : public TolmTlsConnection {
public:
    // `server` accepted the player (never null); its configuration gives
    // the certificate and the origins.
    HlsPlayerConnection(int fd, int log_handle, DashServer *server, bool tls);
    ~HlsPlayerConnection() override;

    int start(TolmWorker *worker) override;
    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    int start_client(TolmWorker *worker, const std::string &stream_name, const std::string &token,
                     const std::string &play_mode) override;
    void conn_close() override;
    // A request whose short token's record never came, or came and was
    // refused: answered as a refused token, then closed.
    void answer_token_refusal(const char *why) override;
    int parse_message(char *data, int len) override;
    // The queue as the base writes it, then a segment body by reference.
    int do_real_send() override;
    int connect_to_device() override;
    void TokenParamSync(const TokenParam &param) override;
    // Ends the connection once an answer with close is written.
    bool check_timeout() override;
    // Nothing for the send pass to do: over plain HTTP, with nothing queued,
    // being written or to be closed (its answers are written as they are
    // made; it wakes the pass when one is left for it).
    bool is_quiet() const override;

    // ---- called by the DashSource ----
    // A segment of the stream is complete: a waiting request is answered.
    int notify_segment_complete(const char *type, const std::string &name);
    int notify_client_device_offline();
    int notify_http_live_stream_codec_change();
    // A playlist request waiting for the stream's next segment.
    bool is_held_playlist() const;
    // Answers the held playlist request now (the source's paced release).
    void release_held_playlist();
    // The token store's verdict (DashTokenVerdict::Result) on the short
    // token this connection asked about (worker thread).
    void on_token_verdict(int result, const TokenParam &param);
    bool is_waiting_for_token_store() const { return m_await_verdict; }
    bool is_ios_client() const { return m_is_ios_client; }

    const std::string &get_format() const { return m_format; }
    const std::string &get_client_ip() const { return m_client_ip; }
    uint64_t get_req_seq() const { return m_req_seq; }
    uint64_t get_rsp_seq() const { return m_rsp_seq; }
    size_t get_pending_bytes() const { return m_pending.size(); }
    // Segment answers whose body went by reference, and bytes moved so.
    uint64_t get_spliced_answers() const { return m_spliced_answers; }

private:
    friend class DashSource;  // the pacing marks below
    int feed(const char *data, int len);
    int handle_request();
    int handle_parse_uri(const std::string &uri);
    // A segment token for `stream` under the current or the old stream
    // secret (remembered by the worker once verified).
    bool check_segment_token(const std::string &token, const std::string &stream, SegmentTokenClaims *c);
    void prepare_request();
    int continue_request();
    int check_expiry();
    int start_stream();
    // Joins the hub of m_stream_name on this worker and serves the request.
    int attach_and_serve();
    // The request names another stream than the one served.
    int switch_stream();
    void adopt(const HlsPlayerConnection &other);
    int process_request();
    int answer_playlist();
    int answer_segment(bool fmp4);
    int send_http_response(int status, OstnetSharedPtrMessage *body, bool close);
    int send_http_options_response();
    std::string http_head(int status, int body_len, bool has_body, bool close);
    // The request's Origin is one the configuration lets read with credentials.
    bool origin_allowed() const;
    // A 200 answer whose body is a mapped segment (plain HTTP).
    int send_spliced_response(std::shared_ptr<const DashMappedSegment> seg);
    bool can_splice();
    // Moves the pending body on: 0 (done or waiting for the socket) or -1.
    int splice_body();
    // Drops the body being sent.
    void close_pipe();
    void set_cork(bool on);
    static void limit_unsent(int fd);
    int after_answer();
    // Logs `why`, then answers the refusal's status with its short text
    // and closes.
    int refuse(PlayerRefusal answer, const char *why);
    int ask_token_store();
    // Writes what is queued as far as the socket takes it (worker only).
    void write_now();
    // Asks the worker's next send pass to visit this connection.
    void wake_send_pass();
    DashSource *dash_source() const;

    http_parser_t *m_parser = nullptr;
    bool m_tls;
    bool m_attached = false;
    bool m_in_progress = false;
    bool m_m3u8_rsped = false;
    bool m_is_ios_client = false;
    bool m_close = false;
    bool m_closing = false;  // an answer with close went out
    bool m_wait_seg = false;
    bool m_head = false;
    bool m_text_answer = false;  // the answer's body is a refusal's text
    // Why handle_parse_uri refused the request.
    PlayerRefusal m_refusal = PlayerRefusal::BadRequest;
    bool m_token_verified = false;
    bool m_parked = false;  // waiting for its short token
    bool m_await_verdict = false;  // asked the token store (on a worker)
    std::string m_ask_name;
    std::string m_ask_token;
    std::string m_format;
    std::string m_app;
    std::string m_origin;
    DashServer *m_dash_server;
    std::string m_request_token;
    std::string m_verified_token;
    std::string m_client_ip;
    int64_t m_expire_time = 0;     // of the play token (Unix seconds)
    int64_t m_segment_expire = 0;  // of the last segment token
    uint64_t m_req_seq = 0;
    uint64_t m_rsp_seq = 0;
    std::string m_pending;  // request bytes that came while one was answered
    size_t m_behind = 0;    // bytes the parser holds behind the current request
    TokenParam m_param;     // of the last play token
    std::shared_ptr<const DashMappedSegment> m_splice;  // body being sent by reference
    std::string m_splice_head;  // its header, written ahead of the body
    size_t m_splice_head_off = 0;
    size_t m_splice_off = 0;  // bytes of it in the socket
    bool m_corked = false;    // TCP_CORK held while the answer goes in
    uint64_t m_spliced_answers = 0;
    bool m_has_param = false;
    // Pacing of held playlists (DashSource): queued for release; counted as
    // fetching, under the mark `m_pace_gen` of the source's entry.
    bool m_held_queued = false;
    uint64_t m_held_since_ms = 0;  // when the playlist request began to wait
    bool m_fetching = false;
    uint64_t m_pace_gen = 0;
};
