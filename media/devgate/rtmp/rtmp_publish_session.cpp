#include "rtmp_publish_session.h"

#include <cstdlib>
#include <cstring>

#include "base/tolm_log.h"
#include "flv/flv_tags.h"
#include "net/tolm_connection.h"
#include "rtmp/rtmp_protocol_connection.h"
#include "rtmp_call_result_packet.h"
#include "tolm/tolm_message.h"

namespace devgate {

using namespace vrx;

namespace {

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

PlayMode rtmp_app_play_mode(const std::string &app)
{
    const PlayMode mode = play_mode_of(app, true);
    return mode == PlayMode::down && app != "download" ? PlayMode::other : mode;
}

bool rtmp_parse_publish_name(const std::string &play_mode, const std::string &name, RtmpPublishIdentity &out)
{
    out.play_mode = play_mode;
    out.mode = rtmp_app_play_mode(play_mode);
    out.stream_name = name;
    if (out.mode == PlayMode::live) {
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
    if (play_mode_is_recording(out.mode) || out.mode == PlayMode::talk) {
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

bool rtmp_push_token_form(const std::string &token)
{
    if (token.empty() || token.size() > RTMP_PUSH_TOKEN_MAX) return false;
    for (unsigned char c : token) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

namespace {

RtmpServerSessionLimits publish_limits()
{
    RtmpServerSessionLimits limits;
    limits.max_chunk_streams = RTMP_PUBLISH_MAX_CHUNK_STREAMS;
    limits.max_message_size = RTMP_PUBLISH_MAX_MESSAGE;
    limits.max_pending_bytes = RTMP_PUBLISH_MAX_PENDING;
    // A device's chunk size outside [RTMP_MIN_CHUNK_SIZE, RTMP_MAX_CHUNK_SIZE]
    // closes it.
    limits.strict_chunk_size = true;
    return limits;
}

}  // namespace

RtmpPublishSession::RtmpPublishSession(RtmpPublishHost *host, int log_handle)
    : RtmpServerSession(log_handle, publish_limits()), m_host(host), m_req(new VrxRequest(log_handle)),
      m_codec(new RtmpMediaCodec(host, log_handle))
{
}

RtmpPublishSession::~RtmpPublishSession() = default;

int RtmpPublishSession::send_to_peer(const char *data, int len, RtmpSendKind)
{
    return m_host->send_to_device(data, len);
}

int RtmpPublishSession::decode_message(VrxCommonMessage *msg, VrxPacket **ppacket)
{
    return decode_publish_message(m_log_handle, msg, sent_requests(), ppacket);
}

// ---- device requests ----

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

int RtmpPublishSession::on_message(VrxCommonMessage *msg)
{
    switch (status()) {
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
        TOLM_LOG_ERROR(m_log_handle, "browser in unknown status, %d", status());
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
    if (read_connect_request(connect, m_req.get()) != 0) return -1;
    if (connect->args != nullptr) {
        TOLM_LOG_DEBUG(m_log_handle, "rtmp connect info: vrx_version=%s, vrx_server_ip=%s",
                       string_property(connect->args, "vrx_version").c_str(),
                       string_property(connect->args, "vrx_server_ip").c_str());
    }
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

    // The connect result keeps the answer packet's own transaction id.
    ret = answer_connect(VrxConnectAppResPacket().transaction_id, m_req->objectEncoding, kServerSignature, "",
                         2500000, 60000);
    if (ret != 0) return ret == 1 ? -1 : ret;
    static_assert(RTMP_CONN_IDENTIFY == RTMP_SESSION_WAIT_CONNECT + 1, "connect answered: identification");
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
            if ((ret = answer_create_stream(create->transaction_id, m_res.stream_id)) != 0) return ret;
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
        if ((ret = send_fc_publish_start(m_res.stream_id)) != 0) return ret;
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
        if (auto *call = dynamic_cast<VrxCallPacket *>(packet)) return answer_call(call->transaction_id, call->command_name);
        return 0;
    }

    // The device publishes (plain or FMLE).  It is admitted before it is
    // answered: a refused device is told why (NetStream.Publish.BadName)
    // and closed, instead of being told to publish into nothing.
    RtmpPublishIdentity id;
    std::string why;
    const int admitted = check_admission(&id, &why);
    if (admitted == -2) {
        send_publish_refused(m_res.stream_id, "publish refused: " + why);
        m_host->flush_to_device();
        return -2;
    }
    if ((ret = send_publish_start(m_res.stream_id)) != 0) return ret;
    // -1: the check could not run (Redis); a new publish tries again.
    if (admitted != 0) return admitted;
    return admit_device(id);
}

int RtmpPublishSession::check_admission(RtmpPublishIdentity *out, std::string *why)
{
    RtmpPublishIdentity &id = *out;
    if (!rtmp_parse_publish_name(m_req->app, m_req->stream, id)) {
        TOLM_LOG_ERROR(m_log_handle, "rtmp play mode:%s no support, now exit.", m_req->app.c_str());
        *why = "the application is not one a device publishes to";
        return -2;
    }
    if (id.device_id.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "rtmp publish refused, no device id in stream name:%s", m_req->stream.c_str());
        *why = "the stream name names no device";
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
        *why = "no push of this stream is expected";
        return -2;
    }
    if (m_logged_in) {
        // A device that unpublished and publishes again keeps its stream; it
        // may not switch to another one on the token it used up.
        if (id.stream_name != m_identity.stream_name || id.mode != m_identity.mode) {
            TOLM_LOG_ERROR(m_log_handle, "rtmp republish refused, stream:%s is not the admitted %s",
                           id.stream_name.c_str(), m_identity.stream_name.c_str());
            *why = "a publish again must keep the admitted stream";
            return -2;
        }
    } else {
        if (m_req->token.empty()) {
            TOLM_LOG_ERROR(m_log_handle, "rtmp publish refused, no token, stream_name_:%s", m_req->stream.c_str());
            *why = "no token";
            return -2;
        }
        int verified = m_host->consume_device_token(m_req->token, id.device_id);
        if (verified == 0 && rtmp_push_token_form(m_req->token)) {
            // Not one of ours: the token of the push URL the scheduler handed
            // out, recorded for exactly this stream name.
            verified = m_host->consume_push_token(m_req->stream, m_req->token);
            if (verified < 0) {
                TOLM_LOG_WARN(m_log_handle, "redis get connection failed");
                return -1;
            }
        }
        if (verified != 1) {
            TOLM_LOG_ERROR(m_log_handle, "rtmp verify token failed, no find pull uuid, stream_name_:%s, token:%s",
                           m_req->stream.c_str(), mask_token_text(m_req->token).c_str());
            *why = "the token is invalid, expired or already used";
            return -2;
        }
    }
    return 0;
}

int RtmpPublishSession::admit_device(const RtmpPublishIdentity &id)
{
    m_identity = id;
    TOLM_LOG_INFO(m_log_handle, "m_play_mode:%s, m_stream_name:%s", id.play_mode.c_str(), id.stream_name.c_str());
    if (!m_logged_in) {
        TOLM_LOG_INFO(m_log_handle, "tolm_connection_complete. m_login:%d", (int)m_logged_in);
        m_logged_in = true;
        set_status(RTMP_CONN_PUBLISHING);
        if (m_host->on_identified(m_identity) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "rtmp hand over failed, stream:%s", id.stream_name.c_str());
            return -2;
        }
        return 0;
    }
    set_status(RTMP_CONN_PUBLISHING);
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
        ret = send_fmle_unpublish(m_res.stream_id, fmle->transaction_id);
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_handle, "send_fmle_unpublish error:%d", ret);
            return ret;
        }
        set_status(RTMP_CONN_IDENTIFY);
        m_publish_step = RTMP_STEP_NONE;
    }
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
                if (play_mode_is_recording(m_identity.mode) && m_codec->duration() > 0) {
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
    flv::FlvAggregateReader reader((const uint8_t *)msg->payload, msg->size);
    for (;;) {
        flv::FlvTag tag;
        const flv::FlvAggregateReader::Result r = reader.next(&tag);
        if (r == flv::FlvAggregateReader::kEnd) return 0;
        if (r != flv::FlvAggregateReader::kTag) {
            TOLM_LOG_ERROR(m_log_handle, "%s. ret=%d", flv::FlvAggregateReader::describe(r), -1);
            return -1;
        }
        if (tag.size > 0 && (tag.type == RTMP_MSG_AudioMessage || tag.type == RTMP_MSG_VideoMessage)) {
            int ret = demux_media(tag.type, msg->payload + tag.offset, tag.size, tag.timestamp);
            if (ret < 0) return ret;
        }
    }
}

}  // namespace devgate
