// The server side of one RTMP connection of playhub: a player that watches a
// live stream, a recording or a download, or a client that publishes talk
// audio towards a device.
//
// The RTMP listener creates it for every accepted socket.  On the server
// thread it runs the handshake (complex, falling back to simple), reads the
// chunk stream, answers connect, createStream, play or publish, checks the
// media token carried behind "?token=" in the stream name and hands itself to
// the worker that owns its stream.  On the worker it joins the stream's
// Source, brings up the device side when the stream has none, queues the
// stream's frames (muxed once per stream into RTMP chunks) and forwards
// published audio to the device side.
//
// The handshake, the chunk stream and the protocol control messages are the
// RTMP stack's server session (rtmp/rtmp_server_session.h), which the
// connection owns as an RtmpPlayerSession: the session's bytes go to the
// connection's send queue, its messages to the connection's play and
// publish handling.
//
// Three source files share the class: rtmp_player_connection.cpp (session
// and commands), rtmp_player_connection_media.cpp (streaming, publishing,
// time-outs) and rtmp_player_connection_chunk.cpp (the receive pass and the
// sending of chunks on the send queue).
//
// Thread ownership: the server thread owns the connection from the accept
// until the hand-over (tolm_connection_complete or the server's OnNewToken);
// from the worker's start on, only that worker thread touches it and only it
// deletes it.  The base's lock is held for the whole of every read, so the
// worker's start waits until the read that identified the connection ended.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <functional>
#include <string>
#include <utility>

#include "rtmp/rtmp_packager.h"
#include "rtmp/rtmp_protocol_stack.h"
#include "rtmp/rtmp_server_session.h"
#include "rtmp_media_muxer.h"
#include "rtmp_payload_demuxer.h"
#include "stream/source.h"

class RtmpPackager;
class TolmServer;
class TolmWorker;
class OstnetSharedPtrMessage;
class RtmpPlayerConnection;
struct TokenParam;

// Connection states; the first three are the server session's.
enum RtmpConnStatus {
    RTMP_CONN_HANDHSARK_C0C1 = vrx::RTMP_SESSION_WAIT_C0C1,   // waiting for C0 and C1
    RTMP_CONN_HANDHSARK_C2 = vrx::RTMP_SESSION_WAIT_C2,       // S0, S1, S2 queued; waiting for C2
    RTMP_CONN_CONNECT_APP = vrx::RTMP_SESSION_WAIT_CONNECT,   // handshake done; waiting for connect
    RTMP_CONN_IDENTIFY = 4,        // connected; waiting for play or publish
    RTMP_CONN_STREAMING = 5,       // identified; frames out or talk audio in
    RTMP_CONN_DEVICE_OFFLINE = 6,  // the device side went away; closed at the next send pass
};

// Result of a play whose token is still to come, besides 0 and negative
// failures.
constexpr int RTMP_TOKEN_PENDING = 0x70000004;

// Data-type tags of what this connection queues for sending.
constexpr int RTMP_TAG_COMPLEX_HANDSHAKE = 0x0601;
constexpr int RTMP_TAG_SIMPLE_HANDSHAKE = 0x0602;
constexpr int RTMP_TAG_CHUNK_HEADER = 0x0603;
constexpr int RTMP_TAG_CHUNK_PAYLOAD = 0x0604;
constexpr int RTMP_TAG_FRAME_PART = 0x0803;

// The chunk size announced to the player is RTMP_OUT_CHUNK_SIZE of the
// muxer, which cuts the frames to it.
constexpr int RTMP_WINDOW_ACK_SIZE = 2500000;

// What one connection may make the reader hold: chunk streams in use, the
// longest message and the bytes of all messages being reassembled.
constexpr int RTMP_CONN_MAX_CHUNK_STREAMS = 64;
constexpr int RTMP_CONN_MAX_MESSAGE_SIZE = 4 * 1024 * 1024;
constexpr int64_t RTMP_CONN_MAX_PENDING_BYTES = 8 * 1024 * 1024;

// Live players: queue lengths (in queued messages) at which old frames are
// dropped, at a key frame and at any other frame.
constexpr size_t RTMP_LIVE_PURGE_AT_KEY_FRAME = 376;
constexpr size_t RTMP_LIVE_PURGE_AT_FRAME = 600;
// Recordings and downloads: above this the device side is paused, at or
// below the resume mark it gets the requested speed again.
constexpr size_t RTMP_VOD_PAUSE_QUEUE = 1250;
constexpr size_t RTMP_VOD_RESUME_QUEUE = 2;

// Answers (command results, ping responses, status messages) a peer may
// leave unread in its send queue when it asks for another: a player has a
// handful outstanding; one that keeps asking without reading is closed.
constexpr size_t RTMP_MAX_UNREAD_ANSWERS = 64;

constexpr uint64_t RTMP_DEVICE_TIMEOUT_MS = 30000;
constexpr uint64_t RTMP_DATA_TIMEOUT_MS = 15000;

// Time-out types of the close log line.
constexpr int RTMP_TIMEOUT_NO_DEVICE = 778;
constexpr int RTMP_TIMEOUT_NO_DATA = 782;
constexpr int RTMP_TIMEOUT_DEVICE_GONE = 783;

// The server session of one player connection: hands the session's bytes to
// the connection's send queue (chunks cut there, the answers tracked) and
// the complete messages to the connection's handling.
// Thread ownership: that of its connection.
class RtmpPlayerSession : public vrx::RtmpServerSession {
public:
    RtmpPlayerSession(RtmpPlayerConnection *conn, int log_handle);
    // The stack's decoder over the requests this session sent.
    int decode(vrx::VrxCommonMessage *msg, vrx::VrxPacket **ppacket) { return decode_message(msg, ppacket); }

protected:
    int send_to_peer(const char *data, int len, vrx::RtmpSendKind kind) override;
    uint64_t peer_received_bytes() override;
    int on_message(vrx::VrxCommonMessage *msg) override;
    bool closed() const override;
    bool may_answer_peer() override;
    int send_message_chunks(vrx::VrxMessageHeader &header, const char *payload, int size, int chunk_size) override;

private:
    RtmpPlayerConnection *m_conn;
};

class RtmpPlayerConnection : public TolmPlayerConnection, public RtmpFrameSink, public RtmpTalkSink {
public:
    RtmpPlayerConnection(int fd, int log_handle, TolmServer *server);
    ~RtmpPlayerConnection() override;

    RtmpPlayerConnection(const RtmpPlayerConnection &) = delete;
    RtmpPlayerConnection &operator=(const RtmpPlayerConnection &) = delete;

    // ---- TolmConnection ----
    // The base's handling; then a recording or download whose socket took
    // more goes on writing at once instead of a send pass later.
    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    int start(TolmWorker *worker) override;
    // A play or publish whose token's record never came, or came and was
    // refused: the error status of a refused token, then the close.
    void answer_token_refusal(const char *why) override;
    int start_client(TolmWorker *worker, const std::string &stream_name, const std::string &token,
                     const std::string &play_mode) override;
    int start_client(TolmWorker *worker, const std::string &play_mode, const std::string &stream_name,
                     const std::string &token, const std::string &device_id, const std::string &channel_id,
                     int stream_type, const std::string &public_key) override;
    void conn_close() override;
    int process_http_client_resp(HttpClientResp *resp) override;
    // The base's copy of the claims, then the check that the token allows the
    // play mode this connection declared.
    void TokenParamSync(const TokenParam &param) override;
    bool check_timeout() override;
    bool check_and_enable_vod_down_talk_readable() override;
    int sent_vod_over() override;
    int connect_to_device() override;
    int parse_message(char *data, int len) override;
    // The frame parts (RTMP_TAG_FRAME_PART) are the media a slow player may lose.
    bool is_media_message(const OstnetSharedPtrMessage &msg) const override;

    // ---- TolmPlayerConnection ----
    const PlayerRules &player_rules() const override { return RTMP_PLAYER_RULES; }
    int notify_client_device_offline() override;
    int notify_client_device_online() override;
    // On a talk stream the published audio is converted to the device's.
    int notify_client_talk_format(const DeviceTalkFormat &format) override;

    // ---- RtmpFrameSink: the stream's muxed frames ----
    using TolmPlayerConnection::on_message;
    int on_message(OstnetSharedPtrMessage *msgs, int count, bool is_key_frame) override;
    // on_message for messages that are also in the stream's send file:
    // message i is written from offsets[i] of `frame`'s file (a range that
    // covers them all); the same rules and the same bytes on the wire.
    int on_frame(OstnetSharedPtrMessage *msgs, int count, bool is_key_frame, const TolmFileRef *frame,
                 const uint64_t *offsets);

    // ---- RtmpTalkSink: Tolm frame messages made from published audio ----
    int send_to_dev(char *data, int len, int flag, int tag) override;

    void set_vod_file_duration(int duration_ms) { m_vod_file_duration = duration_ms; }

    // ---- frames taken in the send pass (see RtmpPackager) ----
    // Whether this player takes its stream's frames in its worker's send
    // pass (it joined on a PlayhubWorker) rather than one by one on arrival.
    bool takes_frames_in_send_pass() const { return m_batch_source != nullptr; }
    // Takes the frames muxed since its last turn (worker thread).
    void take_pending_frames();
    // Its turn in the send pass of a PlayhubWorker: take_pending_frames.
    void on_send_pass_turn() override { take_pending_frames(); }
    // Writes what is queued as far as the socket takes it now (worker
    // thread, outside its send pass turn: its first key frame).
    void write_queued_now() { flush_send_queue(); }

    // ---- state, for the server and tests ----
    int get_status() const { return m_session->status(); }
    int get_player_level() const { return m_player_level; }
    bool is_identified() const { return m_identified; }
    bool is_token_accepted() const { return m_token_accepted; }
    bool is_metadata_sent() const { return m_metadata_sent; }
    bool is_wait_key_frame() const { return m_wait_key_frame; }
    bool is_try_complex_handshake() const { return m_session->use_complex_handshake(); }
    const std::string &get_requested_speed() const { return m_requested_speed; }
    const std::string &get_current_speed() const { return m_current_speed; }
    const std::string &get_raw_stream_name() const { return m_raw_stream_name; }
    int get_vod_file_duration() const { return m_vod_file_duration; }
    int get_in_chunk_size() const { return m_session->in_chunk_size(); }
    int get_out_chunk_size() const { return m_session->out_chunk_size(); }
    int get_in_ack_window() const { return m_session->in_ack_window(); }
    uint64_t get_acked_bytes() const { return m_session->acked_bytes(); }
    int get_chunk_stream_count() const { return m_session->chunk_stream_count(); }
    // Answers still in the send queue (not yet written to the socket).
    size_t get_unread_answers();
    const vrx::VrxRequest *get_request() const { return m_req; }
    RtmpMediaCodec *get_codec() const { return m_codec; }
    // Tests shorten the device and data time-outs.
    void set_timeouts(uint64_t device_timeout_ms, uint64_t data_timeout_ms)
    {
        m_device_timeout = device_timeout_ms;
        m_data_timeout = data_timeout_ms;
    }

    // Sends a packet on a message stream, cut into chunks of out_chunk_size
    // on the send queue; 0 or the failure.  The packet stays the caller's.
    int send_packet(vrx::VrxPacket *packet, int stream_id);

private:
    friend class RtmpPlayerSession;

    // ---- session (rtmp_player_connection.cpp) ----
    int handle_recvd_message(vrx::VrxCommonMessage *msg);
    int handle_connect_app(vrx::VrxCommonMessage *msg);
    int handle_identify(vrx::VrxCommonMessage *msg);
    // Checks the token; a refusal is answered with an error status
    // (NetStream.Play.Failed, or NetStream.Publish.BadName for a publish)
    // and -2; otherwise `answer` sends the play or publish answers and the
    // connection goes on to its stream.
    int complete_identification(bool publish, const std::function<int()> &answer);
    int send_refusal(bool publish);
    int send_fmle_start_res(double transaction_id);
    int start_play();
    int start_flash_publish();
    int start_fmle_publish();
    int start_haivision_publish();
    // An onStatus-style command (command name, then null, then an object of
    // the given text properties in order) on a message stream.
    int send_status(int stream_id, const char *command,
                    std::initializer_list<std::pair<const char *, const char *>> props);
    int process_play_control_msg(vrx::VrxCommonMessage *msg);
    int process_amf_data_msg(vrx::VrxCommonMessage *msg);
    int handle_parse_stream_name(const std::string &name);
    // Whether a token whose play mode is `token_mode` may open a session of
    // this connection's play mode.
    bool token_allows_play_mode(const std::string &token_mode) const;

    // ---- streaming (rtmp_player_connection_media.cpp) ----
    int process_publish_message(vrx::VrxCommonMessage *msg);
    int demux_media(uint8_t type, char *payload, int size, int64_t timestamp);
    int process_aggregate_message(vrx::VrxCommonMessage *msg);
    int send_metadata();
    void purge_queued_frames(bool is_key_frame, int first_type, size_t n);
    // After a seek: the frames of the old position go, the next frame sent
    // is a key frame of the new one.  `answered`: the device side answers
    // the seek, and what it sends before the answer is of the old position.
    void restart_at_seek(bool answered);
    // Asks the device side for the position `pos_ms` of the player's
    // timeline and restarts at it; 0, or -1 when it could not be asked.
    int seek_device_side(int64_t pos_ms);
    int queue_frame(OstnetSharedPtrMessage *msgs, int count, const TolmFileRef *frame, const uint64_t *offsets);
    bool is_recording_mode() const { return play_mode_is_recording(m_identity.mode); }
    // Leaves the Source (and its batched players) before the socket goes.
    void leave_source();

    // ---- bytes (rtmp_player_connection_chunk.cpp) ----
    int decode_message(vrx::VrxCommonMessage *msg, vrx::VrxPacket **ppacket);
    // One encoded message cut into chunks on the send queue.
    int queue_message_chunks(vrx::VrxMessageHeader &header, const char *payload, int size, int chunk_size);
    // A request of the peer (a command, a ping) is to be answered: false,
    // logged, when too many of its answers are unread already.
    bool peer_reads_its_answers();
    // Queues the last payload part of an answer and keeps track of it.
    int queue_last_answer_part(const char *data, int len);

    // Session.
    std::unique_ptr<RtmpPlayerSession> m_session;
    vrx::VrxRequest *m_req;
    vrx::VrxResponse *m_res;
    int m_player_level = -1;
    bool m_identified = false;
    double m_connect_transaction_id = 1.0;
    std::string m_raw_stream_name;
    // Set by TokenParamSync: the claims name a device and allow the play mode.
    bool m_token_accepted = false;
    // Why the token was refused, for the client's error status.
    std::string m_refusal;
    bool m_wait_publish = false;  // what waits for its token is a publish
    std::string m_token_play_mode;

    // Streaming.
    RtmpMediaCodec *m_codec;
    bool m_wait_key_frame = false;
    bool m_metadata_sent = false;
    int m_vod_file_duration = 0;
    std::string m_requested_speed = "1";
    std::string m_current_speed = "1";
    uint64_t m_last_device_online;
    uint64_t m_device_timeout = RTMP_DEVICE_TIMEOUT_MS;
    uint64_t m_last_data;
    uint64_t m_data_timeout = RTMP_DATA_TIMEOUT_MS;
    // The stream's RTMP packager this player takes its frames from in the
    // send pass (null: it is handed each frame on arrival), and the number
    // of the next frame it has not had.
    RtmpPackager *m_batch_source = nullptr;
    uint64_t m_frame_cursor = 0;

    // Bytes.
    // A handle on the last bytes of every answer queued, oldest first: the
    // answer has been written once the send queue let go of its own handle.
    std::deque<std::unique_ptr<OstnetSharedPtrMessage>> m_unread_answers;
};
