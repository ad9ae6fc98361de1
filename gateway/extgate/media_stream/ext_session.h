// A Tolm client session of extgate's media server: a player-facing media
// server or a recorder that pulls a camera channel's live stream, or talks
// to the camera.  On the server thread it runs the handshake: its token
// (a JWT or a short token, checked with the current stream secret, then the
// previous one) decides the play mode; a peer that declares a mode its token
// does not grant is refused, and so is a playback or download, which the
// device layer cannot serve.  Once admitted it is handed to the worker of
// its channel, joins its stream's hub and, when no device session feeds the
// stream yet, asks the device layer for it ("set_realtime_addr" and
// "play_start"; a talk session "get_talk_url" through the live stream and
// "set_talk_addr").  It forwards the client's requests (key frame, talk
// start and stop, talk audio re-cut into 160-byte blocks, a change of
// stream type) as device commands, keeps its send queue bounded by the
// transports' one policy and raises the time-out notices.
//
// Thread: the server thread until the hand-over, then the channel's worker.
#pragma once

#include <cstdint>
#include <string>

#include "net/tolm_connection.h"
#include "tolm/tolm_message.h"
#include "transport/session_policy.h"
#include "transport/talk_chunker.h"
#include "transport/tolm_session_framer.h"
#include "transport/transport_client_session.h"
#include "transport/transport_tolm_session.h"

namespace extmedia {

class ExtSource;
class ExtSessionHost;

enum {
    EXT_SESSION_HANDSHAKE = 0,
    EXT_SESSION_RUNNING = 1,
    EXT_SESSION_CLOSED = 2,
};

// Unparsed bytes a session may hold with the read just taken: a message of
// the longest payload short of one byte, plus a whole read behind it.
constexpr int EXT_MAX_READ_LEFT = TOLM_HEADER_SIZE + (int)TOLM_MAX_PAYLOAD_LEN + TOLM_READ_AREA_SIZE;
TolmFramingPolicy ext_session_framing();
// How extgate's client sessions differ from other transports': roles 1 and 3
// are clients; a token without a play mode grants live only as the shared
// rule has it (talk needs a token made for it); a live clean-up restarts at
// the next key frame; every data time-out sends its notice and one more
// than EXT_TIMEOUT_CLOSE_AFTER_MS after the first closes the session.
const TransportClientPolicy &ext_client_policy();
constexpr uint64_t EXT_TIMEOUT_CLOSE_AFTER_MS = 20000;
constexpr int EXT_DATA_TIMEOUT_MS = 10000;
// Longest device command text.
constexpr size_t EXT_MAX_COMMAND_LEN = 2048;
// Highest stream type a live stream key carries.
constexpr int EXT_MAX_STREAM_TYPE = 10;
// A client's live stream-type change, as this gateway's clients send it
// (the platform's own number for it, 0x0212, means nothing here).
constexpr uint16_t EXT_MESSAGE_TYPE_LIVE_STREAM_TYPE_CHANGE = 0x0211;

// Stream keys: a live stream is device_channel_streamtype (two digits); a
// talk stream device_channel_session; both are served by the worker of
// device_channel.
std::string ext_live_stream_key(const std::string &device_id, int channel, int stream_type);
std::string ext_talk_stream_key(const std::string &device_id, int channel, const std::string &session_id);
std::string ext_worker_key(const std::string &device_id, int channel);

// A device command text {method, request_id, param}; request_id is the Unix
// time in milliseconds, "-" and the session id.  `param_json` is the param
// object's text.
std::string ext_device_command(const std::string &method, const std::string &session_id,
                               const std::string &param_json);

class ExtTolmSession : public ::TransportTolmSession {
public:
    ExtTolmSession(int fd, int log_handle, ::TolmServer *server);
    ~ExtTolmSession() override;

    int start(::TolmWorker *worker) override;
    void conn_close() override;
    int on_message(OstnetSharedPtrMessage *msg, bool is_key_frame) override;
    bool check_timeout() override;
    void answer_token_refusal(const char *why) override;

    // Takes the claims of a verified token: false when they do not admit the
    // peer (answered -1 already).  Server thread.
    bool accept_token(const TokenParam &param) override;

    // ---- called by the hub (worker thread) ----
    int notice(uint16_t type, int32_t event) { return m_client.notice(type, event); }
    int notify_talk_ready();
    int notify_talk_metadata(int audio_codec, int sample_rate, int bit_width, int channels, int32_t result);
    // The stream's last client leaves: the stop command of its mode, for
    // the stream's device session `session_id`.
    void zero_client_close(const std::string &session_id);

    // ---- accessors ----
    int get_state() const { return m_state; }
    const std::string &session_id() const { return m_session_id; }
    const std::string &stream_key() const { return m_stream_key; }
    const std::string &worker_key() const { return m_worker_key; }
    PlayMode mode() const { return m_client.mode(); }
    int channel() const { return m_channel; }
    ExtSource *ext_source() const { return m_ext_source; }
    bool is_waiting_key_frame() const { return m_client.waiting_key_frame(); }

    // The talk audio block being filled (tests).
    size_t talk_chunk_fill() const { return m_talk.held(); }
    uint32_t talk_timestamp() const { return m_talk.timestamp(); }

protected:
    // The framer's session side (transport/tolm_session_framer.h).
    TolmHandshakeOutcome on_handshake(const char *msg, int len, const TolmMessageHeader &hdr) override;
    int hand_over() override;
    int on_session_message(const char *msg, int len, const TolmMessageHeader &hdr) override;
    bool framing_open() const override { return m_fd >= 0 && m_state != EXT_SESSION_CLOSED; }

    int handle_message(const char *msg, int len, uint16_t type);
    int handshake_answer(int result);
    ExtSessionHost *host() const;
    // Device commands of the session (through its hub): the device layer's
    // result, 0 success.
    int send_command(const std::string &method, const std::string &param_json, std::string *reply = nullptr,
                     ExtSource *via = nullptr, const std::string &session_for_id = std::string());
    std::string live_param(bool with_addr) const;
    int start_live();
    int start_talk();
    int talk_audio(const uint8_t *data, uint32_t len, uint64_t timestamp);
    int restart(int stream_type);
    void leave_source();

    int m_state = EXT_SESSION_HANDSHAKE;
    int m_channel = 0;
    std::string m_session_id;
    std::string m_stream_key;
    std::string m_worker_key;
    std::string m_live_stream_key;
    ExtSource *m_ext_source = nullptr;
    // Talk audio without a timestamp, re-cut into the device's pieces.
    TalkChunker m_talk;
    bool m_talk_stopped = false;
    // The device's talk codec as the talk parameters named it (0: none yet).
    uint32_t m_talk_codec = 0;
};

::TolmConnection *new_ext_session(int fd, int log_handle, ::TolmServer *server);

}  // namespace extmedia
