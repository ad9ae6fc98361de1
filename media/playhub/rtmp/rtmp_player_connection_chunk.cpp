// RtmpPlayerConnection, byte level: the hooks of its server session, the
// receive pass with its leftover bytes and the sending of packets as chunks
// on the send queue.
#include <memory>
#include <new>

#include "base/tolm_log.h"
#include "rtmp/rtmp_protocol_connection.h"
#include "rtmp_player_connection.h"
#include "securec.h"
#include "tolm/ostnet_message.h"

using namespace vrx;

namespace {

vrx::RtmpServerSessionLimits player_limits()
{
    vrx::RtmpServerSessionLimits limits;
    limits.max_chunk_streams = RTMP_CONN_MAX_CHUNK_STREAMS;
    limits.max_message_size = RTMP_CONN_MAX_MESSAGE_SIZE;
    limits.max_pending_bytes = RTMP_CONN_MAX_PENDING_BYTES;
    // Players do send chunk sizes outside [128, 65536]: taken with a warning.
    limits.strict_chunk_size = false;
    return limits;
}

}  // namespace

// ---- the session's hooks ----

RtmpPlayerSession::RtmpPlayerSession(RtmpPlayerConnection *conn, int log_handle)
    : RtmpServerSession(log_handle, player_limits()), m_conn(conn)
{
}

int RtmpPlayerSession::send_to_peer(const char *data, int len, RtmpSendKind kind)
{
    const int tag = kind == RTMP_SEND_COMPLEX_HANDSHAKE ? RTMP_TAG_COMPLEX_HANDSHAKE
                    : kind == RTMP_SEND_SIMPLE_HANDSHAKE ? RTMP_TAG_SIMPLE_HANDSHAKE
                                                         : RTMP_TAG_CHUNK_PAYLOAD;
    return m_conn->add_send_data(data, len, tag);
}

uint64_t RtmpPlayerSession::peer_received_bytes() { return m_conn->m_recv_bytes; }

int RtmpPlayerSession::on_message(VrxCommonMessage *msg) { return m_conn->handle_recvd_message(msg); }

bool RtmpPlayerSession::closed() const { return m_conn->m_fd < 0; }

bool RtmpPlayerSession::may_answer_peer() { return m_conn->peer_reads_its_answers(); }

int RtmpPlayerSession::send_message_chunks(VrxMessageHeader &header, const char *payload, int size, int chunk_size)
{
    return m_conn->queue_message_chunks(header, payload, size, chunk_size);
}

// ---- reading ----

int RtmpPlayerConnection::parse_message(char *data, int len)
{
    if (move_left_data_to_new_buffer(&data, &len) != 0) return -1;
    int consumed = 0;
    int ret = m_session->parse(data, len, &consumed);
    if (ret != 0) return ret;
    // What the pass could not finish waits for the next read.
    if (consumed >= len) {
        clear_left_data();
        return 0;
    }
    return save_left_data_to_buffer(data + consumed, len - consumed);
}

// ---- decoding ----

int RtmpPlayerConnection::decode_message(VrxCommonMessage *msg, VrxPacket **ppacket)
{
    return m_session->decode(msg, ppacket);
}

// ---- sending ----

int RtmpPlayerConnection::send_packet(VrxPacket *packet, int stream_id)
{
    return m_session->send_packet(packet, stream_id);
}

int RtmpPlayerConnection::queue_message_chunks(VrxMessageHeader &header, const char *payload, int size,
                                               int chunk_size)
{
    // Headers and parts are queued apart, so that the media purge can tell
    // them from frames; the last part of each message marks its answer.
    int sent = 0;
    bool first = true;
    while (sent < size) {
        char head[VRX_MAX_CHUNK_HEADER_SIZE];
        int n = vrx_generate_chunk_header(head, (int)sizeof(head), &header, first);
        if (n < 0) {
            TOLM_LOG_ERROR(m_log_handle, "generate chunk header failed, cid:%d", header.perfer_cid);
            return -1;
        }
        int part = size - sent < chunk_size ? size - sent : chunk_size;
        if (add_send_data(head, n, RTMP_TAG_CHUNK_HEADER) != 0) return -1;
        if (sent + part < size) {
            if (add_send_data(payload + sent, part, RTMP_TAG_CHUNK_PAYLOAD) != 0) return -1;
        } else if (queue_last_answer_part(payload + sent, part) != 0) {
            return -1;
        }
        sent += part;
        first = false;
    }
    return 0;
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
