// RtmpPublishSession: the protocol engine of one RTMP publishing device.
//
// The RTMP stack's server session (rtmp/rtmp_server_session.h) does the
// handshake, the chunk stream and the protocol control messages; this
// subclass runs the connect / createStream / publish (plain and FMLE)
// sequences, admits the device, passes its media to RtmpMediaCodec and
// answers its keep-alives and unpublish.  It does no I/O: everything it sends
// and every decision that needs the server (push record, one-time token,
// hand-over) goes through RtmpPublishHost, which the publishing connection
// implements.  That keeps the whole byte and command level testable with
// byte fixtures.
//
// Admission: a publish is taken as the device side of its stream only when
// its push record ("PAAS:RTMP_PUSH:" + stream name) exists and its one-time
// token verifies, used up by the check.  The token is either one this server
// issued (fresh, for the device the stream name names) or one the URL
// scheduler minted with the device's push URL, recorded beside the push
// record as "PAAS:RTMP_PUSH_TOKEN:" + stream name + ":" + token and consumed
// by deleting that key.  No record or no token closes the connection (-2); a
// token that does not verify leaves it unidentified (-1) until the server's
// time-out for unidentified connections.
//
// Thread: the connection's thread (the server thread until hand-over, then
// the stream's worker).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/play_mode.h"
#include "rtmp/rtmp_protocol_stack.h"
#include "rtmp/rtmp_server_session.h"
#include "rtmp_media_codec.h"

namespace devgate {

// Connection phases.
enum RtmpPublishStatus {
    RTMP_CONN_HANDHSARK_C0C1 = vrx::RTMP_SESSION_WAIT_C0C1,
    RTMP_CONN_HANDHSARK_C2 = vrx::RTMP_SESSION_WAIT_C2,
    RTMP_CONN_WAIT_CONNECT = vrx::RTMP_SESSION_WAIT_CONNECT,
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
    PlayMode mode = PlayMode::other;  // the mode it names
    std::string stream_name;  // the DevgateSource's name
    std::string stream_key;   // chooses the worker
    std::string device_id;
    int channel_id = 0;
    int stream_type = 0;
    std::string session_id;
};

// The mode an RTMP application names: "live", "vod", "download" (a
// device publishes a download there, never under the tokens' "down") or
// "talk"; anything else is `other`.
PlayMode rtmp_app_play_mode(const std::string &app);

// Splits a published stream name by play mode as the devices name their
// streams; false for a play mode that cannot be published.
bool rtmp_parse_publish_name(const std::string &play_mode, const std::string &name, RtmpPublishIdentity &out);

// Where the scheduler records the one-time token of a push URL.
constexpr const char *RTMP_PUSH_TOKEN_PREFIX = "PAAS:RTMP_PUSH_TOKEN:";
// Longest push token looked up.
constexpr size_t RTMP_PUSH_TOKEN_MAX = 128;
// Whether a token may name a push-token key: letters and digits only (no
// ':' that could shift where the stream name ends), not empty, bounded.
bool rtmp_push_token_form(const std::string &token);

class RtmpPublishHost : public RtmpMediaSink {
public:
    // Queues bytes for the device; 0 or -1.
    virtual int send_to_device(const char *data, int len) = 0;
    // Bytes received from the device so far (acknowledgements).
    virtual uint64_t received_bytes() = 0;
    // Whether "PAAS:RTMP_PUSH:" + stream name exists: 1, 0, or -1 when no
    // Redis connection could be had.
    virtual int push_record_exists(const std::string &stream_name) = 0;
    // Consumes a one-time device token of this server: 1 when it was issued
    // here, is still fresh and names this device; -1 when it was issued here
    // but is stale or for another device; 0 when this server never issued
    // it.  A token issued here is gone afterwards in every case.
    virtual int consume_device_token(const std::string &token, const std::string &device_id) = 0;
    // Consumes the scheduler's one-time push token of a stream (deletes
    // "PAAS:RTMP_PUSH_TOKEN:" + stream name + ":" + token in one step): 1
    // when this call removed it, 0 when there was none, -1 when no Redis
    // connection could be had.
    virtual int consume_push_token(const std::string &stream_name, const std::string &token) = 0;
    // The device is identified: the host takes over the facts and hands the
    // connection to the worker of the stream key.  0 or -1.
    virtual int on_identified(const RtmpPublishIdentity &identity) = 0;
    // Every message received while publishing (keeps the send time-out away
    // from a device that only sends).
    virtual void on_publishing_message() {}
    // The "data" text of the device's "onCustomData".
    virtual int on_custom_data(const std::string &text) = 0;
    // Writes the answers queued for the device now, before a refused
    // device is closed.
    virtual void flush_to_device() {}
};

// parse() (of the base) takes one receive pass; the caller keeps the
// unconsumed rest for the next pass, at most RTMP_PUBLISH_SAVED_BYTES.  -2
// is a refused publish.
class RtmpPublishSession : public vrx::RtmpServerSession {
public:
    RtmpPublishSession(RtmpPublishHost *host, int log_handle);
    ~RtmpPublishSession() override;

    // "ZMV.InsertKeyframe" to the device.
    int send_insert_key_frame_req();
    // The recording's duration (metadata) to the clients as 0x0207.
    int send_duration_notice();

    // ---- state ----
    int publish_step() const { return m_publish_step; }
    bool logged_in() const { return m_logged_in; }
    const vrx::VrxRequest &request() const { return *m_req; }
    const RtmpPublishIdentity &identity() const { return m_identity; }
    RtmpMediaCodec &codec() { return *m_codec; }
    const std::string &ext_protocol() const { return m_req->str_ext_protocal; }

protected:
    // ---- vrx::RtmpServerSession ----
    int send_to_peer(const char *data, int len, vrx::RtmpSendKind kind) override;
    uint64_t peer_received_bytes() override { return m_host->received_bytes(); }
    int on_message(vrx::VrxCommonMessage *msg) override;
    // The answers to our own calls ("ZMV.InsertKeyframe") decode by name.
    int decode_message(vrx::VrxCommonMessage *msg, vrx::VrxPacket **ppacket) override;

private:
    int handle_connect(vrx::VrxCommonMessage *msg);
    int handle_identify(vrx::VrxCommonMessage *msg);
    // The checks of a publish: 0 admitted (the identity in *out), -2
    // refused (the reason for the device in *why), -1 when they could not
    // run.
    int check_admission(RtmpPublishIdentity *out, std::string *why);
    int admit_device(const RtmpPublishIdentity &id);
    int process_publish_command(vrx::VrxCommonMessage *msg);
    int process_publish_message(vrx::VrxCommonMessage *msg);
    int process_aggregate(vrx::VrxCommonMessage *msg);
    int demux_media(uint8_t type, char *data, int size, int64_t timestamp);

    RtmpPublishHost *m_host;
    std::unique_ptr<vrx::VrxRequest> m_req;
    vrx::VrxResponse m_res;
    int m_publish_step = RTMP_STEP_NONE;
    double m_transaction_counter = 10000.0;
    bool m_logged_in = false;
    RtmpPublishIdentity m_identity;
    std::unique_ptr<RtmpMediaCodec> m_codec;
};

}  // namespace devgate
