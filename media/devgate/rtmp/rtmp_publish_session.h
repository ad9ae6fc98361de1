// RtmpPublishSession: the protocol engine of one RTMP publishing device.
//
// It answers the device's handshake (complex, falling back to simple), reads
// the interleaved chunks into messages with the RTMP stack's bounded chunk
// reader, answers the protocol control messages, runs the connect /
// createStream / publish (plain and FMLE) sequences, admits the device,
// passes its media to RtmpMediaCodec and answers its keep-alives and
// unpublish.  It does no I/O: everything it sends and every decision that
// needs the server (push record, one-time token, hand-over) goes through
// RtmpPublishHost, which the publishing connection implements.  That keeps
// the whole byte and command level testable with byte fixtures.
//
// Admission: a publish is taken as the device side of its stream only when
// its push record ("PAAS:RTMP_PUSH:" + stream name) exists and its one-time
// device token verifies (issued by this server, fresh, for the device the
// stream name names; used up by the check).  No record or no token closes
// the connection (-2); a token that does not verify leaves it unidentified
// (-1) until the server's time-out for unidentified connections.
//
// Thread: the connection's thread (the server thread until hand-over, then
// the stream's worker).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "rtmp/rtmp_protocol_chunk.h"
#include "rtmp/rtmp_protocol_stack.h"
#include "rtmp_media_codec.h"

namespace devgate {

// Connection phases.
enum RtmpPublishStatus {
    RTMP_CONN_HANDHSARK_C0C1 = 1,
    RTMP_CONN_HANDHSARK_C2 = 2,
    RTMP_CONN_WAIT_CONNECT = 3,
    RTMP_CONN_IDENTIFY = 4,
    RTMP_CONN_PUBLISHING = 5,
};

// Identification steps.
enum RtmpPublishStep {
    RTMP_STEP_NONE = -1,
    RTMP_STEP_PLAIN_CREATED = 21,
    RTMP_STEP_PLAIN_PUBLISH = 22,
    RTMP_STEP_FMLE_FIRST = 31,
    RTMP_STEP_FMLE_WAIT_FCPUBLISH = 32,
    RTMP_STEP_FMLE_WAIT_CREATE = 33,
    RTMP_STEP_FMLE_WAIT_PUBLISH = 34,
    RTMP_STEP_FMLE_PUBLISHED = 35,
};

// Largest unconsumed tail carried between receive passes.
constexpr int RTMP_PUBLISH_SAVED_BYTES = 1048576;
// Limits of the chunk reader: distinct chunk streams, one message, and all
// messages being reassembled at once.
constexpr int RTMP_PUBLISH_MAX_CHUNK_STREAMS = 32;
constexpr int RTMP_PUBLISH_MAX_MESSAGE = 8 * 1024 * 1024;
constexpr int64_t RTMP_PUBLISH_MAX_PENDING = 16 * 1024 * 1024;
// Accepted range of the device's set-chunk-size.
constexpr int RTMP_MIN_CHUNK_SIZE = 128;
constexpr int RTMP_MAX_CHUNK_SIZE = 65536;

// What the stream name of an admitted publish stands for.
struct RtmpPublishIdentity {
    std::string play_mode;    // the RTMP application: live, vod, download, talk
    std::string stream_name;  // the DevgateSource's name
    std::string stream_key;   // chooses the worker
    std::string device_id;
    int channel_id = 0;
    int stream_type = 0;
    std::string session_id;
};

// Splits a published stream name by play mode as the devices name their
// streams; false for a play mode that cannot be published.
bool rtmp_parse_publish_name(const std::string &play_mode, const std::string &name, RtmpPublishIdentity &out);

class RtmpPublishHost : public RtmpMediaSink {
public:
    // Queues bytes for the device; 0 or -1.
    virtual int send_to_device(const char *data, int len) = 0;
    // Bytes received from the device so far (acknowledgements).
    virtual uint64_t received_bytes() = 0;
    // Whether "PAAS:RTMP_PUSH:" + stream name exists: 1, 0, or -1 when no
    // Redis connection could be had.
    virtual int push_record_exists(const std::string &stream_name) = 0;
    // Consumes a one-time device token: true when it was issued by this
    // server, is still fresh and names this device.  The token is gone
    // afterwards in every case.
    virtual bool consume_device_token(const std::string &token, const std::string &device_id) = 0;
    // The device is identified: the host takes over the facts and hands the
    // connection to the worker of the stream key.  0 or -1.
    virtual int on_identified(const RtmpPublishIdentity &identity) = 0;
    // Every message received while publishing (keeps the send time-out away
    // from a device that only sends).
    virtual void on_publishing_message() {}
    // The "data" text of the device's "onCustomData".
    virtual int on_custom_data(const std::string &text) = 0;
};

class RtmpPublishSession {
public:
    RtmpPublishSession(RtmpPublishHost *host, int log_handle);
    virtual ~RtmpPublishSession();
    RtmpPublishSession(const RtmpPublishSession &) = delete;
    RtmpPublishSession &operator=(const RtmpPublishSession &) = delete;

    // One receive pass over bytes[0, len) (the tail kept from the previous
    // pass followed by the new bytes; the bytes may be changed in place).
    // 0: all complete input handled, *consumed says how far (the caller
    // keeps the rest for the next pass, at most RTMP_PUBLISH_SAVED_BYTES);
    // negative: close the connection (-2 for a refused publish).
    int parse(char *bytes, int len, int *consumed);

    // Encodes a packet and queues it in chunks on the given message stream.
    int send_packet(vrx::VrxPacket *packet, int stream_id);
    int set_window_ack_size(int size);
    int set_peer_bandwidth(int bandwidth, int type);
    int set_chunk_size(int size);
    int response_acknowledgement_message();
    int response_ping_message(int32_t timestamp);
    // "ZMV.InsertKeyframe" to the device.
    int send_insert_key_frame_req();
    // The recording's duration (metadata) to the clients as 0x0207.
    int send_duration_notice();

    // ---- state ----
    int status() const { return m_status; }
    int publish_step() const { return m_publish_step; }
    bool logged_in() const { return m_logged_in; }
    bool use_complex_handshake() const { return m_use_complex; }
    int in_chunk_size() const { return m_reader.in_chunk_size(); }
    int out_chunk_size() const { return m_out_chunk_size; }
    int in_ack_window() const { return m_in_ack_window; }
    const vrx::VrxRequest &request() const { return *m_req; }
    const RtmpPublishIdentity &identity() const { return m_identity; }
    const std::map<double, std::string> &requests() const { return m_requests; }
    RtmpMediaCodec &codec() { return *m_codec; }
    const std::string &ext_protocol() const { return m_req->str_ext_protocal; }

private:
    int handshake(const char *bytes, int len, int *pos);
    int complex_handshake(const char *bytes, int len, int *pos);
    int simple_handshake(const char *bytes, int len, int *pos);
    int on_recv_message(vrx::VrxCommonMessage *msg);
    int handle_recvd_message(vrx::VrxCommonMessage *msg);
    int decode_message(vrx::VrxCommonMessage *msg, vrx::VrxPacket **ppacket);
    int handle_connect(vrx::VrxCommonMessage *msg);
    int handle_identify(vrx::VrxCommonMessage *msg);
    int admit_device();
    int send_publish_start();
    int process_publish_command(vrx::VrxCommonMessage *msg);
    int process_publish_message(vrx::VrxCommonMessage *msg);
    int process_aggregate(vrx::VrxCommonMessage *msg);
    int demux_media(uint8_t type, char *data, int size, int64_t timestamp);
    int send_fmle_unpublish(double transaction_id);
    void on_send_packet(vrx::VrxMessageHeader *header, vrx::VrxPacket *packet);

    RtmpPublishHost *m_host;
    int m_log_handle;
    int m_status = RTMP_CONN_HANDHSARK_C0C1;
    bool m_use_complex = true;
    int m_out_chunk_size = 128;
    int m_in_ack_window = 0;
    uint64_t m_acked_bytes = 0;
    vrx::VrxChunkReader m_reader;
    std::map<double, std::string> m_requests;
    std::unique_ptr<vrx::VrxRequest> m_req;
    vrx::VrxResponse m_res;
    int m_publish_step = RTMP_STEP_NONE;
    double m_transaction_counter = 10000.0;
    bool m_logged_in = false;
    RtmpPublishIdentity m_identity;
    std::unique_ptr<RtmpMediaCodec> m_codec;
};

}  // namespace devgate
