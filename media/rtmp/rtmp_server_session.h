// The server side of one RTMP connection as a byte-in, bytes-out state
// machine, without a socket: the handshake (complex, falling back to
// simple), the chunk stream read into messages by the bounded chunk reader,
// the protocol control messages a server answers by itself (peer chunk
// size, window acknowledgement size, acknowledgements, pings), the packets
// it sends cut into chunks, the requests it sent (so that their "_result"
// decodes by name), the reading of "connect" and the standard answers to
// connect, createStream, publish and an encoder's unpublish.
//
// What a server does with the messages after that (play, publish, device
// control) is its own: a subclass gets every complete, non-empty message in
// `on_message` and decides.  Everything the session writes goes out through
// `send_to_peer`; a subclass with a send queue of its own may take over the
// chunking of whole messages (`send_message_chunks`).
//
// Thread ownership: the thread that owns the connection (the server thread
// until the hand-over, then the stream's worker); it takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "rtmp/rtmp_protocol_chunk.h"
#include "rtmp/rtmp_protocol_connection.h"
#include "rtmp/rtmp_protocol_stack.h"

namespace vrx {

// The session phases every server goes through first; a subclass numbers
// its own phases from RTMP_SESSION_WAIT_CONNECT on.
constexpr int RTMP_SESSION_WAIT_C0C1 = 1;
constexpr int RTMP_SESSION_WAIT_C2 = 2;
constexpr int RTMP_SESSION_WAIT_CONNECT = 3;

// What a session hands to `send_to_peer`.
enum RtmpSendKind {
    RTMP_SEND_COMPLEX_HANDSHAKE,  // S0 S1 S2 of a complex handshake
    RTMP_SEND_SIMPLE_HANDSHAKE,   // S0 S1 S2 of a simple handshake
    RTMP_SEND_CHUNKS,             // one whole message, chunked
};

// What one connection may make the reader hold, and how a peer's chunk
// size outside [128, 65536] is taken.
//
// Until its connect is answered a peer is nobody, and its messages are read
// on the thread that accepts new connections: they are held to a few
// kilobytes and a few hundred AMF0 values, which read in microseconds, so
// one such peer cannot keep others from being accepted.  After that the
// larger bounds hold, which still keep what one command costs to read (and
// to hold) in proportion to its bytes.  A message past a bound closes the
// connection with a logged (limited) line.
struct RtmpServerSessionLimits {
    int max_chunk_streams = 64;
    int max_message_size = 4 * 1024 * 1024;
    int64_t max_pending_bytes = 8 * 1024 * 1024;
    // Before connect is answered: the longest message, and the AMF0 values
    // (every property and element counted) and container nesting of one
    // command or data message.
    int max_message_size_before_connect = 64 * 1024;
    int64_t max_amf0_values_before_connect = 512;
    int max_amf0_depth_before_connect = 16;
    // After connect is answered: the same for one command or data message
    // (the message length is max_message_size).
    int64_t max_amf0_values = 65536;
    int max_amf0_depth = 32;
    // True: such a size does not decode and closes the connection.  False:
    // it is taken with a warning (a size below 1 closes all the same: no
    // chunk of it could be found).
    bool strict_chunk_size = false;
};

class RtmpServerSession {
public:
    RtmpServerSession(int log_handle, const RtmpServerSessionLimits &limits);
    virtual ~RtmpServerSession();
    RtmpServerSession(const RtmpServerSession &) = delete;
    RtmpServerSession &operator=(const RtmpServerSession &) = delete;

    // One receive pass over bytes[0, len) (the tail kept from the previous
    // pass followed by the new bytes; the bytes may be changed in place).
    // 0: everything complete was handled, *consumed says how far (the
    // caller keeps the rest for the next pass); negative: close the
    // connection (-2 when `on_message` refused the peer).
    int parse(char *bytes, int len, int *consumed);

    // Encodes a packet and sends it in chunks of the out chunk size on the
    // given message stream; 0 or the failure.  The packet stays the caller's.
    int send_packet(VrxPacket *packet, int stream_id);
    int set_window_ack_size(int size);
    int set_peer_bandwidth(int bandwidth, int type);
    int set_chunk_size(int size);
    int response_acknowledgement_message();
    int response_ping_message(int32_t timestamp);

    // The answer to "connect", in the order players expect it: window
    // acknowledgement size and peer bandwidth of `window`, our chunk size,
    // the connect result (with the client's transaction id and object
    // encoding and our signature) and onBWDone; then the phase
    // RTMP_SESSION_WAIT_CONNECT + 1.  0; the failure of a control message;
    // 1 when only the connect result could not be sent.
    int answer_connect(double transaction_id, double object_encoding, const VrxServerSignature &signature,
                       const std::string &server_ip, int window, int chunk_size);

    // Reads a connect command into the request: tcUrl (required: -1
    // without it), pageUrl, swfUrl, objectEncoding, a copy of the extra
    // arguments with their "extprotocol", and the schema, host, vhost, app,
    // port and parameters of the tcUrl (stripped).  0 or -1.  Whether the
    // tcUrl names enough is the caller's to judge.
    int read_connect_request(VrxConnectAppPacket *connect, VrxRequest *req);
    // The answer to createStream (its transaction id, our stream id) on
    // message stream 0.
    int answer_create_stream(double transaction_id, int stream_id);
    // onStatus NetStream.Publish.Start on the stream, as a publisher waits
    // for it; the encoders' onFCPublish before it.
    int send_publish_start(int stream_id);
    // onStatus NetStream.Publish.BadName (level error) with the reason, for
    // a publish that is refused.
    int send_publish_refused(int stream_id, const std::string &description);
    int send_fc_publish_start(int stream_id);
    // An encoder's unpublish (releaseStream, FCPublish or FCUnpublish while
    // publishing): onFCUnpublish, the command's result and onStatus
    // NetStream.Unpublish.Success, stopping at the first failure.
    int send_fmle_unpublish(int stream_id, double transaction_id);
    // The result of a call this server does not serve: null, null; for
    // getStreamLength null and the length of a live stream, 0.
    int answer_call(double transaction_id, const std::string &command_name = std::string());

    // ---- state ----
    int status() const { return m_status; }
    void set_status(int status) { m_status = status; }
    bool use_complex_handshake() const { return m_use_complex; }
    int in_chunk_size() const { return m_reader.in_chunk_size(); }
    int out_chunk_size() const { return m_out_chunk_size; }
    int in_ack_window() const { return m_in_ack_window; }
    uint64_t acked_bytes() const { return m_acked_bytes; }
    int chunk_stream_count() const { return m_reader.chunk_stream_count(); }
    const std::map<double, std::string> &requests() const { return m_requests; }

protected:
    // Queues bytes for the peer; 0 or -1.
    virtual int send_to_peer(const char *data, int len, RtmpSendKind kind) = 0;
    // Bytes received from the peer so far, handshake included.
    virtual uint64_t peer_received_bytes() = 0;
    // A complete, non-empty message after the protocol control hook.  A
    // negative result is logged; -2 ends the pass (the connection closes),
    // anything else goes on with the next message.
    virtual int on_message(VrxCommonMessage *msg) = 0;
    // Decodes a message into a packet (the stack's decoder by default).
    virtual int decode_message(VrxCommonMessage *msg, VrxPacket **ppacket);
    // Whether the connection was closed while a message was handled: the
    // pass ends (-1).
    virtual bool closed() const { return false; }
    // Whether a peer's request (a ping) may be answered now; false closes.
    virtual bool may_answer_peer() { return true; }
    // Cuts one encoded message into chunks of `chunk_size` and sends it;
    // by default as one RTMP_SEND_CHUNKS block.
    virtual int send_message_chunks(VrxMessageHeader &header, const char *payload, int size, int chunk_size);

    std::map<double, std::string> &sent_requests() { return m_requests; }

    int m_log_handle;

private:
    int handshake(const char *bytes, int len, int *pos);
    int complex_handshake(const char *bytes, int len, int *pos);
    int simple_handshake(const char *bytes, int len, int *pos);
    int take_protocol_control(VrxCommonMessage *msg);
    int take_peer_chunk_size(VrxCommonMessage *msg);
    // Whether a command or data message keeps to the AMF0 bounds of the
    // phase; logged (limited) when not.
    bool within_amf0_bounds(VrxCommonMessage *msg);
    bool connect_answered() const { return m_status > RTMP_SESSION_WAIT_CONNECT; }
    void on_send_packet(VrxMessageHeader *header, VrxPacket *packet);

    RtmpServerSessionLimits m_limits;
    int m_status = RTMP_SESSION_WAIT_C0C1;
    bool m_use_complex = true;
    int m_out_chunk_size = 128;
    int m_in_ack_window = 0;
    uint64_t m_acked_bytes = 0;
    VrxChunkReader m_reader;
    std::map<double, std::string> m_requests;
};

}  // namespace vrx
