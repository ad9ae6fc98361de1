/*
 * Drives the server side of an RTMP connection from the bytes handed to parse(): first the
 * handshake, then a loop that reads chunks into messages. Each complete message passes the
 * protocol control step and the AMF0 bounds check before on_message gets it. m_status orders the
 * phases and also selects the reading limits, which widen once it goes past
 * RTMP_SESSION_WAIT_CONNECT. Answers are built as packets and funnel through send_packet, which
 * encodes, chunks and sends them and then updates the session's own state. That state, mainly the
 * outgoing chunk size and the table of sent requests, changes only after a send has succeeded, so
 * it matches what was handed on for the peer.
 */
#include "rtmp/rtmp_server_session.h"

#include <algorithm>
#include <memory>

#include "base/tolm_log.h"
#include "rtmp/rtmp_protocol_handshake.h"

namespace vrx {

using namespace _vrx_internal;

namespace {

// Internal results of the handshake steps.
constexpr int kHandshakeDone = 2;
// Handled inside handshake() and not passed on to parse(). Beside these two values the steps
// return 0 for "wait for more bytes" and a negative number for failure.
constexpr int kTrySimple = 3;

// These two bounds only trigger a warning when strict_chunk_size is off; they refuse nothing by
// themselves.
constexpr int kMinChunkSize = 128;
constexpr int kMaxChunkSize = 65536;

// Reads four bytes in network order: 00 00 10 00 gives 4096. Going through uint8_t keeps a byte of
// 0x80 or more from being sign-extended, and widening before the shift keeps the top byte out of
// the sign bit of an int. The caller must make sure that four bytes are there.
uint32_t be32(const char *p)
{
    const uint8_t *u = (const uint8_t *)p;
    return ((uint32_t)u[0] << 24) | ((uint32_t)u[1] << 16) | ((uint32_t)u[2] << 8) | u[3];
}

}  // namespace

RtmpServerSession::RtmpServerSession(int log_handle, const RtmpServerSessionLimits &limits)
    : m_log_handle(log_handle), m_limits(limits), m_reader(log_handle)
{
    // The message size given here is only a starting value: parse() sets it again before each
    // chunk it reads.
    m_reader.set_limits(limits.max_chunk_streams, limits.max_message_size, limits.max_pending_bytes);
}

RtmpServerSession::~RtmpServerSession() = default;

// ---- receive pass ----

int RtmpServerSession::parse(char *bytes, int len, int *consumed)
{
    *consumed = 0;
    // A length of 0 is accepted and simply ends in "wait for more".
    if (bytes == nullptr || len < 0) return -1;
    TOLM_LOG_DEBUG(m_log_handle, "rtmp recv data len:%d, m_status:%d", len, m_status);
    int pos = 0;
    if (m_status == RTMP_SESSION_WAIT_C0C1 || m_status == RTMP_SESSION_WAIT_C2) {
        int ret = handshake(bytes, len, &pos);
        // pos can be above 0 even though the handshake is not finished: C0 and C1 were used up and
        // C2 is still to come. Reporting it to the caller keeps C0 and C1 from being offered again
        // in the C2 phase.
        if (ret != kHandshakeDone) {
            *consumed = pos;
            TOLM_LOG_DEBUG(m_log_handle, "rtmp handshake data left m_priv_read_buf_pos(%d),len(%d), m_cur_parsed_pos(%d)",
                           len - pos, len, pos);
            return ret < 0 ? ret : 0;
        }
        // Bytes that arrived behind C2 are not left for the next pass; the loop below starts
        // reading them at pos.
        TOLM_LOG_INFO(m_log_handle, "rtmp handhsake success.");
    }
    // Only -2 (the peer refused) stops the loop; any other outcome of a
    // message is logged and reading goes on.
    for (;;) {
        *consumed = pos;
        // A call-back on the way may have closed the connection.
        if (closed()) return -1;
        int used = 0;
        VrxCommonMessage *msg = nullptr;
        // The bound of the phase, which the last message may have moved on.
        m_reader.set_max_message_size(connect_answered()
                                          ? m_limits.max_message_size
                                          : std::min(m_limits.max_message_size,
                                                     m_limits.max_message_size_before_connect));
        // When data runs short, *consumed stays at the end of the last chunk that was read, so the
        // caller keeps the partial chunk and offers it again with more bytes behind it.
        int ret = m_reader.read_chunk(bytes + pos, len - pos, &used, &msg);
        if (ret == VRX_CHUNK_NEED_MORE_DATA) return 0;
        if (ret != 0) {
            // A peer that sends junk and reconnects can repeat this at will.
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "rtmp recv interlaced msg failed, %d",
                             ret);
            // A positive reader error becomes -1, because callers take only negative results as an
            // order to close.
            return ret < 0 ? ret : -1;
        }
        pos += used;
        *consumed = pos;
        // The chunk was read but did not complete a message; its bytes still count as consumed.
        if (msg == nullptr) continue;
        // The message is freed at the end of this round of the loop, whichever way it is left, so
        // on_message must not keep the pointer.
        std::unique_ptr<VrxCommonMessage> owner(msg);
        // Later steps rely on at least one payload byte, for example when the leading byte of an
        // AMF3 command is skipped.
        if (msg->size < 1 || msg->header.payload_length < 1) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                             "ignore empty message(type=%d, size=%d, time=%lld, sid=%d).", msg->header.message_type,
                             msg->header.payload_length, (long long)msg->header.timestamp, msg->header.stream_id);
            continue;
        }
        // Must run before the next read_chunk: a new peer chunk size applies to the very next
        // chunk, and reading that with the old size would lose the chunk boundaries. A control
        // message that is handled here without error still goes on to on_message.
        ret = take_protocol_control(msg);
        if (ret != 0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "hook the received msg failed. ret=%d",
                             ret);
            return ret < 0 ? ret : -1;
        }
        // Checked ahead of on_message so that a subclass does not start decoding a command or data
        // message that is too large for the phase.
        if (!within_amf0_bounds(msg)) return -1;
        ret = on_message(msg);
        if (ret < 0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS, "handle_recvd_message error, ret:%d",
                             ret);
            if (ret == -2) return -2;
        }
    }
}

// Messages that are neither commands nor data pass unchecked. The others are scanned in their raw
// payload, without building a packet. With the default limits a command of 600 values is refused
// before connect is answered (512) and accepted afterwards (65536).
bool RtmpServerSession::within_amf0_bounds(VrxCommonMessage *msg)
{
    VrxMessageHeader &h = msg->header;
    const bool amf3_command = h.is_amf3_command();
    if (!h.is_amf0_command() && !amf3_command && !h.is_amf0_data() && !h.is_amf3_data()) return true;
    const bool answered = connect_answered();
    const int64_t max_values = answered ? m_limits.max_amf0_values : m_limits.max_amf0_values_before_connect;
    const int max_depth = answered ? m_limits.max_amf0_depth : m_limits.max_amf0_depth_before_connect;
    // An AMF3 command carries its AMF0 values behind one leading byte.
    const int skip = amf3_command ? 1 : 0;
    VrxAmf0Shape shape;
    if (vrx_amf0_within(msg->payload + skip, msg->size - skip, max_values, max_depth, &shape)) return true;
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                     "rtmp %s message of %d bytes holds more than %lld AMF0 values or nests deeper than %d "
                     "(%s connect), close",
                     h.is_amf0_data() || h.is_amf3_data() ? "data" : "command", msg->size, (long long)max_values,
                     max_depth, answered ? "after" : "before");
    return false;
}

// ---- handshake ----

int RtmpServerSession::handshake(const char *bytes, int len, int *pos)
{
    // After a fallback the flag stays false, so the pass that brings C2 goes straight to the
    // simple handshake instead of trying the complex one again.
    if (!m_use_complex) return simple_handshake(bytes, len, pos);
    int ret = complex_handshake(bytes, len, pos);
    // kTrySimple comes back before anything was sent and before *pos or m_status moved, so the
    // simple handshake can start over on the same C0 and C1.
    if (ret == kTrySimple) {
        m_use_complex = false;
        ret = simple_handshake(bytes, len, pos);
    }
    return ret;
}

int RtmpServerSession::complex_handshake(const char *bytes, int len, int *pos)
{
    int in_hand = len - *pos;
    if (m_status == RTMP_SESSION_WAIT_C0C1) {
        // Nothing is consumed on a short read; the caller offers the same bytes again, with more
        // behind them, until C0 and C1 are complete.
        if (in_hand < VRX_HANDSHAKE_C0C1_SIZE) return 0;
        if (in_hand > VRX_HANDSHAKE_C0C1_SIZE) {
            // C0 and C1 come alone: the peer waits for S0 S1 before it
            // sends C2.
            TOLM_LOG_ERROR(m_log_handle, "wait c0c1,but recv length wrong:%d", in_hand);
            return -1;
        }
        const char *c0c1 = bytes + *pos;
        char block[VRX_HANDSHAKE_S0S1S2_SIZE];
        int ret = vrx_complex_handshake_answer(m_log_handle, c0c1, block);
        if (ret < 0) return ret;
        // Zero means that C1 does not fit the complex scheme, which is no error; only a negative
        // result ends the connection.
        if (ret == 0) return kTrySimple;
        // *pos and m_status move on only after the answer was sent, so a failed send does not
        // leave the session waiting for a C2.
        if (send_to_peer(block, VRX_HANDSHAKE_S0S1S2_SIZE, RTMP_SEND_COMPLEX_HANDSHAKE) != 0) return -1;
        TOLM_LOG_INFO(m_log_handle, "complex handshake send s0s1s2 success.");
        *pos += VRX_HANDSHAKE_C0C1_SIZE;
        m_status = RTMP_SESSION_WAIT_C2;
        // Always 0 here, because exactly C0 and C1 were accepted above. The C2 step below
        // therefore returns 0 and waits for the next pass.
        in_hand = len - *pos;
    }
    if (m_status == RTMP_SESSION_WAIT_C2) {
        // C2 has the size of C1. More bytes than that are fine in this phase, unlike with C0 and
        // C1, because a client may send its first chunks right behind C2.
        if (in_hand < VRX_HANDSHAKE_C1_SIZE) return 0;
        c2s2 c2;
        (void)c2.parse(bytes + *pos);
        TOLM_LOG_INFO(m_log_handle, "complex handshake read c2 success.");
        TOLM_LOG_INFO(m_log_handle, "complex handshake success");
        *pos += VRX_HANDSHAKE_C1_SIZE;
        m_status = RTMP_SESSION_WAIT_CONNECT;
        return kHandshakeDone;
    }
    return 0;
}

// Runs through the same two phases as complex_handshake and keeps the same rules for *pos and
// m_status, but checks the version byte itself and builds the answer straight from C0 and C1.
int RtmpServerSession::simple_handshake(const char *bytes, int len, int *pos)
{
    int in_hand = len - *pos;
    if (m_status == RTMP_SESSION_WAIT_C0C1) {
        if (in_hand < VRX_HANDSHAKE_C0C1_SIZE) return 0;
        if (in_hand > VRX_HANDSHAKE_C0C1_SIZE) {
            TOLM_LOG_ERROR(m_log_handle, "wait c0c1,but recv length wrong:%d", in_hand);
            return -1;
        }
        const char *c0c1 = bytes + *pos;
        if ((uint8_t)c0c1[0] != 0x03) {
            TOLM_LOG_ERROR(m_log_handle, "rtmp sample handshake version error:%u", (unsigned)(uint8_t)c0c1[0]);
            return -1;
        }
        TOLM_LOG_DEBUG(m_log_handle, "check c0 success, required plain text.");
        char block[VRX_HANDSHAKE_S0S1S2_SIZE];
        // C0 is a single byte, so C1 begins at c0c1 + 1.
        vrx_create_s0s1s2(block, c0c1, c0c1 + 1);
        if (send_to_peer(block, VRX_HANDSHAKE_S0S1S2_SIZE, RTMP_SEND_SIMPLE_HANDSHAKE) != 0) return -1;
        TOLM_LOG_INFO(m_log_handle, "sample handshake send s0s1s2 success.");
        *pos += VRX_HANDSHAKE_C0C1_SIZE;
        m_status = RTMP_SESSION_WAIT_C2;
        in_hand = len - *pos;
    }
    if (m_status == RTMP_SESSION_WAIT_C2) {
        if (in_hand < VRX_HANDSHAKE_C1_SIZE) return 0;
        TOLM_LOG_INFO(m_log_handle, "sample handshake success");
        *pos += VRX_HANDSHAKE_C1_SIZE;
        m_status = RTMP_SESSION_WAIT_CONNECT;
        return kHandshakeDone;
    }
    return 0;
}

// ---- protocol control ----

int RtmpServerSession::take_protocol_control(VrxCommonMessage *msg)
{
    // Runs for each complete, non-empty message whatever its type, so acknowledgements need no
    // timer. While one long message is still being assembled, none is sent from here.
    if (vrx_acknowledgement_due(peer_received_bytes(), m_acked_bytes, m_in_ack_window)) {
        int ret = response_acknowledgement_message();
        if (ret != 0) return ret;
    }
    VrxMessageHeader &h = msg->header;
    // Branches off before the general decoding below, because the lenient mode has to read the
    // size without the packet decoder.
    if (h.is_set_chunk_size()) return take_peer_chunk_size(msg);
    if (!h.is_user_control_message() && !h.is_window_ackledgement_size()) return 0;

    VrxPacket *packet = nullptr;
    int ret = decode_message(msg, &packet);
    std::unique_ptr<VrxPacket> owner(packet);
    // Success without a packet counts as a failure too; returning 0 would tell parse() that the
    // message had been handled.
    if (ret != 0 || packet == nullptr) {
        TOLM_LOG_ERROR(m_log_handle, "decode packet from message payload failed. ret=%d", ret != 0 ? ret : -1);
        return ret != 0 ? ret : -1;
    }
    int32_t ping_timestamp = 0;
    // True means that the peer sent a ping and ping_timestamp holds the value to send back.
    if (vrx_take_peer_control(m_log_handle, packet, m_in_ack_window, &ping_timestamp)) {
        if (!may_answer_peer()) return -1;
        return response_ping_message(ping_timestamp);
    }
    return 0;
}

// Gets the size by one of two routes and hands it to the reader, which uses it from the next chunk
// on. A size of 100 closes the connection in strict mode but is taken with a warning otherwise.
int RtmpServerSession::take_peer_chunk_size(VrxCommonMessage *msg)
{
    int32_t size = 0;
    if (m_limits.strict_chunk_size) {
        // Decoded as a packet, which refuses a size outside [128, 65536]: 0
        // stalls reading, a huge one cannot be the size of a part.
        VrxPacket *packet = nullptr;
        int ret = decode_message(msg, &packet);
        std::unique_ptr<VrxPacket> owner(packet);
        // decode_message can be overridden, so the type is checked rather than assumed. The cast
        // of a null packet gives null and ends in the same error.
        auto *cs = dynamic_cast<VrxSetChunkSizePacket *>(packet);
        if (ret != 0 || cs == nullptr) {
            TOLM_LOG_ERROR(m_log_handle, "decode packet from message payload failed. ret=%d", ret != 0 ? ret : -1);
            return ret != 0 ? ret : -1;
        }
        size = cs->chunk_size;
    } else {
        // Read here rather than through the packet: a size outside the usual
        // range is still taken (with a warning), as peers do send them.
        if (msg->size < 4) {
            TOLM_LOG_ERROR(m_log_handle, "decode packet from message payload failed. ret=%d", -1);
            return -1;
        }
        size = (int32_t)be32(msg->payload);
        // The value is signed at this point, so a field with its top bit set is refused as well:
        // FF FF FF FF reads as -1.
        if (size < 1) {
            TOLM_LOG_ERROR(m_log_handle, "refuse input chunk size %d, close", size);
            return -1;
        }
        if (size < kMinChunkSize || size > kMaxChunkSize) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                             "accept chunk=%d, should in [%d, %d], please see set_chunk_size.", size, kMinChunkSize,
                             kMaxChunkSize);
        }
    }
    if (m_reader.set_in_chunk_size(size) != 0) return -1;
    TOLM_LOG_INFO(m_log_handle, "input chunk size to %d", size);
    return 0;
}

// The output is cleared first, so callers can put it under a unique_ptr even when decoding fails.
// On success the packet belongs to the caller. m_requests is passed along because a "_result"
// carries only a transaction id, not the name of the command it answers.
int RtmpServerSession::decode_message(VrxCommonMessage *msg, VrxPacket **ppacket)
{
    *ppacket = nullptr;
    if (msg == nullptr || msg->payload == nullptr || msg->size < 1) return -1;
    return vrx_decode_message(m_log_handle, msg, m_requests, ppacket);
}

int RtmpServerSession::response_acknowledgement_message()
{
    VrxAcknowledgementPacket pkt;
    // Read once, so that the number sent and the number remembered in m_acked_bytes are the same.
    const uint64_t received = peer_received_bytes();
    // The field on the wire has 32 bits and wraps: after 4294967396 bytes it carries 100.
    // m_acked_bytes keeps the full 64-bit count.
    pkt.sequence_number = (uint32_t)received;
    int ret = send_packet(&pkt, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send acknowledgement failed. ret=%d", ret);
        return ret;
    }
    // Left unchanged when the send fails, so bytes the peer was not told about are not counted as
    // acknowledged.
    m_acked_bytes = received;
    TOLM_LOG_DEBUG(m_log_handle, "send acknowledgement success.");
    return 0;
}

int RtmpServerSession::response_ping_message(int32_t timestamp)
{
    VrxUserControlPacket pkt;
    pkt.event_type = SrcPCUCPingResponse;
    pkt.event_data = timestamp;
    int ret = send_packet(&pkt, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send ping response failed. ret=%d", ret);
        return ret;
    }
    TOLM_LOG_DEBUG(m_log_handle, "send ping response success.");
    return 0;
}

// Announces our window to the peer. m_in_ack_window, which decides when we acknowledge, is a
// separate value and is not touched.
int RtmpServerSession::set_window_ack_size(int size)
{
    VrxSetWindowAckSizePacket pkt;
    pkt.ackowledgement_window_size = size;
    int ret = send_packet(&pkt, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send ack size message failed. ret=%d", ret);
        return ret;
    }
    TOLM_LOG_DEBUG(m_log_handle, "send ack size message success. ack_size=%d", size);
    return 0;
}

int RtmpServerSession::set_peer_bandwidth(int bandwidth, int type)
{
    VrxSetPeerBandwidthPacket pkt;
    pkt.bandwidth = bandwidth;
    pkt.type = (int8_t)type;
    int ret = send_packet(&pkt, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send bandwidth message failed. ret=%d", ret);
        return ret;
    }
    TOLM_LOG_DEBUG(m_log_handle, "send bandwidth message success. bandwidth=%d, type=%d", bandwidth, type);
    return 0;
}

// This message itself is still cut with the old chunk size. send_packet switches m_out_chunk_size
// through on_send_packet once it is out, so the new size applies from the following message.
int RtmpServerSession::set_chunk_size(int size)
{
    VrxSetChunkSizePacket pkt;
    pkt.chunk_size = size;
    int ret = send_packet(&pkt, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send set chunk size message failed. ret=%d", ret);
        return ret;
    }
    TOLM_LOG_DEBUG(m_log_handle, "send set chunk size message success. chunk_size=%d", size);
    return 0;
}

// Stops at the first failure and then leaves m_status alone, so the stricter limits from before
// connect stay in force. Messages already sent are not taken back.
int RtmpServerSession::answer_connect(double transaction_id, double object_encoding,
                                      const VrxServerSignature &signature, const std::string &server_ip, int window,
                                      int chunk_size)
{
    int ret = 0;
    if ((ret = set_window_ack_size(window)) != 0) return ret;
    if ((ret = set_peer_bandwidth(window, VrxPeerBandwidthDynamic)) != 0) return ret;
    // Goes out before the connect result, which is therefore already cut with the new chunk size.
    if ((ret = set_chunk_size(chunk_size)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "set chunk_size=%d failed. ret=%d", chunk_size, ret);
        return ret;
    }
    VrxConnectAppResPacket res;
    res.transaction_id = transaction_id;
    vrx_fill_connect_app_answer(res, object_encoding, signature, server_ip);
    if ((ret = send_packet(&res, 0)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send connect app response message failed. ret=%d", ret);
        // Positive, unlike the usual negative error codes: a caller that tests only for values
        // below 0 would miss it.
        return 1;
    }
    TOLM_LOG_INFO(m_log_handle, "send connect app response message success.");
    VrxOnBWDonePacket bw;
    if ((ret = send_packet(&bw, 0)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send onBWDone message failed. ret=%d", ret);
        return ret;
    }
    TOLM_LOG_DEBUG(m_log_handle, "send onBWDone message success.");
    // From here connect_answered() is true, and parse() uses the larger bounds for the next
    // message, by default 4 MiB instead of 64 KiB.
    m_status = RTMP_SESSION_WAIT_CONNECT + 1;
    return 0;
}

// ---- commands ----

namespace {

// A null object, a missing key and a value of another type all give an empty string; callers
// cannot tell these cases apart.
std::string string_property(VrxAmf0Object *obj, const char *key)
{
    VrxAmf0Any *v = obj != nullptr ? obj->get_property(key) : nullptr;
    return v != nullptr && v->is_string() ? v->to_str() : std::string();
}

// Sent as "clientid" in the onStatus answers below. It is the same for every session and so does
// not identify a client.
const char kClientId[] = "ASAICiss";

}  // namespace

int RtmpServerSession::read_connect_request(VrxConnectAppPacket *connect, VrxRequest *req)
{
    VrxAmf0Object *cmd = connect != nullptr ? connect->command_object : nullptr;
    VrxAmf0Any *tc = cmd != nullptr ? cmd->get_property("tcUrl") : nullptr;
    // One test covers a missing packet, a missing command object, a missing tcUrl and a tcUrl that
    // is not a string. Past this point cmd is known to be non-null.
    if (tc == nullptr || !tc->is_string()) {
        TOLM_LOG_ERROR(m_log_handle, "invalid request, must specifies the tcUrl. ret=%d", -1);
        return -1;
    }
    req->tcUrl = tc->to_str();
    req->pageUrl = string_property(cmd, "pageUrl");
    req->swfUrl = string_property(cmd, "swfUrl");
    VrxAmf0Any *enc = cmd->get_property("objectEncoding");
    // Without a numeric objectEncoding the request keeps the value it had before.
    if (enc != nullptr && enc->is_number()) req->objectEncoding = enc->to_number();
    if (connect->args != nullptr) {
        // The request owns its args, so those of an earlier connect are freed before the copy
        // replaces them. Copying keeps the request independent of the packet's lifetime.
        delete req->args;
        req->args = connect->args->copy()->to_object();
        std::string ext = string_property(connect->args, "extprotocol");
        if (!ext.empty()) {
            req->str_ext_protocal = ext;
            TOLM_LOG_INFO(m_log_handle, "rtmp connect info: extprotocal=%s", ext.c_str());
        }
    }
    // Splits the URL into the separate fields of the request; strip() has to come after it to work
    // on the filled fields.
    vrx_discovery_tc_url(req->tcUrl, req->schema, req->host, req->vhost, req->app, req->port, req->param);
    req->strip();
    return 0;
}

// The new stream id travels in the body of the answer.
int RtmpServerSession::answer_create_stream(double transaction_id, int stream_id)
{
    VrxCreateStreamResPacket res(transaction_id, stream_id);
    int ret = send_packet(&res, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send createStream response failed. ret=%d", ret);
        return ret;
    }
    TOLM_LOG_DEBUG(m_log_handle, "send createStream response success.");
    return 0;
}

int RtmpServerSession::send_publish_start(int stream_id)
{
    VrxOnStatusCallPacket res;
    res.data->set("level", VrxAmf0Any::str("status"));
    res.data->set("code", VrxAmf0Any::str("NetStream.Publish.Start"));
    res.data->set("description", VrxAmf0Any::str("Started publishing stream."));
    res.data->set("clientid", VrxAmf0Any::str(kClientId));
    int ret = send_packet(&res, stream_id);
    if (ret != 0) TOLM_LOG_ERROR(m_log_handle, "send onStatus(NetStream.Publish.Start) message failed. ret=%d", ret);
    return ret;
}

int RtmpServerSession::send_fc_publish_start(int stream_id)
{
    VrxOnStatusCallPacket res;
    // Replaces the packet's preset command name; the onStatus senders leave that name as it is.
    res.command_name = "onFCPublish";
    res.data->set("code", VrxAmf0Any::str("NetStream.Publish.Start"));
    res.data->set("description", VrxAmf0Any::str("Started publishing stream."));
    int ret = send_packet(&res, stream_id);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send onFCPublish(NetStream.Publish.Start) response message failed. ret=%d", ret);
    }
    return ret;
}

// Sends three messages in a fixed order. When a later one fails, the peer has already been sent
// the earlier ones, so a repeated call would send those again.
int RtmpServerSession::send_fmle_unpublish(int stream_id, double transaction_id)
{
    VrxOnStatusCallPacket fc;
    fc.command_name = "onFCUnpublish";
    fc.data->set("code", VrxAmf0Any::str("NetStream.Unpublish.Success"));
    fc.data->set("description", VrxAmf0Any::str("Stop publishing stream."));
    int ret = send_packet(&fc, stream_id);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send onFCUnpublish(NetStream.unpublish.Success) message failed. ret=%d", ret);
        return ret;
    }
    // Carries the transaction id of the encoder's command, by which the encoder matches the result
    // to its request.
    VrxFMLEStartResPacket res(transaction_id);
    if ((ret = send_packet(&res, stream_id)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send FCUnpublish response message failed. ret=%d", ret);
        return ret;
    }
    VrxOnStatusCallPacket st;
    st.data->set("level", VrxAmf0Any::str("status"));
    st.data->set("code", VrxAmf0Any::str("NetStream.Unpublish.Success"));
    st.data->set("description", VrxAmf0Any::str("Stream is now unpublished"));
    st.data->set("clientid", VrxAmf0Any::str(kClientId));
    if ((ret = send_packet(&st, stream_id)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send onStatus(NetStream.Unpublish.Success) message failed. ret=%d", ret);
        return ret;
    }
    TOLM_LOG_DEBUG(m_log_handle, "FMLE unpublish success.");
    return 0;
}

// Only tells the peer; closing the connection or ending the stream is left to the caller. The
// description is passed as a C string and so ends at its first NUL character.
int RtmpServerSession::send_publish_refused(int stream_id, const std::string &description)
{
    VrxOnStatusCallPacket st;
    st.data->set("level", VrxAmf0Any::str("error"));
    st.data->set("code", VrxAmf0Any::str("NetStream.Publish.BadName"));
    st.data->set("description", VrxAmf0Any::str(description.c_str()));
    st.data->set("clientid", VrxAmf0Any::str(kClientId));
    const int ret = send_packet(&st, stream_id);
    if (ret != 0) TOLM_LOG_ERROR(m_log_handle, "send onStatus(NetStream.Publish.BadName) message failed. ret=%d", ret);
    return ret;
}

int RtmpServerSession::answer_call(double transaction_id, const std::string &command_name)
{
    VrxCallResPacket res(transaction_id);
    res.command_object = VrxAmf0Any::null();
    // A player asks a stream's length before it plays and takes a number
    // for an answer (anything else is logged as an unexpected reply); a
    // live stream has none, 0.
    res.response = command_name == "getStreamLength" ? VrxAmf0Any::number(0) : VrxAmf0Any::null();
    int ret = send_packet(&res, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send call response failed. ret=%d", ret);
        return ret;
    }
    TOLM_LOG_DEBUG(m_log_handle, "send call response success.");
    return 0;
}

// ---- sending ----

int RtmpServerSession::send_packet(VrxPacket *packet, int stream_id)
{
    VrxMessageHeader header;
    std::unique_ptr<char[]> body;
    int size = 0;
    int ret = vrx_encode_packet_message(m_log_handle, packet, stream_id, header, body, size);
    // A packet that encodes to nothing returns 0 without sending, and on_send_packet is not called
    // for it.
    if (ret != 0 || size == 0) return ret;
    // 128 is the chunk size RTMP starts with. The fallback also keeps the divisor in
    // send_message_chunks above 0.
    const int chunk = m_out_chunk_size > 0 ? m_out_chunk_size : 128;
    if ((ret = send_message_chunks(header, body.get(), size, chunk)) != 0) return ret;
    // Comes after the send on purpose: a chunk size that was not sent must not be used for
    // cutting, and a request that was not sent can expect no "_result".
    on_send_packet(&header, packet);
    return 0;
}

int RtmpServerSession::send_message_chunks(VrxMessageHeader &header, const char *payload, int size, int chunk_size)
{
    std::string out;
    // Reserves for the worst case so that the string need not grow: 300 bytes in chunks of 128
    // make 300 / 128 + 1 = 3 chunks, each with a header of the largest size. An exact multiple
    // such as 256 reserves one header too many, which does no harm. chunk_size must be above 0.
    out.reserve((size_t)size + (size_t)(size / chunk_size + 1) * VRX_MAX_CHUNK_HEADER_SIZE);
    if (vrx_chunk_message(&header, payload, size, chunk_size, out) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "generate chunk header failed, cid:%d", header.perfer_cid);
        return -1;
    }
    // The whole message goes out in one call, so chunks of another message cannot get between its
    // own.
    return send_to_peer(out.data(), (int)out.size(), RTMP_SEND_CHUNKS) != 0 ? -1 : 0;
}

void RtmpServerSession::on_send_packet(VrxMessageHeader *header, VrxPacket *packet)
{
    if (header->is_set_chunk_size()) {
        if (auto *p = dynamic_cast<VrxSetChunkSizePacket *>(packet)) {
            // A size below 1 leaves the current one in place, so m_out_chunk_size stays positive.
            m_out_chunk_size = p->chunk_size > 0 ? p->chunk_size : m_out_chunk_size;
            TOLM_LOG_INFO(m_log_handle, "out chunk size to %d", m_out_chunk_size);
        }
        return;
    }
    // Keeps what decode_message later needs to recognise the answer to a request of ours.
    vrx_record_sent_request(header, packet, m_requests);
}

}  // namespace vrx
