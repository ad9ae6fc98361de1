// RtmpPlayerConnection, byte level: the reading loop with its leftover bytes,
// the complex and simple handshakes, the chunk stream, the protocol control
// messages the connection answers by itself and the sending of packets.
#include <memory>
#include <new>

#include "base/tolm_log.h"
#include "rtmp/rtmp_protocol_connection.h"
#include "rtmp/rtmp_protocol_handshake.h"
#include "rtmp_player_connection.h"
#include "securec.h"
#include "tolm/ostnet_message.h"

using namespace vrx;
using namespace vrx::_vrx_internal;

namespace {

uint32_t get_be32(const char *p)
{
    const uint8_t *u = (const uint8_t *)p;
    return ((uint32_t)u[0] << 24) | ((uint32_t)u[1] << 16) | ((uint32_t)u[2] << 8) | u[3];
}

}  // namespace

// ---- reading ----

int RtmpPlayerConnection::keep_unparsed_bytes()
{
    int remaining = m_parse_len - m_cur_parsed_pos;
    if (remaining <= 0) {
        clear_left_data();
        return 0;
    }
    return save_left_data_to_buffer(m_parse_data + m_cur_parsed_pos, remaining);
}

int RtmpPlayerConnection::parse_message(char *data, int len)
{
    TOLM_LOG_DEBUG(m_log_handle, "rtmp recv data len:%d, m_status:%d", len, m_status);
    if (move_left_data_to_new_buffer(&data, &len) != 0) return -1;
    m_parse_data = data;
    m_parse_len = len;
    m_cur_parsed_pos = 0;

    if (m_status == RTMP_CONN_HANDHSARK_C0C1 || m_status == RTMP_CONN_HANDHSARK_C2) {
        int ret = 0;
        if (m_try_complex_handshake) {
            ret = handle_complex_handshake();
        } else if (m_status == RTMP_CONN_HANDHSARK_C2) {
            ret = handle_sample_handshake();
        }
        if (ret == RTMP_TRY_SIMPLE_HANDSHAKE) {
            m_try_complex_handshake = false;
            ret = handle_sample_handshake();
        }
        if (ret != RTMP_HANDSHAKE_DONE) {
            TOLM_LOG_DEBUG(m_log_handle, "rtmp handshake data left left_data_size(%d),len(%d), m_cur_parsed_pos(%d)",
                           get_left_data_size(), m_parse_len, m_cur_parsed_pos);
            if (ret >= 0 && keep_unparsed_bytes() != 0) return -1;
            return ret;
        }
        TOLM_LOG_INFO(m_log_handle, "rtmp handhsake success.");
    }

    // Only -2 (the stream name or token refused) stops the loop; any other
    // outcome of a message is logged and reading goes on.
    for (;;) {
        // A call-back on the way (a device side that went away, a refused
        // start) may have closed the connection.
        if (m_fd < 0) return -1;
        VrxCommonMessage *msg = nullptr;
        int ret = recv_interlaced_message(&msg);
        if (ret == RTMP_NEED_MORE_DATA) {
            if (keep_unparsed_bytes() != 0) return -1;
            return 0;
        }
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_handle, "rtmp recv interlaced msg failed, %d", ret);
            return ret;
        }
        if (msg == nullptr) continue;
        std::unique_ptr<VrxCommonMessage> owner(msg);
        if (msg->size < 1 || msg->header.payload_length < 1) {
            TOLM_LOG_ERROR(m_log_handle, "ignore empty message(type=%d, size=%d, time=%lld, sid=%d).",
                           msg->header.message_type, msg->header.payload_length, (long long)msg->header.timestamp,
                           msg->header.stream_id);
            continue;
        }
        ret = on_recv_message(msg);
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_handle, "hook the received msg failed. ret=%d", ret);
            return ret;
        }
        ret = handle_recvd_message(msg);
        if (ret < 0) {
            TOLM_LOG_WARN(m_log_handle, "handle_recvd_message error, ret:%d", ret);
            if (ret == -2) return -2;
        }
    }
}

// ---- handshake ----

int RtmpPlayerConnection::handle_complex_handshake()
{
    if (m_status == RTMP_CONN_HANDHSARK_C0C1) {
        int in_hand = m_parse_len - m_cur_parsed_pos;
        if (in_hand <= VRX_HANDSHAKE_C1_SIZE) return 0;
        if (in_hand > VRX_HANDSHAKE_C0C1_SIZE) {
            TOLM_LOG_ERROR(m_log_handle, "wait c0c1,but recv length wrong:%d", in_hand);
            return -1;
        }
        const char *c0c1 = m_parse_data + m_cur_parsed_pos;
        char block[VRX_HANDSHAKE_S0S1S2_SIZE];
        int schema = 0;
        int ret = vrx_complex_handshake_answer(m_log_handle, c0c1, block, &schema);
        if (ret < 0) return ret;
        if (ret == 0) return RTMP_TRY_SIMPLE_HANDSHAKE;
        if (add_send_data(block, VRX_HANDSHAKE_S0S1S2_SIZE, RTMP_TAG_COMPLEX_HANDSHAKE) != 0) return -1;
        m_cur_parsed_pos += VRX_HANDSHAKE_C0C1_SIZE;
        m_status = RTMP_CONN_HANDHSARK_C2;
        TOLM_LOG_INFO(m_log_handle, "complex handshake answered, schema:%d", schema);
        return 0;
    }
    if (m_status == RTMP_CONN_HANDHSARK_C2) {
        if (m_parse_len < VRX_HANDSHAKE_C1_SIZE) return 0;
        c2s2 c2;
        c2.parse(m_parse_data);
        m_cur_parsed_pos += VRX_HANDSHAKE_C1_SIZE;
        m_status = RTMP_CONN_CONNECT_APP;
        return RTMP_HANDSHAKE_DONE;
    }
    return 0;
}

int RtmpPlayerConnection::handle_sample_handshake()
{
    if (m_status == RTMP_CONN_HANDHSARK_C0C1) {
        int in_hand = m_parse_len - m_cur_parsed_pos;
        if (in_hand < VRX_HANDSHAKE_C0C1_SIZE) return 0;
        if (in_hand > VRX_HANDSHAKE_C0C1_SIZE) {
            TOLM_LOG_ERROR(m_log_handle, "wait c0c1,but recv length wrong:%d", in_hand);
            return -1;
        }
        const char *c0c1 = m_parse_data + m_cur_parsed_pos;
        if ((uint8_t)c0c1[0] != 0x03) {
            TOLM_LOG_ERROR(m_log_handle, "rtmp sample handshake version error:%u", (unsigned)(uint8_t)c0c1[0]);
            return -1;
        }
        char block[VRX_HANDSHAKE_S0S1S2_SIZE];
        vrx_create_s0s1s2(block, c0c1, c0c1 + 1);
        if (add_send_data(block, VRX_HANDSHAKE_S0S1S2_SIZE, RTMP_TAG_SIMPLE_HANDSHAKE) != 0) return -1;
        m_cur_parsed_pos += VRX_HANDSHAKE_C0C1_SIZE;
        m_status = RTMP_CONN_HANDHSARK_C2;
        TOLM_LOG_INFO(m_log_handle, "simple handshake answered, c1 time:%u", get_be32(c0c1 + 1));
        return 0;
    }
    if (m_status == RTMP_CONN_HANDHSARK_C2) {
        if (m_parse_len < VRX_HANDSHAKE_C1_SIZE) return 0;
        m_cur_parsed_pos += VRX_HANDSHAKE_C1_SIZE;
        m_status = RTMP_CONN_CONNECT_APP;
        return RTMP_HANDSHAKE_DONE;
    }
    return 0;
}

// ---- chunks ----

int RtmpPlayerConnection::recv_interlaced_message(VrxCommonMessage **pmsg)
{
    *pmsg = nullptr;
    int consumed = 0;
    int ret = m_chunk_reader.read_chunk(m_parse_data + m_cur_parsed_pos, m_parse_len - m_cur_parsed_pos, &consumed,
                                        pmsg);
    if (ret == VRX_CHUNK_NEED_MORE_DATA) return RTMP_NEED_MORE_DATA;
    if (ret != 0) return ret < 0 ? ret : -1;
    m_cur_parsed_pos += consumed;
    return 0;
}

// ---- protocol control ----

int RtmpPlayerConnection::response_acknowledgement_message()
{
    VrxAcknowledgementPacket pkt;
    pkt.sequence_number = (uint32_t)m_recv_bytes;
    int ret = send_packet(&pkt, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send acknowledgement failed. ret=%d", ret);
        return ret;
    }
    m_acked_bytes = m_recv_bytes;
    return 0;
}

int RtmpPlayerConnection::response_ping_message(int32_t timestamp)
{
    VrxUserControlPacket pkt;
    pkt.event_type = SrcPCUCPingResponse;
    pkt.event_data = timestamp;
    int ret = send_packet(&pkt, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send ping response failed. ret=%d", ret);
        return ret;
    }
    return 0;
}

int RtmpPlayerConnection::on_recv_message(VrxCommonMessage *msg)
{
    if (vrx_acknowledgement_due(m_recv_bytes, m_acked_bytes, m_in_ack_window)) {
        int ret = response_acknowledgement_message();
        if (ret != 0) return ret;
    }
    VrxMessageHeader &h = msg->header;
    if (h.is_set_chunk_size()) {
        // Read here rather than through the packet: a size outside the usual
        // range is still taken (with a warning), as peers do send them.
        if (msg->size < 4) {
            TOLM_LOG_ERROR(m_log_handle, "decode packet from message payload failed. ret=%d", -1);
            return -1;
        }
        int32_t size = (int32_t)get_be32(msg->payload);
        if (size < 1) {
            // Cannot serve for reading: the peer's chunks could not be found.
            TOLM_LOG_ERROR(m_log_handle, "refuse input chunk size %d, close", size);
            return -1;
        }
        if (size < 128 || size > 65536) {
            TOLM_LOG_WARN(m_log_handle, "accept chunk=%d, should in [%d, %d], please see set_chunk_size.", size, 128,
                          65536);
        }
        if (m_chunk_reader.set_in_chunk_size(size) != 0) return -1;
        TOLM_LOG_INFO(m_log_handle, "input chunk size to %d", size);
        return 0;
    }
    if (!h.is_user_control_message() && !h.is_window_ackledgement_size()) return 0;

    VrxPacket *packet = nullptr;
    int ret = decode_message(msg, &packet);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "decode packet from message payload failed. ret=%d", ret);
        return ret;
    }
    std::unique_ptr<VrxPacket> owner(packet);
    int32_t ping_timestamp = 0;
    if (vrx_take_peer_control(m_log_handle, packet, m_in_ack_window, &ping_timestamp)) {
        if (!peer_reads_its_answers()) return -1;
        return response_ping_message(ping_timestamp);
    }
    return 0;
}

// ---- decoding ----

int RtmpPlayerConnection::decode_message(VrxCommonMessage *msg, VrxPacket **ppacket)
{
    *ppacket = nullptr;
    if (msg == nullptr || msg->payload == nullptr || msg->size < 1) return -1;
    return vrx_decode_message(m_log_handle, msg, m_requests, ppacket);
}

// ---- sending ----

int RtmpPlayerConnection::send_packet(VrxPacket *packet, int stream_id)
{
    VrxMessageHeader header;
    std::unique_ptr<char[]> body;
    int size = 0;
    int ret = vrx_encode_packet_message(m_log_handle, packet, stream_id, header, body, size);
    if (ret != 0 || size == 0) return ret;
    const char *payload = body.get();

    int chunk = out_chunk_size > 0 ? out_chunk_size : 128;
    int sent = 0;
    bool first = true;
    while (sent < size) {
        char head[VRX_MAX_CHUNK_HEADER_SIZE];
        int n = vrx_generate_chunk_header(head, (int)sizeof(head), &header, first);
        if (n < 0) {
            TOLM_LOG_ERROR(m_log_handle, "generate chunk header failed, cid:%d", header.perfer_cid);
            return -1;
        }
        int part = size - sent < chunk ? size - sent : chunk;
        if (add_send_data(head, n, RTMP_TAG_CHUNK_HEADER) != 0) return -1;
        if (sent + part < size) {
            if (add_send_data(payload + sent, part, RTMP_TAG_CHUNK_PAYLOAD) != 0) return -1;
        } else if (queue_last_answer_part(payload + sent, part) != 0) {
            return -1;
        }
        sent += part;
        first = false;
    }
    return on_send_packet(&header, packet);
}

int RtmpPlayerConnection::queue_last_answer_part(const char *data, int len)
{
    char *bytes = new (std::nothrow) char[len > 0 ? len : 1];
    if (bytes == nullptr) return -1;
    if (len > 0) memcpy_s(bytes, (size_t)len, data, (size_t)len);
    auto *msg = new (std::nothrow) OstnetSharedPtrMessage();
    if (msg == nullptr || msg->create(bytes, len) != 0) {
        delete[] bytes;
        delete msg;
        return -1;
    }
    msg->set_data_type(RTMP_TAG_CHUNK_PAYLOAD);
    // Our own handle tells when the queue has written (and let go of) it.
    std::unique_ptr<OstnetSharedPtrMessage> mark(msg->copy());
    if (add_send_data(msg) != 0) return -1;  // the queue took the message in any case
    get_unread_answers();
    if (mark != nullptr && m_unread_answers.size() < 4 * RTMP_MAX_UNREAD_ANSWERS) {
        m_unread_answers.push_back(std::move(mark));
    }
    return 0;
}

size_t RtmpPlayerConnection::get_unread_answers()
{
    // Answers leave the queue in order: the written ones are at the front.
    while (!m_unread_answers.empty() && m_unread_answers.front()->ref_count() <= 1) m_unread_answers.pop_front();
    return m_unread_answers.size();
}

bool RtmpPlayerConnection::peer_reads_its_answers()
{
    size_t unread = get_unread_answers();
    if (unread < RTMP_MAX_UNREAD_ANSWERS) return true;
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, 10000,
                     "rtmp peer asks again with %zu answers unread, close, fd:%d", unread, m_fd);
    return false;
}

int RtmpPlayerConnection::on_send_packet(VrxMessageHeader *header, VrxPacket *packet)
{
    if (header->is_set_chunk_size()) {
        VrxSetChunkSizePacket *p = dynamic_cast<VrxSetChunkSizePacket *>(packet);
        if (p != nullptr) {
            out_chunk_size = p->chunk_size;
            TOLM_LOG_INFO(m_log_handle, "out chunk size to %d", out_chunk_size);
        }
        return 0;
    }
    vrx_record_sent_request(header, packet, m_requests);
    return 0;
}
