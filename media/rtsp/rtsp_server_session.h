// The server side of one RTSP connection as a bytes-in, bytes-out state
// machine, without a socket: the player's byte stream split by the shared
// interleaved framer into requests and "$" frames, the requests parsed by the
// framework's message parser, the checks every request passes (version,
// CSeq, Session), the RTSP state (OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN),
// the SETUP's Transport and interleaved channels, the session id, and the
// answers (status line, CSeq, Date, Session, the method's own headers, the
// DESCRIBE's SDP).
//
// What a server serves is its own: a subclass admits each request (a play
// token, say), decides when a DESCRIBE is answered, what a PLAY at a speed or
// position means, what a PAUSE and a TEARDOWN stop, and where the answers
// go (`send_answer`).  The limits are data (`RtspServerLimits`).
//
// Reading may stop inside the input: a request the subclass cannot answer
// yet is kept in the parser (`Wait`) and handled later
// (`handle_held_request`), and a subclass that hands the connection to
// another thread stops the reading after the request (`keep_reading`).  In
// both cases `feed` says how many bytes it read; the rest is the caller's to
// give again.
//
// Thread ownership: the thread that owns the connection; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtsp/rtsp_header.h"
#include "rtsp/rtsp_interleaved.h"

struct http_parser_t;

namespace rtsp {

// RTSP states of a server session; the numbers appear in log lines.
enum {
    RTSP_STATE_OPTIONS = 0,
    RTSP_STATE_DESCRIBE = 1,
    RTSP_STATE_SETUP = 2,
    RTSP_STATE_SETUP_AGAIN = 3,
    RTSP_STATE_PLAY = 4,
    RTSP_STATE_BYE = 6,
    RTSP_STATE_INIT = 7,
};

struct RtspServerLimits {
    // Largest request body (players' requests carry none or a few
    // parameter lines).
    size_t max_request_content = 64 * 1024;
    // Answers a client may leave unwritten when it sends its next request;
    // past it the client asks without reading and is closed.
    size_t max_answers_outstanding = 32;
    // While playing, malformed text shorter than this is skipped and a
    // request refused by the server shorter than this is left unanswered
    // (players send odd keep-alives); longer ones are answered 501.
    size_t tolerated_junk = 512;
    // The Session timeout a new session id stands for.
    int session_timeout_ms = 60000;
    // Longest answer without a body; one that would be longer (a PLAY's
    // RTP-Info of a very long URI) is answered 513 instead.
    size_t max_reply = 2047;
    // The methods OPTIONS names.
    std::string public_methods = "DESCRIBE,SETUP,TEARDOWN,PLAY,PAUSE,GET_PARAMETER,SET_PARAMETER";
};

// What `feed` did.
enum RtspFeedResult {
    RTSP_FEED_DONE = 0,     // every byte read
    RTSP_FEED_STOPPED = 1,  // the subclass stopped the reading after a request
    RTSP_FEED_WAIT = 2,     // a request waits in the parser (handle_held_request)
    RTSP_FEED_FAIL = -1,    // close the connection
};

// What the subclass says of a request before it is handled.
enum RtspAdmit {
    RTSP_ADMIT_YES = 0,      // handle it
    RTSP_ADMIT_IGNORE = 1,   // drop it without an answer
    RTSP_ADMIT_WAIT = 2,     // keep it until handle_held_request
    RTSP_ADMIT_FAIL = -1,    // not handled (answered like an unknown request)
    // A negative status (-401, -403): refused with that status.
};

// A PLAY as the session read it.
struct RtspPlayRequest {
    const char *uri = nullptr;
    const char *scale = nullptr;  // header texts, null when absent
    const char *speed = nullptr;
    bool have_range = false;
    rtsp_header_range_t range{};
    bool after_teardown = false;  // the first PLAY after a TEARDOWN
};

// The subclass's answer to a PLAY: 0 played, or a status that refuses it.
struct RtspPlayAnswer {
    int status = 0;
    std::string headers;   // more header lines (each ending in CR LF)
    std::string rtp_info;  // the RTP-Info value, empty for none
    // Where the stream goes on from, in milliseconds, when the request named
    // no position (a resume after PAUSE); -1: from the start.
    int64_t from_ms = -1;
};

class RtspServerSession {
public:
    RtspServerSession(int log_id, const RtspServerLimits &limits);
    virtual ~RtspServerSession();
    RtspServerSession(const RtspServerSession &) = delete;
    RtspServerSession &operator=(const RtspServerSession &) = delete;

    // Reads bytes of the connection; *used says how many (all of them
    // unless the result is STOPPED or WAIT).
    int feed(const uint8_t *data, size_t size, size_t *used);

    // Handles the request kept by a WAIT (the subclass can admit it now);
    // 0, or -1 when the connection should close.
    int handle_held_request();
    // Drops a kept request and anything partly read.
    void forget_request();

    // Answers the current (or kept) request with a status and no more
    // headers; 0, or what send_answer said.
    int reply(int code) { return reply(code, ""); }
    int reply(int code, const char *headers);
    // Answers with a status and a short text body (a refusal's reason, in
    // the player's words); an empty text gives the reason phrase.
    int reply_text(int code, const std::string &text, const std::string &headers = std::string());
    // Answers the DESCRIBE that waited with `sdp` (media part) behind the
    // session part; a code other than 200 refuses it.
    int reply_describe(int code, const std::string &sdp);

    int rtsp_state() const { return m_state; }
    const char *session_id() const { return m_session.session; }
    uint32_t cseq() const { return m_cseq; }
    bool held_request() const { return m_held; }
    // Bytes the parser and the framer hold.
    size_t held_bytes() const;

protected:
    // ---- the subclass's side ----
    // Whether the request (the parser's) may be handled now.
    virtual int admit_request(const char *method, const char *uri) = 0;
    // Queues one answer for the client (`describe`: the DESCRIBE's); 0 or -1.
    virtual int send_answer(const char *data, size_t size, bool describe) = 0;
    // Answers queued and not yet written.
    virtual size_t answers_unwritten() const = 0;
    // A DESCRIBE passed the state check (m_sdp_url and m_describe_pending
    // set): answer it now (reply_describe) or later; 0 or -1.
    virtual int on_describe(const char *uri) = 0;
    // A SETUP of `track` (-1 when the URI names none) got these channels.
    virtual void on_setup(int track, int rtp_channel, int rtcp_channel) = 0;
    // A PLAY in a state that allows it, with a session.
    virtual void on_play(const RtspPlayRequest &request, RtspPlayAnswer *answer) = 0;
    virtual void on_pause() = 0;
    // The session's media end (the state is INIT again).
    virtual void on_teardown() = 0;
    // A frame the client sent interleaved (its RTCP, say); dropped by default.
    virtual void on_client_frame(uint8_t channel, const uint8_t *data, size_t size);
    // Checked after each request: false stops the reading (the connection
    // moves to another thread, or closed).
    virtual bool keep_reading() const { return true; }
    // A header of the current request (null when absent).
    const char *request_header(const char *name) const;

    // Session facts the subclass reads and sets up.
    int m_state = RTSP_STATE_INIT;
    uint32_t m_cseq = 0;
    rtsp_header_session_t m_session;
    std::string m_sdp_url;             // the DESCRIBE's URI
    bool m_describe_pending = false;   // a DESCRIBE waits for its SDP
    bool m_playing = false;            // a PLAY was answered, no TEARDOWN since
    bool m_torn_down = false;          // TEARDOWN ended the media
    // Why the subclass refused the request it returned 401 or 403 for (the
    // answer's body), and the header lines that answer carries (a 401's
    // challenge); both taken by that answer.
    std::string m_refusal;
    std::string m_refusal_headers;
    http_parser_t *m_parser = nullptr;

private:
    class Reader;
    friend class Reader;

    TextState read_text(const uint8_t *data, size_t size);
    // 0 handled, RTSP_ADMIT_WAIT, or a failure (negative status or -1).
    int handle_request();
    int answer_failed(int ret, size_t message_size);
    // Status line, CSeq, Date, Session, `headers` (each line ended), the
    // body's length and the body; a 513 when that is over the reply limit.
    int answer(int code, const std::string &headers, const std::string &body);
    int do_options();
    int do_describe(const char *uri);
    int do_setup(const char *uri);
    int do_play(const char *uri);
    int do_pause();
    int do_teardown();
    int do_parameter();
    void make_session_id();
    void log_junk(const uint8_t *data, size_t size, const char *what);

    int m_log_id;
    RtspServerLimits m_limits;
    RtspInterleavedFramer m_framer;
    bool m_held = false;
    bool m_stop = false;        // the reading stops (WAIT or the subclass)
    int m_stop_result = RTSP_FEED_DONE;
    size_t m_run_used = 0;      // bytes of the current text run read
    size_t m_message_bytes = 0; // bytes fed to the parser for the current message
    uint32_t m_next_channel = 0;
};

}  // namespace rtsp
