// RtmpPlayerConnection, byte level: the reading loop with its leftover bytes,
// the complex and simple handshakes, the chunk stream, the protocol control
// messages the connection answers by itself and the sending of packets.
#include <ctime>
#include <memory>
#include <new>

#include "base/tolm_log.h"
#include "rtmp_player_connection.h"
#include "rtmp_protocol_handshake.h"
#include "securec.h"

using namespace vrx;
using namespace vrx::_vrx_internal;

namespace {

void put_be32(char *out, uint32_t v)
{
    out[0] = (char)(v >> 24);
    out[1] = (char)(v >> 16);
    out[2] = (char)(v >> 8);
    out[3] = (char)v;
}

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

void RtmpPlayerConnection::create_s0s1s2(char *out, const char *c0c1, const char *c1)
{
    vrx_random_generate(out, VRX_HANDSHAKE_S0S1S2_SIZE);
    out[0] = 0x03;
    put_be32(out + 1, (uint32_t)time(nullptr));
    if (c0c1 != nullptr) memcpy_s(out + 5, 4, c0c1 + 1, 4);
    if (c1 != nullptr) {
        memcpy_s(out + VRX_HANDSHAKE_C0C1_SIZE, VRX_HANDSHAKE_C1_SIZE, c1, VRX_HANDSHAKE_C1_SIZE);
    }
}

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
        const char *c1_bytes = c0c1 + 1;
        c1s1 c1;
        bool valid = false;
        int ret = c1.parse(c1_bytes, vrx_schema0);
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_handle, "c1s1 parse vrx_schema0 error:%d", ret);
            return ret < 0 ? ret : -1;
        }
        ret = c1.c1_validate_digest(valid);
        if (ret != 0 || !valid) {
            ret = c1.parse(c1_bytes, vrx_schema1);
            if (ret != 0) {
                TOLM_LOG_ERROR(m_log_handle, "c1s1 parse vrx_schema1 error:%d", ret);
                return ret < 0 ? ret : -1;
            }
            ret = c1.c1_validate_digest(valid);
            if (ret != 0 || !valid) {
                TOLM_LOG_ERROR(m_log_handle, "all schema valid failed, try simple handshake. ret=%d", ret);
                return RTMP_TRY_SIMPLE_HANDSHAKE;
            }
        }
        c1s1 s1;
        ret = s1.s1_create(&c1);
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_handle, "create s1 from c1 failed. ret=%d", ret);
            return ret < 0 ? ret : -1;
        }
        ret = s1.s1_validate_digest(valid);
        if (ret != 0 || !valid) {
            TOLM_LOG_ERROR(m_log_handle, "verify s1 failed, try simple handshake. ret=%d", ret);
            return RTMP_TRY_SIMPLE_HANDSHAKE;
        }
        c2s2 s2;
        ret = s2.s2_create(&c1);
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_handle, "create s2 from c1 failed. ret=%d", ret);
            return ret < 0 ? ret : -1;
        }
        ret = s2.s2_validate(&c1, valid);
        if (ret != 0 || !valid) {
            TOLM_LOG_ERROR(m_log_handle, "verify s2 failed, try simple handshake. ret=%d", ret);
            return RTMP_TRY_SIMPLE_HANDSHAKE;
        }
        char block[VRX_HANDSHAKE_S0S1S2_SIZE];
        create_s0s1s2(block, c0c1, c1_bytes);
        if (s1.dump(block + 1) != 0 || s2.dump(block + VRX_HANDSHAKE_C0C1_SIZE) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "dump s1 s2 failed");
            return -1;
        }
        if (add_send_data(block, VRX_HANDSHAKE_S0S1S2_SIZE, RTMP_TAG_COMPLEX_HANDSHAKE) != 0) return -1;
        m_cur_parsed_pos += VRX_HANDSHAKE_C0C1_SIZE;
        m_status = RTMP_CONN_HANDHSARK_C2;
        TOLM_LOG_INFO(m_log_handle, "complex handshake answered, schema:%d", (int)c1.schema);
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
        create_s0s1s2(block, c0c1, c0c1 + 1);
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
    if (m_in_ack_window > 0 && m_recv_bytes - m_acked_bytes > (uint64_t)m_in_ack_window) {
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
    if (VrxUserControlPacket *uc = dynamic_cast<VrxUserControlPacket *>(packet)) {
        if (uc->event_type == SrcPCUCSetBufferLength) {
            TOLM_LOG_DEBUG(m_log_handle, "ignored. set buffer length to %d", uc->extra_data);
        } else if (uc->event_type == SrcPCUCPingRequest) {
            return response_ping_message(uc->event_data);
        }
        return 0;
    }
    if (VrxSetWindowAckSizePacket *ws = dynamic_cast<VrxSetWindowAckSizePacket *>(packet)) {
        if (ws->ackowledgement_window_size >= 1) {
            m_in_ack_window = ws->ackowledgement_window_size;
            TOLM_LOG_DEBUG(m_log_handle, "set ack window size to %d", m_in_ack_window);
        } else {
            TOLM_LOG_WARN(m_log_handle, "ignored. set ack window size is %d", ws->ackowledgement_window_size);
        }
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
    if (packet == nullptr) return -1;
    int size = 0;
    char *payload = nullptr;
    int ret = packet->encode(size, payload);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "encode RTMP packet to bytes oriented RTMP message failed. ret=%d", ret);
        return ret;
    }
    std::unique_ptr<char[]> body(payload);
    if (size <= 0 || payload == nullptr) {
        TOLM_LOG_WARN(m_log_handle, "packet is empty, ignore empty message.");
        return 0;
    }
    VrxMessageHeader header;
    header.payload_length = size;
    header.message_type = (uint8_t)packet->get_message_type();
    header.stream_id = stream_id;
    header.timestamp = 0;
    header.perfer_cid = packet->get_perfer_cid();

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
        if (add_send_data(payload + sent, part, RTMP_TAG_CHUNK_PAYLOAD) != 0) return -1;
        sent += part;
        first = false;
    }
    return on_send_packet(&header, packet);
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
    if (!header->is_amf0_command() && !header->is_amf3_command()) return 0;
    if (VrxConnectAppPacket *p = dynamic_cast<VrxConnectAppPacket *>(packet)) {
        m_requests[p->transaction_id] = p->command_name;
    } else if (VrxCreateStreamPacket *p = dynamic_cast<VrxCreateStreamPacket *>(packet)) {
        m_requests[p->transaction_id] = p->command_name;
    } else if (VrxFMLEStartPacket *p = dynamic_cast<VrxFMLEStartPacket *>(packet)) {
        m_requests[p->transaction_id] = p->command_name;
    } else if (VrxCallPacket *p = dynamic_cast<VrxCallPacket *>(packet)) {
        m_requests[p->transaction_id] = p->command_name;
    }
    return 0;
}
