#include "rtmp_publish_session.h"

#include <cstdlib>
#include <cstring>

#include "base/tolm_log.h"
#include "net/tolm_connection.h"
#include "rtmp/rtmp_protocol_connection.h"
#include "rtmp/rtmp_protocol_handshake.h"
#include "rtmp_call_result_packet.h"
#include "tolm/tolm_message.h"

namespace devgate {

using namespace vrx;
using namespace vrx::_vrx_internal;

namespace {

// Internal results of the receive path.
constexpr int kNeedMore = 1;
constexpr int kHandshakeDone = 2;
constexpr int kTrySimple = 3;

constexpr const char *kInsertKeyframe = "ZMV.InsertKeyframe";
constexpr const char *kKeepAlive = "ZMV.KeepAlive";

// How the connect answer names this server.
const VrxServerSignature kServerSignature = {"VRX", "devgate", "proprietary", "Qorv", "Qorv media team",
                                             "Qorv media team"};

bool is_command(VrxMessageHeader &h)
{
    return h.is_amf0_command() || h.is_amf3_command();
}

std::string string_property(VrxAmf0Object *obj, const char *key)
{
    if (obj == nullptr) return std::string();
    VrxAmf0Any *v = obj->get_property(key);
    if (v == nullptr || !v->is_string()) return std::string();
    return v->to_str();
}

// Non-negative decimal prefix of a text, as the devices write their
// channel numbers; 0 for anything else.
int decimal(const std::string &text)
{
    return (int)std::strtol(text.c_str(), nullptr, 10);
}

std::string format_name(const char *fmt, const std::string &id, int a, int b)
{
    char buf[129];
    snprintf(buf, sizeof(buf), fmt, id.c_str(), a, b);
    return buf;
}

}  // namespace

bool rtmp_parse_publish_name(const std::string &play_mode, const std::string &name, RtmpPublishIdentity &out)
{
    out.play_mode = play_mode;
    out.stream_name = name;
    if (play_mode == "live") {
        size_t first = name.find('_');
        if (first == std::string::npos) {
            out.device_id = name;
            out.channel_id = 0;
            out.stream_type = 0;
            out.stream_name = format_name("%s_%03d_%02d", name, 0, 0);
            char key[129];
            snprintf(key, sizeof(key), "%s_%03d", name.c_str(), 0);
            out.stream_key = key;
            return true;
        }
        out.device_id = name.substr(0, first);
        std::string rest = name.substr(first + 1);
        size_t second = rest.find('_');
        if (second != std::string::npos) {
            out.channel_id = decimal(rest.substr(0, second));
            out.stream_type = decimal(rest.substr(second + 1));
        }
        out.stream_key = name.substr(0, name.rfind('_'));
        return true;
    }
    if (play_mode == "vod" || play_mode == "download" || play_mode == "talk") {
        size_t first = name.find('_');
        if (first != std::string::npos) {
            out.device_id = name.substr(0, first);
            std::string rest = name.substr(first + 1);
            size_t second = rest.find('_');
            if (second != std::string::npos) {
                out.channel_id = decimal(rest.substr(0, second));
                out.session_id = rest.substr(second + 1);
            }
        }
        out.stream_key = name;
        return true;
    }
    return false;
}

RtmpPublishSession::RtmpPublishSession(RtmpPublishHost *host, int log_handle)
    : m_host(host), m_log_handle(log_handle), m_reader(log_handle), m_req(new VrxRequest(log_handle)),
      m_codec(new RtmpMediaCodec(host, log_handle))
{
    m_reader.set_limits(RTMP_PUBLISH_MAX_CHUNK_STREAMS, RTMP_PUBLISH_MAX_MESSAGE, RTMP_PUBLISH_MAX_PENDING);
}

RtmpPublishSession::~RtmpPublishSession() = default;

// ---- receive pass ----

int RtmpPublishSession::parse(char *bytes, int len, int *consumed)
{
    *consumed = 0;
    if (bytes == nullptr || len < 0) return -1;
    TOLM_LOG_DEBUG(m_log_handle, "rtmp recv data len:%d, m_status:%d", len, m_status);
    int pos = 0;
    if (m_status == RTMP_CONN_HANDHSARK_C0C1 || m_status == RTMP_CONN_HANDHSARK_C2) {
        int ret = handshake(bytes, len, &pos);
        if (ret != kHandshakeDone) {
            *consumed = pos;
            TOLM_LOG_DEBUG(m_log_handle, "rtmp handshake data left m_priv_read_buf_pos(%d),len(%d), m_cur_parsed_pos(%d)",
                           len - pos, len, pos);
            return ret < 0 ? ret : 0;
        }
        TOLM_LOG_INFO(m_log_handle, "rtmp handhsake success.");
    }
    for (;;) {
        int used = 0;
        VrxCommonMessage *msg = nullptr;
        int ret = m_reader.read_chunk(bytes + pos, len - pos, &used, &msg);
        if (ret == VRX_CHUNK_NEED_MORE_DATA) {
            *consumed = pos;
            return 0;
        }
        if (ret != 0) {
            *consumed = pos;
            TOLM_LOG_ERROR(m_log_handle, "rtmp recv interlaced msg failed, %d", ret);
            return ret < 0 ? ret : -1;
        }
        pos += used;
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
            *consumed = pos;
            TOLM_LOG_ERROR(m_log_handle, "hook the received msg failed. ret=%d", ret);
            return ret < 0 ? ret : -1;
        }
        ret = handle_recvd_message(msg);
        if (ret < 0) {
            TOLM_LOG_WARN(m_log_handle, "handle_recvd_message error, ret:%d", ret);
            if (ret == -2) {
                *consumed = pos;
                return -2;
            }
        }
    }
}

// ---- handshake ----

int RtmpPublishSession::handshake(const char *bytes, int len, int *pos)
{
    int ret = 0;
    if (m_use_complex) {
        ret = complex_handshake(bytes, len, pos);
        if (ret == kTrySimple) {
            m_use_complex = false;
            ret = simple_handshake(bytes, len, pos);
        }
    } else {
        ret = simple_handshake(bytes, len, pos);
    }
    return ret;
}

int RtmpPublishSession::complex_handshake(const char *bytes, int len, int *pos)
{
    int in_hand = len - *pos;
    if (m_status == RTMP_CONN_HANDHSARK_C0C1) {
        if (in_hand < VRX_HANDSHAKE_C0C1_SIZE) return 0;
        if (in_hand > VRX_HANDSHAKE_C0C1_SIZE) {
            TOLM_LOG_ERROR(m_log_handle, "wait c0c1,but recv length wrong:%d", in_hand);
            return -1;
        }
        const char *c0c1 = bytes + *pos;
        char block[VRX_HANDSHAKE_S0S1S2_SIZE];
        int ret = vrx_complex_handshake_answer(m_log_handle, c0c1, block);
        if (ret < 0) return ret;
        if (ret == 0) return kTrySimple;
        if (m_host->send_to_device(block, VRX_HANDSHAKE_S0S1S2_SIZE) != 0) return -1;
        TOLM_LOG_INFO(m_log_handle, "complex handshake send s0s1s2 success.");
        *pos += VRX_HANDSHAKE_C0C1_SIZE;
        m_status = RTMP_CONN_HANDHSARK_C2;
        in_hand = len - *pos;
    }
    if (m_status == RTMP_CONN_HANDHSARK_C2) {
        if (in_hand < VRX_HANDSHAKE_C1_SIZE) return 0;
        c2s2 c2;
        (void)c2.parse(bytes + *pos);
        TOLM_LOG_INFO(m_log_handle, "complex handshake read c2 success.");
        TOLM_LOG_INFO(m_log_handle, "complex handshake success");
        *pos += VRX_HANDSHAKE_C1_SIZE;
        m_status = RTMP_CONN_WAIT_CONNECT;
        return kHandshakeDone;
    }
    return 0;
}

int RtmpPublishSession::simple_handshake(const char *bytes, int len, int *pos)
{
    int in_hand = len - *pos;
    if (m_status == RTMP_CONN_HANDHSARK_C0C1) {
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
        vrx_create_s0s1s2(block, c0c1, c0c1 + 1);
        if (m_host->send_to_device(block, VRX_HANDSHAKE_S0S1S2_SIZE) != 0) return -1;
        TOLM_LOG_INFO(m_log_handle, "sample handshake send s0s1s2 success.");
        *pos += VRX_HANDSHAKE_C0C1_SIZE;
        m_status = RTMP_CONN_HANDHSARK_C2;
        in_hand = len - *pos;
    }
    if (m_status == RTMP_CONN_HANDHSARK_C2) {
        if (in_hand < VRX_HANDSHAKE_C1_SIZE) return 0;
        TOLM_LOG_INFO(m_log_handle, "sample handshake success");
        *pos += VRX_HANDSHAKE_C1_SIZE;
        m_status = RTMP_CONN_WAIT_CONNECT;
        return kHandshakeDone;
    }
    return 0;
}

// ---- protocol control ----

int RtmpPublishSession::response_acknowledgement_message()
{
    VrxAcknowledgementPacket pkt;
    uint64_t received = m_host->received_bytes();
    pkt.sequence_number = (uint32_t)received;
    int ret = send_packet(&pkt, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send acknowledgement failed. ret=%d", ret);
        return ret;
    }
    m_acked_bytes = received;
    TOLM_LOG_DEBUG(m_log_handle, "send acknowledgement success.");
    return 0;
}

int RtmpPublishSession::response_ping_message(int32_t timestamp)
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

int RtmpPublishSession::set_window_ack_size(int size)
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

int RtmpPublishSession::set_peer_bandwidth(int bandwidth, int type)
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

int RtmpPublishSession::set_chunk_size(int size)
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

int RtmpPublishSession::on_recv_message(VrxCommonMessage *msg)
{
    if (vrx_acknowledgement_due(m_host->received_bytes(), m_acked_bytes, m_in_ack_window)) {
        int ret = response_acknowledgement_message();
        if (ret != 0) return ret;
    }
    VrxMessageHeader &h = msg->header;
    if (!h.is_set_chunk_size() && !h.is_user_control_message() && !h.is_window_ackledgement_size()) return 0;
    VrxPacket *packet = nullptr;
    int ret = decode_message(msg, &packet);
    std::unique_ptr<VrxPacket> owner(packet);
    if (ret != 0 || packet == nullptr) {
        // A chunk size outside [128, 65536] does not decode either: such a
        // size (0 stalls reading, a huge one cannot be a part size) closes.
        TOLM_LOG_ERROR(m_log_handle, "decode packet from message payload failed. ret=%d", ret != 0 ? ret : -1);
        return ret != 0 ? ret : -1;
    }
    if (auto *cs = dynamic_cast<VrxSetChunkSizePacket *>(packet)) {
        if (m_reader.set_in_chunk_size(cs->chunk_size) != 0) return -1;
        TOLM_LOG_DEBUG(m_log_handle, "input chunk size to %d", cs->chunk_size);
        return 0;
    }
    int32_t ping_timestamp = 0;
    if (vrx_take_peer_control(m_log_handle, packet, m_in_ack_window, &ping_timestamp)) {
        return response_ping_message(ping_timestamp);
    }
    return 0;
}

int RtmpPublishSession::decode_message(VrxCommonMessage *msg, VrxPacket **ppacket)
{
    return decode_publish_message(m_log_handle, msg, m_requests, ppacket);
}

// ---- sending ----

int RtmpPublishSession::send_packet(VrxPacket *packet, int stream_id)
{
    VrxMessageHeader header;
    std::unique_ptr<char[]> body;
    int size = 0;
    int ret = vrx_encode_packet_message(m_log_handle, packet, stream_id, header, body, size);
    if (ret != 0 || size == 0) return ret;
    const char *payload = body.get();
    std::string out;
    out.reserve((size_t)size + (size_t)(size / m_out_chunk_size + 1) * VRX_MAX_CHUNK_HEADER_SIZE);
    if (vrx_chunk_message(&header, payload, size, m_out_chunk_size, out) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "generate chunk header failed, cid:%d", header.perfer_cid);
        return -1;
    }
    if (m_host->send_to_device(out.data(), (int)out.size()) != 0) return -1;
    on_send_packet(&header, packet);
    return 0;
}

void RtmpPublishSession::on_send_packet(VrxMessageHeader *header, VrxPacket *packet)
{
    if (header->is_set_chunk_size()) {
        if (auto *p = dynamic_cast<VrxSetChunkSizePacket *>(packet)) {
            m_out_chunk_size = p->chunk_size > 0 ? p->chunk_size : m_out_chunk_size;
            TOLM_LOG_INFO(m_log_handle, "out chunk size to %d", m_out_chunk_size);
        }
        return;
    }
    vrx_record_sent_request(header, packet, m_requests);
}

int RtmpPublishSession::send_insert_key_frame_req()
{
    VrxCallPacket pkt;
    pkt.command_name = kInsertKeyframe;
    m_transaction_counter += 1;
    pkt.transaction_id = m_transaction_counter;
    pkt.command_object = VrxAmf0Any::null();
    pkt.arguments = VrxAmf0Any::null();
    return send_packet(&pkt, 0);
}

int RtmpPublishSession::send_duration_notice()
{
    TolmMessagePayloadPlaybackFileDuration notice;
    notice.set_playback_file_duration((int32_t)(m_codec->duration() * 1000));
    char *buf = nullptr;
    int len = 0;
    if (!notice.encoder(buf, len)) {
        delete[] buf;
        return -1;
    }
    return m_host->send_to_client(buf, len, false, TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION);
}

// ---- commands ----

int RtmpPublishSession::handle_recvd_message(VrxCommonMessage *msg)
{
    switch (m_status) {
    case RTMP_CONN_WAIT_CONNECT:
        return handle_connect(msg);
    case RTMP_CONN_IDENTIFY: {
        VrxMessageHeader &h = msg->header;
        if (h.is_ackledgement() || h.is_set_chunk_size() || h.is_window_ackledgement_size() ||
            h.is_user_control_message()) {
            return 0;
        }
        if (!is_command(h)) {
            TOLM_LOG_DEBUG(m_log_handle, "identify ignore messages except AMF0/AMF3 command message. type=%#x",
                           h.message_type);
            return 0;
        }
        return handle_identify(msg);
    }
    case RTMP_CONN_PUBLISHING: {
        m_host->on_publishing_message();
        if (is_command(msg->header)) {
            int ret = process_publish_command(msg);
            if (ret != 0) TOLM_LOG_ERROR(m_log_handle, "process_publish_command error, ret:%d", ret);
            return ret;
        }
        int ret = process_publish_message(msg);
        if (ret != 0 && ret != RTMP_CODEC_NEED_MORE) {
            TOLM_LOG_INFO(m_log_handle, "process_publish_message end ret:%d!", ret);
            return ret;
        }
        return 0;
    }
    default:
        TOLM_LOG_ERROR(m_log_handle, "browser in unknown status, %d", m_status);
        return 0;
    }
}

int RtmpPublishSession::handle_connect(VrxCommonMessage *msg)
{
    VrxPacket *packet = nullptr;
    int ret = decode_message(msg, &packet);
    std::unique_ptr<VrxPacket> owner(packet);
    if (ret != 0) return -1;
    auto *connect = dynamic_cast<VrxConnectAppPacket *>(packet);
    if (connect == nullptr) {
        TOLM_LOG_WARN(m_log_handle, "wait connect-app-pkt, but recv other pkt");
        return 0;
    }
    VrxAmf0Object *cmd = connect->command_object;
    VrxAmf0Any *tc = cmd != nullptr ? cmd->get_property("tcUrl") : nullptr;
    if (tc == nullptr || !tc->is_string()) {
        TOLM_LOG_ERROR(m_log_handle, "invalid request, must specifies the tcUrl. ret=%d", -1);
        return -1;
    }
    m_req->tcUrl = tc->to_str();
    m_req->pageUrl = string_property(cmd, "pageUrl");
    m_req->swfUrl = string_property(cmd, "swfUrl");
    VrxAmf0Any *enc = cmd->get_property("objectEncoding");
    if (enc != nullptr && enc->is_number()) m_req->objectEncoding = enc->to_number();
    if (connect->args != nullptr) {
        delete m_req->args;
        m_req->args = dynamic_cast<VrxAmf0Object *>(connect->args->copy());
        std::string ext = string_property(connect->args, "extprotocol");
        if (!ext.empty()) {
            m_req->str_ext_protocal = ext;
            TOLM_LOG_INFO(m_log_handle, "rtmp connect info: extprotocal=%s", ext.c_str());
        }
        TOLM_LOG_DEBUG(m_log_handle, "rtmp connect info: vrx_version=%s, vrx_server_ip=%s",
                       string_property(connect->args, "vrx_version").c_str(),
                       string_property(connect->args, "vrx_server_ip").c_str());
    }
    vrx_discovery_tc_url(m_req->tcUrl, m_req->schema, m_req->host, m_req->vhost, m_req->app, m_req->port,
                         m_req->param);
    m_req->strip();
    if (m_req->schema.empty() || m_req->vhost.empty() || m_req->port.empty() || m_req->app.empty()) {
        TOLM_LOG_ERROR(m_log_handle,
                       "discovery tcUrl failed. tcUrl=%s, schema=%s, vhost=%s, port=%s, app=%s, stream=%s, ret=%d",
                       mask_token_url(m_req->tcUrl).c_str(), m_req->schema.c_str(), m_req->vhost.c_str(), m_req->port.c_str(),
                       m_req->app.c_str(), m_req->stream.c_str(), -1);
        return -1;
    }
    TOLM_LOG_INFO(m_log_handle,
                  "connect app, tcUrl=%s, pageUrl=%s, swfUrl=%s, schema=%s, vhost=%s, port=%s, app=%s, stream=%s, "
                  "args=%s",
                  mask_token_url(m_req->tcUrl).c_str(), m_req->pageUrl.c_str(), m_req->swfUrl.c_str(),
                  m_req->schema.c_str(),
                  m_req->vhost.c_str(), m_req->port.c_str(), m_req->app.c_str(), m_req->stream.c_str(),
                  m_req->args != nullptr ? "(object)" : "null");

    if ((ret = set_window_ack_size(2500000)) != 0) return ret;
    if ((ret = set_peer_bandwidth(2500000, VrxPeerBandwidthDynamic)) != 0) return ret;
    if ((ret = set_chunk_size(60000)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "set chunk_size=%d failed. ret=%d", 60000, ret);
        return ret;
    }
    VrxConnectAppResPacket res;
    vrx_fill_connect_app_answer(res, m_req->objectEncoding, kServerSignature, "");
    if ((ret = send_packet(&res, 0)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send connect app response message failed. ret=%d", ret);
        return ret;
    }
    TOLM_LOG_INFO(m_log_handle, "send connect app response message success.");
    VrxOnBWDonePacket bw;
    if ((ret = send_packet(&bw, 0)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send onBWDone message failed. ret=%d", ret);
        return ret;
    }
    TOLM_LOG_DEBUG(m_log_handle, "send onBWDone message success.");
    m_status = RTMP_CONN_IDENTIFY;
    return 0;
}

int RtmpPublishSession::handle_identify(VrxCommonMessage *msg)
{
    VrxPacket *packet = nullptr;
    int ret = decode_message(msg, &packet);
    std::unique_ptr<VrxPacket> owner(packet);
    if (ret != 0) return -1;
    if (packet == nullptr) return 0;

    auto *fmle = dynamic_cast<VrxFMLEStartPacket *>(packet);
    auto *create = dynamic_cast<VrxCreateStreamPacket *>(packet);
    auto *publish = dynamic_cast<VrxPublishPacket *>(packet);
    auto *play = dynamic_cast<VrxPlayPacket *>(packet);

    switch (m_publish_step) {
    case RTMP_STEP_NONE:
        if (fmle != nullptr) {
            m_req->stream = fmle->stream_name;
            m_req->stream_with_params.clear();
            VrxFMLEStartResPacket res(fmle->transaction_id);
            if ((ret = send_packet(&res, 0)) != 0) {
                TOLM_LOG_ERROR(m_log_handle, "send releaseStream response failed. ret=%d", ret);
                return ret;
            }
            m_req->strip();
            m_publish_step = RTMP_STEP_FMLE_WAIT_FCPUBLISH;
            return 0;
        }
        if (create != nullptr) {
            VrxCreateStreamResPacket res(create->transaction_id, m_res.stream_id);
            if ((ret = send_packet(&res, 0)) != 0) {
                TOLM_LOG_ERROR(m_log_handle, "send createStream response failed. ret=%d", ret);
                return ret;
            }
            m_publish_step = RTMP_STEP_PLAIN_CREATED;
            return 0;
        }
        if (play != nullptr) {
            TOLM_LOG_ERROR(m_log_handle, "unsupport level0 play.");
            return -1;
        }
        return 0;
    case RTMP_STEP_PLAIN_CREATED:
        if (play != nullptr) {
            TOLM_LOG_ERROR(m_log_handle, "unsupport level1 play.");
            return -1;
        }
        if (publish == nullptr) return 0;
        m_req->stream = publish->stream_name;
        m_req->stream_with_params.clear();
        m_req->strip();
        m_publish_step = RTMP_STEP_PLAIN_PUBLISH;
        break;
    case RTMP_STEP_FMLE_WAIT_FCPUBLISH:
        if (fmle != nullptr) {
            VrxFMLEStartResPacket res(fmle->transaction_id);
            if ((ret = send_packet(&res, 0)) != 0) {
                TOLM_LOG_ERROR(m_log_handle, "send FCPublish response message failed. ret=%d", ret);
                return ret;
            }
            m_publish_step = RTMP_STEP_FMLE_WAIT_CREATE;
        }
        return 0;
    case RTMP_STEP_FMLE_WAIT_CREATE:
        if (create != nullptr) {
            VrxCreateStreamResPacket res(create->transaction_id, m_res.stream_id);
            if ((ret = send_packet(&res, 0)) != 0) {
                TOLM_LOG_ERROR(m_log_handle, "send FCPublish response message failed. ret=%d", ret);
                return ret;
            }
            m_publish_step = RTMP_STEP_FMLE_WAIT_PUBLISH;
        }
        return 0;
    case RTMP_STEP_FMLE_WAIT_PUBLISH: {
        if (publish == nullptr) return 0;
        VrxOnStatusCallPacket res;
        res.command_name = "onFCPublish";
        res.data->set("code", VrxAmf0Any::str("NetStream.Publish.Start"));
        res.data->set("description", VrxAmf0Any::str("Started publishing stream."));
        if ((ret = send_packet(&res, m_res.stream_id)) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "send onFCPublish(NetStream.Publish.Start) response message failed. ret=%d",
                           ret);
            return ret;
        }
        m_publish_step = RTMP_STEP_FMLE_PUBLISHED;
        break;
    }
    default:
        // Published but not admitted (the push check could not run): a new
        // publish tries again; a call is answered.
        if ((m_publish_step == RTMP_STEP_PLAIN_PUBLISH || m_publish_step == RTMP_STEP_FMLE_PUBLISHED) &&
            publish != nullptr) {
            m_req->stream = publish->stream_name;
            m_req->stream_with_params.clear();
            m_req->strip();
            break;
        }
        if (auto *call = dynamic_cast<VrxCallPacket *>(packet)) {
            VrxCallResPacket res(call->transaction_id);
            res.command_object = VrxAmf0Any::null();
            res.response = VrxAmf0Any::null();
            if ((ret = send_packet(&res, 0)) != 0) {
                TOLM_LOG_ERROR(m_log_handle, "send call response failed. ret=%d", ret);
                return ret;
            }
            TOLM_LOG_DEBUG(m_log_handle, "send call response success.");
        }
        return 0;
    }

    // The device publishes (plain or FMLE).
    if ((ret = send_publish_start()) != 0) return ret;
    return admit_device();
}

int RtmpPublishSession::send_publish_start()
{
    VrxOnStatusCallPacket res;
    res.data->set("level", VrxAmf0Any::str("status"));
    res.data->set("code", VrxAmf0Any::str("NetStream.Publish.Start"));
    res.data->set("description", VrxAmf0Any::str("Started publishing stream."));
    res.data->set("clientid", VrxAmf0Any::str("ASAICiss"));
    int ret = send_packet(&res, m_res.stream_id);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send onStatus(NetStream.Publish.Start) message failed. ret=%d", ret);
    }
    return ret;
}

int RtmpPublishSession::admit_device()
{
    RtmpPublishIdentity id;
    if (!rtmp_parse_publish_name(m_req->app, m_req->stream, id)) {
        TOLM_LOG_ERROR(m_log_handle, "rtmp play mode:%s no support, now exit.", m_req->app.c_str());
        return -1;
    }
    if (id.device_id.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "rtmp publish refused, no device id in stream name:%s", m_req->stream.c_str());
        return -2;
    }
    int record = m_host->push_record_exists(m_req->stream);
    if (record < 0) {
        TOLM_LOG_WARN(m_log_handle, "redis get connection failed");
        return -1;
    }
    if (record == 0) {
        // Only a push the scheduler recorded may become a device side.
        TOLM_LOG_ERROR(m_log_handle, "redis no exist m_device_id:%s", m_req->stream.c_str());
        return -2;
    }
    if (m_logged_in) {
        // A device that unpublished and publishes again keeps its stream; it
        // may not switch to another one on the token it used up.
        if (id.stream_name != m_identity.stream_name || id.play_mode != m_identity.play_mode) {
            TOLM_LOG_ERROR(m_log_handle, "rtmp republish refused, stream:%s is not the admitted %s",
                           id.stream_name.c_str(), m_identity.stream_name.c_str());
            return -2;
        }
    } else {
        if (m_req->token.empty()) {
            TOLM_LOG_ERROR(m_log_handle, "rtmp publish refused, no token, stream_name_:%s", m_req->stream.c_str());
            return -2;
        }
        if (!m_host->consume_device_token(m_req->token, id.device_id)) {
            // Left unidentified: the server's time-out for unidentified
            // connections closes it.
            TOLM_LOG_ERROR(m_log_handle, "rtmp verify token failed, no find pull uuid, stream_name_:%s, token:%s",
                           m_req->stream.c_str(), mask_token_text(m_req->token).c_str());
            return -1;
        }
    }
    m_identity = id;
    TOLM_LOG_INFO(m_log_handle, "m_play_mode:%s, m_stream_name:%s", id.play_mode.c_str(), id.stream_name.c_str());
    if (!m_logged_in) {
        TOLM_LOG_INFO(m_log_handle, "tolm_connection_complete. m_login:%d", (int)m_logged_in);
        m_logged_in = true;
        m_status = RTMP_CONN_PUBLISHING;
        if (m_host->on_identified(m_identity) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "rtmp hand over failed, stream:%s", id.stream_name.c_str());
            return -2;
        }
        return 0;
    }
    m_status = RTMP_CONN_PUBLISHING;
    return 0;
}

// ---- publishing ----

int RtmpPublishSession::process_publish_command(VrxCommonMessage *msg)
{
    VrxPacket *packet = nullptr;
    int ret = decode_message(msg, &packet);
    std::unique_ptr<VrxPacket> owner(packet);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "process_publish_command decode_message error, ret:%d", ret);
        return ret;
    }
    if (packet == nullptr) return 0;
    if (auto *result = dynamic_cast<RtmpCallResultPacket *>(packet)) {
        TOLM_LOG_DEBUG(m_log_handle, "rtmp recv %s", result->request_name.c_str());
        return 0;
    }
    if (auto *call = dynamic_cast<VrxCallPacket *>(packet)) {
        if (call->command_name != kKeepAlive) return 0;
        VrxCallResPacket res(call->transaction_id);
        res.command_object = VrxAmf0Any::null();
        res.response = call->arguments != nullptr && call->arguments->is_object() ? call->arguments->copy()
                                                                                  : VrxAmf0Any::null();
        if ((ret = send_packet(&res, 0)) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "back keep live pack error.");
            TOLM_LOG_ERROR(m_log_handle, "keep live pack client failed.ret = %d", ret);
            return ret;
        }
        return 0;
    }
    if (auto *fmle = dynamic_cast<VrxFMLEStartPacket *>(packet)) {
        ret = send_fmle_unpublish(fmle->transaction_id);
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_handle, "send_fmle_unpublish error:%d", ret);
            return ret;
        }
        m_status = RTMP_CONN_IDENTIFY;
        m_publish_step = RTMP_STEP_NONE;
    }
    return 0;
}

int RtmpPublishSession::send_fmle_unpublish(double transaction_id)
{
    int sid = m_res.stream_id;
    VrxOnStatusCallPacket fc;
    fc.command_name = "onFCUnpublish";
    fc.data->set("code", VrxAmf0Any::str("NetStream.Unpublish.Success"));
    fc.data->set("description", VrxAmf0Any::str("Stop publishing stream."));
    int ret = send_packet(&fc, sid);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send onFCUnpublish(NetStream.unpublish.Success) message failed. ret=%d", ret);
        return ret;
    }
    VrxFMLEStartResPacket res(transaction_id);
    if ((ret = send_packet(&res, sid)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send FCUnpublish response message failed. ret=%d", ret);
        return ret;
    }
    VrxOnStatusCallPacket st;
    st.data->set("level", VrxAmf0Any::str("status"));
    st.data->set("code", VrxAmf0Any::str("NetStream.Unpublish.Success"));
    st.data->set("description", VrxAmf0Any::str("Stream is now unpublished"));
    st.data->set("clientid", VrxAmf0Any::str("ASAICiss"));
    if ((ret = send_packet(&st, sid)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send onStatus(NetStream.Unpublish.Success) message failed. ret=%d", ret);
        return ret;
    }
    TOLM_LOG_INFO(m_log_handle, "FMLE unpublish success.");
    return 0;
}

int RtmpPublishSession::demux_media(uint8_t type, char *data, int size, int64_t timestamp)
{
    if (type == RTMP_MSG_VideoMessage) {
        if (VrxFlvCodec::video_is_h264(data, size)) {
            int ret = m_codec->video_avc_demux(data, size, timestamp);
            if (ret < 0) TOLM_LOG_ERROR(m_log_handle, "avc video demux error,ret:%d", ret);
            return ret;
        }
        if (VrxFlvCodec::video_is_h265(data, size)) {
            int ret = m_codec->video_hevc_demux(data, size, timestamp);
            if (ret < 0) TOLM_LOG_ERROR(m_log_handle, "hevc video demux error,ret:%d", ret);
            return ret;
        }
        return 0;
    }
    if (type == RTMP_MSG_AudioMessage) {
        int ret = VrxFlvCodec::audio_is_aac(data, size) ? m_codec->audio_aac_demux(data, size, timestamp)
                                                        : m_codec->audio_pcm_demux(data, size, timestamp);
        if (ret < 0) TOLM_LOG_ERROR(m_log_handle, "audio demux error,ret:%d", ret);
        return ret;
    }
    return 0;
}

int RtmpPublishSession::process_publish_message(VrxCommonMessage *msg)
{
    VrxMessageHeader &h = msg->header;
    if (h.is_video() || h.is_audio()) {
        return demux_media(h.message_type, msg->payload, msg->size, h.timestamp);
    }
    if (h.is_amf0_data() || h.is_amf3_data()) {
        VrxPacket *packet = nullptr;
        int ret = decode_message(msg, &packet);
        std::unique_ptr<VrxPacket> owner(packet);
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_handle, "decode data message failed. ret=%d", ret);
            return ret;
        }
        if (auto *meta = dynamic_cast<VrxOnMetaDataPacket *>(packet)) {
            if (meta->name == RTMP_AMF0_DATA_ON_METADATA) {
                if ((ret = m_codec->metadata_demux(meta->metadata)) != 0) {
                    TOLM_LOG_ERROR(m_log_handle, "source process onMetaData message failed. ret=%d", ret);
                    return ret;
                }
                const std::string &mode = m_identity.play_mode;
                if ((mode == "vod" || mode == "download") && m_codec->duration() > 0) {
                    TOLM_LOG_INFO(m_log_handle, "1.playback duration:%lf", m_codec->duration());
                    (void)send_duration_notice();
                }
                TOLM_LOG_INFO(m_log_handle, "process onMetaData message success. duration:%lf, framerate:%lf",
                              m_codec->duration(), m_codec->frame_rate());
                return 0;
            }
        }
        if (auto *custom = dynamic_cast<VrxOnCustomDataPacket *>(packet)) {
            if (custom->name == RTMP_AMF0_DATA_ON_CUSTOMDATA && custom->data != nullptr) {
                VrxAmf0Any *d = custom->data->get_property("data");
                if (d != nullptr && d->is_long_string()) return m_host->on_custom_data(d->to_long_str());
            }
        }
        TOLM_LOG_DEBUG(m_log_handle, "ignore AMF0/AMF3 data message.");
        return 0;
    }
    if (h.is_aggregate()) {
        TOLM_LOG_DEBUG(m_log_handle, "process_aggregate_message start.");
        int ret = process_aggregate(msg);
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_handle, "source process aggregate message failed. ret=%d", ret);
            return ret;
        }
        TOLM_LOG_DEBUG(m_log_handle, "process_aggregate_message end.");
    }
    return 0;
}

int RtmpPublishSession::process_aggregate(VrxCommonMessage *msg)
{
    VrxStream stream;
    if (stream.initialize(msg->payload, msg->size) != 0) return -1;
    while (!stream.empty()) {
        if (!stream.require(1)) {
            TOLM_LOG_ERROR(m_log_handle, "invalid aggregate message type. ret=%d", -1);
            return -1;
        }
        uint8_t type = (uint8_t)stream.read_1bytes();
        if (!stream.require(3)) {
            TOLM_LOG_ERROR(m_log_handle, "invalid aggregate message size. ret=%d", -1);
            return -1;
        }
        int32_t size = stream.read_3bytes();
        if (!stream.require(3)) {
            TOLM_LOG_ERROR(m_log_handle, "invalid aggregate message time. ret=%d", -1);
            return -1;
        }
        int64_t ts = stream.read_3bytes();
        if (!stream.require(1)) {
            TOLM_LOG_ERROR(m_log_handle, "invalid aggregate message time(high). ret=%d", -1);
            return -1;
        }
        ts |= (int64_t)(uint8_t)stream.read_1bytes() << 24;
        ts &= 0x7FFFFFFF;
        if (!stream.require(3)) {
            TOLM_LOG_ERROR(m_log_handle, "invalid aggregate message stream_id. ret=%d", -1);
            return -1;
        }
        (void)stream.read_3bytes();
        if (size < 0 || !stream.require(size)) {
            TOLM_LOG_ERROR(m_log_handle, "invalid aggregate message data. ret=%d", -1);
            return -1;
        }
        char *data = stream.data() + stream.pos();
        stream.skip(size);
        if (!stream.require(4)) {
            TOLM_LOG_ERROR(m_log_handle, "invalid aggregate message previous tag size. ret=%d", -1);
            return -1;
        }
        (void)stream.read_4bytes();
        if (size > 0 && (type == RTMP_MSG_AudioMessage || type == RTMP_MSG_VideoMessage)) {
            int ret = demux_media(type, data, size, ts);
            if (ret < 0) return ret;
        }
    }
    return 0;
}

}  // namespace devgate
