#include "tolm_conn_tolm.h"

#include <cJSON.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/tolm_log.h"
#include "base/tolm_utils.h"
#include "devgate_messages.h"
#include "devgate_source.h"
#include "net/http_client.h"
#include "net/socket_utils.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/media_url_token.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_shared_message.h"
#include "tolm/tolm_message.h"
#include "transport/unitdesk_client.h"

// The bound on what a session keeps unparsed must hold a partial message of
// the longest payload and the read behind it.
static_assert((int64_t)devgate::SESSION_LEFTOVER_SIZE >=
                  TOLM_HEADER_SIZE + (int64_t)devgate::DEVGATE_MAX_PAYLOAD_LEN - 1 + TOLM_READ_AREA_SIZE,
              "the left-over bound must hold a partial message of the longest payload and the next read");

namespace devgate {

namespace {

bool is_once_token(const std::string &token)
{
    return token.find('.') == std::string::npos && token.find('_') == std::string::npos;
}

TransportClientPolicy make_devgate_client_policy()
{
    TransportClientPolicy p;
    p.is_client_role = nullptr;  // role 1
    // Downloads are named "down" in tokens and "download" by some clients.
    p.download_alias = true;
    p.empty_grant_admits_any = true;
    p.live_clean_waits_key_frame = false;
    p.download_ignores_full_speed = false;
    p.timeout_notice_is_abort = true;
    p.timeout_close = TransportClientPolicy::TimeoutClose::close_when_notified;
    return p;
}

}  // namespace

const TransportClientPolicy &devgate_client_policy()
{
    static const TransportClientPolicy policy = make_devgate_client_policy();
    return policy;
}

TolmConnTolm::TolmConnTolm(int fd, int log_handle, ::TolmServer *server)
    : DevgateConnection(fd, log_handle, CONN_TOLM, server), TransportFramedSession(static_cast<::TolmConnection &>(*this))
{
    m_client_mark_ms = m_create_ms;
    m_client.reset_clocks(m_create_ms);
    TOLM_LOG_INFO(m_log_handle, "TolmConnZk construction, stfd_:%d\xEF\xBC\x8C this:%p", m_fd, (void *)this);
}

TolmConnTolm::~TolmConnTolm()
{
    TOLM_LOG_INFO(m_log_handle, "TolmConnZk destruction, stfd_:%d\xEF\xBC\x8C this:%p", m_fd, (void *)this);
}

// ---------------------------------------------------------------- reading

TolmFramingPolicy devgate_session_framing()
{
    TolmFramingPolicy p;
    p.handshake_max_payload = DEVGATE_MAX_PAYLOAD_LEN;
    p.max_payload = DEVGATE_MAX_PAYLOAD_LEN;
    p.max_buffered = (size_t)SESSION_LEFTOVER_SIZE;
    p.accept_type = is_known_message_type;
    return p;
}

int TolmConnTolm::parse_message(char *data, int len)
{
    if (m_worker && m_host && m_role == TOLM_ROLE_DEV && len > 0)
        m_host->count_device_recv_bytes(m_worker, (uint64_t)len);
    return m_framer.feed(*this, data, len);
}

TolmHandshakeOutcome TolmConnTolm::on_handshake(const char *msg, int len, const TolmMessageHeader &hdr)
{
    int ret = handle_handshake(msg, len, hdr);
    if (ret < 0) return TolmHandshakeOutcome::failed;
    if (ret == TOLM_SESSION_ADMIT) return TolmHandshakeOutcome::admitted;
    if (ret == TOLM_SESSION_VERIFY_PENDING) return TolmHandshakeOutcome::parked;
    return TolmHandshakeOutcome::refused;
}

int TolmConnTolm::hand_over()
{
    if (!m_server || m_server->tolm_connection_complete("tolm", m_device_stream_key, this) != 0) return -1;
    return 0;
}

int TolmConnTolm::on_session_message(const char *msg, int len, const TolmMessageHeader &hdr)
{
    return recv_interlacd_message(msg, len, hdr);
}

int TolmConnTolm::handle_handshake(const char *p, int total, const TolmMessageHeader &hdr)
{
    TolmMessagePayloadHandshakeReq req;
    if (hdr.nMsgType != TOLM_MESSAGE_TYPE_HANDSHAKE_REQ || !req.decoder(p, total)) {
        TOLM_LOG_ERROR(m_log_handle, "handshake pPayloadBuff=%s decoder error stfd_:%d", "(not shown)", m_fd);
        return -1;
    }
    m_identity.token = req.get_token();
    m_identity.set_play_mode(req.get_play_mode());
    m_client.set_play_mode(m_identity.play_mode);
    m_role = req.get_role();
    m_identity.device_id = req.get_stream_name();
    if (m_role == TOLM_ROLE_CLIENT) m_identity.public_key = req.get_public_key();

    if (!m_host) {
        TOLM_LOG_ERROR(m_log_handle, "handshake without a devgate server, stfd_:%d", m_fd);
        return -1;
    }
    // The device id goes into the URLs of device requests and into log
    // lines: one with control characters is refused unread.
    if (!tolm_url_id_valid(m_identity.device_id)) {
        m_identity.device_id.clear();
        HandsharkResponse(-1);
        m_status = TOLM_SESSION_NOTIFIED;
        TOLM_LOG_ERROR(m_log_handle, "handshake failed, device id with control characters, role:%d, stfd_:%d", m_role,
                       m_fd);
        return 0;
    }

    if (is_once_token(m_identity.token)) {
        // A one-time token is handed to a device only: it never makes a
        // client side (and a client cannot burn a device's token).
        if (m_role != TOLM_ROLE_DEV) {
            TOLM_LOG_ERROR(m_log_handle, "handshake token no support");
            HandsharkResponse(-1);
            m_status = TOLM_SESSION_NOTIFIED;
            TOLM_LOG_INFO(m_log_handle, "handshake play mode=%s, device id=%s, role:%d, stfd_:%d, result:%d",
                          m_identity.play_mode.c_str(), m_identity.device_id.c_str(), m_role, m_fd, -1);
            return 0;
        }
        StreamInfo info;
        bool fresh = m_host->FindUuidAndDelete(m_identity.token, info);
        int result = -1;
        if (!fresh) {
            TOLM_LOG_ERROR(m_log_handle, "handshake token no support");
        } else if (m_client.mode() == PlayMode::live || m_client.mode() == PlayMode::vod ||
                   m_client.is_talk()) {
            m_identity.stream_name = info.streamName;
            m_device_stream_key = info.deviceStreamKey;
            if (m_identity.device_id.empty()) m_identity.device_id = info.deviceId;
            m_identity.conn_duv_type = DEVGATE_DUV_TOLM;
            result = 0;
        }
        HandsharkResponse(result);
        TOLM_LOG_INFO(m_log_handle, "handshake play mode=%s, device id=%s, role:%d, stfd_:%d, result:%d",
                      m_identity.play_mode.c_str(), m_identity.device_id.c_str(), m_role, m_fd, result);
        if (result == 0) {
            m_status = TOLM_SESSION_ADMITTED;
            return TOLM_SESSION_ADMIT;
        }
        m_status = TOLM_SESSION_NOTIFIED;
        return 0;
    }

    // A media token (viewer's JWT or short token) admits a client only.
    if (!m_client.is_client_role(m_role)) {
        HandsharkResponse(-1);
        m_status = TOLM_SESSION_NOTIFIED;
        TOLM_LOG_ERROR(m_log_handle, "handshake failed, play mode:%s, device id=%s, role:%d, stfd_:%d",
                       m_identity.play_mode.c_str(), m_identity.device_id.c_str(), m_role, m_fd);
        return 0;
    }
    TokenParam param;
    int ret = m_host->verify_media_token(m_identity.device_id, m_identity.token, m_host->stream_secret(true), param);
    if (ret < 0) {
        param = TokenParam();
        ret = m_host->verify_media_token(m_identity.device_id, m_identity.token, m_host->stream_secret(false), param);
    }
    if (ret > 0) {
        MediaSessionInfoSync(&param);
        if (m_status != TOLM_SESSION_ADMITTED) return 0;
        TOLM_LOG_INFO(m_log_handle, "handshake success, play mode=%s, device id=%s, role:%d, stfd_:%d, access_mode:%s",
                      m_identity.play_mode.c_str(), m_identity.device_id.c_str(), m_role, m_fd,
                      param.access_mode.c_str());
        return TOLM_SESSION_ADMIT;
    }
    if (ret < 0) {
        HandsharkResponse(-1);
        m_status = TOLM_SESSION_NOTIFIED;
        TOLM_LOG_ERROR(m_log_handle, "handshake failed, play mode:%s, device id=%s, role:%d, stfd_:%d",
                       m_identity.play_mode.c_str(), m_identity.device_id.c_str(), m_role, m_fd);
        return 0;
    }
    return TOLM_SESSION_VERIFY_PENDING;
}

void TolmConnTolm::MediaSessionInfoSync(const TokenParam *param)
{
    // A token grants one play mode: a viewer's live token does not open a
    // talk or playback session (here and for tokens that arrive later).
    if (param && !m_client.token_grants(param->play_mode, m_identity.play_mode)) {
        TOLM_LOG_ERROR(m_log_handle, "handshake play mode %s not granted by the token (%s), stfd_:%d",
                       m_identity.play_mode.c_str(), param->play_mode.c_str(), m_fd);
        HandsharkResponse(-1);
        m_status = TOLM_SESSION_NOTIFIED;
        return;
    }
    DevgateConnection::MediaSessionInfoSync(param);
    if (param && strcasecmp(param->access_mode.c_str(), "RTMP_PUSH") == 0) {
        m_rtmp_push = true;
        m_identity.conn_duv_type = DEVGATE_DUV_RTMP_PUSH;
    }
    HandsharkResponse(0);
    m_status = TOLM_SESSION_ADMITTED;
    m_framer.admit();
}

void TolmConnTolm::answer_token_refusal(const char *why)
{
    TOLM_LOG_ERROR(m_log_handle, "handshake failed after the token wait (%s), play mode:%s, device id=%s, stfd_:%d",
                   why != nullptr ? why : "", m_identity.play_mode.c_str(), m_identity.device_id.c_str(), m_fd);
    HandsharkResponse(-1);
    m_status = TOLM_SESSION_NOTIFIED;
    flush_send_queue();
}

int TolmConnTolm::HandsharkResponse(int result)
{
    TolmMessagePayloadRes res;
    res.set_response_result(result);
    if (m_role == TOLM_ROLE_DEV && m_server) {
        std::string key = m_server->get_rsa_public_key();
        res.set_public_key(key.c_str(), (int)key.size());
    }
    OstnetSharedPtrMessage *m = tolm_make_shared_message(res);
    if (!m) return -1;
    return add_send_data(m);
}

void TolmConnTolm::forward_from_client(const char *msg, int len, uint16_t type)
{
    if (!m_dsource) return;
    OstnetSharedPtrMessage *m = tolm_make_bytes_message(msg, len, type);
    if (!m) return;
    m_dsource->send_to_device(m, type, this);
    delete m;
}

void TolmConnTolm::forward_to_clients(const char *msg, int len, uint16_t type, bool key_frame)
{
    if (!m_dsource) return;
    OstnetSharedPtrMessage *m = tolm_make_bytes_message(msg, len, type);
    if (!m) return;
    m_dsource->send_to_all_client(m, key_frame);
    delete m;
}

int TolmConnTolm::recv_interlacd_message(const char *p, int total, const TolmMessageHeader &hdr)
{
    const uint16_t type = hdr.nMsgType;
    const bool from_client = m_role == TOLM_ROLE_CLIENT;
    const bool from_device = m_role == TOLM_ROLE_DEV;

    switch (type) {
    case TOLM_MESSAGE_TYPE_ZUQ_FRAME_META_DATA:
        break;
    case TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME: {
        TolmFrameData frame;
        if (!frame.decoder(p, total)) {
            TOLM_LOG_ERROR(m_log_handle, "TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME decoder failed");
            return -1;
        }
        if (from_client) {
            // Only a talk session speaks to the device.
            if (m_client.is_talk()) forward_from_client(p, total, type);
        } else if (from_device) {
            bool key = frame.get_frame_type() == 250;
            if (key && m_first_key_frame) {
                m_first_key_frame = false;
                TOLM_LOG_INFO(m_log_handle, "recv fisrt I frame, now, the stream is ok.");
            }
            forward_to_clients(p, total, type, key);
        }
        break;
    }
    case TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD: {
        TolmUserData ud(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
        if (!ud.decoder(p, total)) {
            TOLM_LOG_ERROR(m_log_handle,
                           "TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD decoder failed, m_read_buf_pos - m_cur_parsed_pos "
                           "- 6:%d, m_payload_len:%d",
                           total - 6, (int)hdr.nPayloadLength);
            return -1;
        }
        int clen = 0;
        const char *cipher = ud.get_user_data(clen);
        unsigned char plain[TOLM_MAX_USER_DATA_LEN];
        int plen = (int)sizeof(plain);
        if (!m_server || !cipher ||
            m_server->get_rsa().decrypt_by_rsa_private_key((const unsigned char *)cipher, clen, plain, plen) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "decrypt_by_rsa_private_key failed");
            return -1;
        }
        if (from_device && m_dsource) {
            std::string pw((const char *)plain, (size_t)plen);
            m_dsource->send_passwd_to_all_client(pw, 0);
            if (!pw.empty()) memset(&pw[0], 0, pw.size());
        }
        memset(plain, 0, sizeof(plain));
        break;
    }
    case TOLM_MESSAGE_TYPE_ZUQ_USER_MSG: {
        TolmUserData ud(TOLM_MESSAGE_TYPE_ZUQ_USER_MSG);
        if (!ud.decoder(p, total)) {
            TOLM_LOG_ERROR(m_log_handle, "TOLM_MESSAGE_TYPE_ZUQ_USER_MSG decoder failed");
            return -1;
        }
        if (from_client) forward_from_client(p, total, type);
        else if (from_device) forward_to_clients(p, total, type, false);
        break;
    }
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO: {
        TolmMessagePayloadPlaybackProgressInfo info;
        if (!info.decoder(p, total)) {
            TOLM_LOG_ERROR(m_log_handle, "TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO decoder failed");
            return -1;
        }
        std::string dt = info.get_playback_cur_date_time();
        if (dt.size() > 13) {
            info.set_playback_cur_date_clock(dt);
            info.set_playback_cur_date_time(progress_date_to_unix_ms(dt));
        }
        OstnetSharedPtrMessage *m = tolm_make_shared_message(info);
        if (!m) {
            TOLM_LOG_ERROR(m_log_handle, "TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO encoder failed");
            return -1;
        }
        if (from_device && m_dsource) m_dsource->send_to_all_client(m, false);
        delete m;
        break;
    }
    case TOLM_MESSAGE_TYPE_CMD_LIVE_STREAM_TYPE_CHANGED: {
        TolmMessagePayloadLiveStreamTypeChange change;
        if (!change.decoder(p, total)) {
            TOLM_LOG_ERROR(m_log_handle, "TOLM_MESSAGE_TYPE_CMD_LIVE_STREAM_TYPE_CHANGED decoder failed");
            return -1;
        }
        int st = change.get_stream_type();
        // Only a client moves to another stream type; a device stays the
        // device of the stream it was asked for.
        if (from_client && m_dsource && transport_stream_type_change_applies(st, m_identity.stream_type)) {
            m_identity.stream_type = st;
            restart();
            return 0;
        }
        break;
    }
    case TOLM_MESSAGE_TYPE_HEARTBEAT_PING:
        // A peer that keeps pinging without reading the answers is closed:
        // what it can make us queue stays small.
        if (m_client.answer_ping() != 0) return -1;
        break;
    default:
        if ((type >= 0x0201 && type <= 0x020F) || type == DEVGATE_EVENT_DEVICE_OVER_LIMIT) {
            if (from_client) {
                if (m_client.is_live() && m_rtmp_push && type == TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME) {
                    TOLM_LOG_DEBUG(m_log_handle,
                                   "not send to TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME to RTMP_PUSH device.");
                } else {
                    // Per received command: a peer decides how often.
                    TOLM_LOG_DEBUG(m_log_handle, "set to device cmd type;%d", (int)type);
                    forward_from_client(p, total, type);
                }
            } else if (from_device) {
                forward_to_clients(p, total, type, false);
                if (type == DEVGATE_EVENT_DEVICE_OVER_LIMIT) {
                    m_over_limit = true;
                    OstnetSharedPtrMessage *m = tolm_make_bytes_message(p, total, type);
                    if (!m || add_send_data(m) != 0) {
                        TOLM_LOG_ERROR(m_log_handle, "tolm over-limit answer not queued, fd:%d, conn close", m_fd);
                        return -1;
                    }
                }
            }
            if (type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED) {
                TolmMessagePayloadPlaybackSpeedReq speed;
                if (!speed.decoder(p, total)) {
                    TOLM_LOG_ERROR(m_log_handle, "TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED decoder failed");
                    return -1;
                }
                m_client.on_speed_request(speed.get_playback_speed());
            }
        } else {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_SESSION_REPEAT_LOG_MS,
                             "%s %s recv unknown type(%d) msg.", m_identity.play_mode.c_str(),
                             stream_name_log_form().c_str(), (int)type);
        }
        break;
    }
    return 0;
}

// ---------------------------------------------------------------- worker side

int TolmConnTolm::start(::TolmWorker *worker)
{
    m_worker = worker;
    if (!worker) return -1;
    worker->add_conn(this);
    if (m_fd < 0) return -1;
    if (m_status != TOLM_SESSION_ADMITTED) {
        // Handed over with a token that did not admit it.
        conn_close();
        return -1;
    }
    m_dsource = dynamic_cast<devgate::DevgateSource *>(worker->find(m_identity.play_mode, m_identity.stream_name));
    m_source = m_dsource;
    if (!m_dsource || !m_host) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnZk start without a devgate stream hub, stfd_:%d", m_fd);
        conn_close();
        return -1;
    }
    SessionSettings st = m_host->session_settings();
    ModeTimeouts t = st.timeouts(m_identity.play_mode);
    uint64_t now = get_current_ms();
    m_client_mark_ms = now;
    m_client.reset_clocks(now);
    if (m_role == TOLM_ROLE_CLIENT) {
        m_device_timeout = t.device_timeout;
        if (!m_client.is_talk()) m_data_timeout = t.device_data_timeout;
        m_dsource->add_tolm_client_conn(this);
    } else if (m_role == TOLM_ROLE_DEV) {
        m_client_timeout = t.client_timeout;
        if (m_client.is_talk()) {
            m_data_timeout = t.device_data_timeout;
            int sz = 32768;
            if (setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz)) != 0) {
                TOLM_LOG_ERROR(m_log_handle, "TolmConnZk set send buffer failed, stfd_:%d", m_fd);
                conn_close();
                return -1;
            }
        }
        if (m_dsource->add_device_conn(this) != 0) {
            // Not the device of this stream: leave it to the first one.
            m_dsource = nullptr;
            m_source = nullptr;
            conn_close();
            return -1;
        }
    }
    TOLM_LOG_INFO(m_log_handle, "TolmConnZk start, stfd_:%d, stream:%s", m_fd, stream_name_log_form().c_str());

    if (m_role == TOLM_ROLE_CLIENT) {
        TOLM_LOG_INFO(m_log_handle, "m_source->is_device_online():%d, streamid:%s", (int)m_dsource->is_device_online(),
                      stream_name_log_form().c_str());
        if (m_dsource->is_device_online()) {
            m_dsource->notify_device_client_online();
            OstnetSharedPtrMessage *m =
                m_dsource->is_device_over_limit() ? get_device_limit_msg() : get_client_media_passwd_msg();
            if (m) add_send_data(m);
        } else if (m_client.is_live() && m_dsource->get_active_client_num() > 1) {
            TOLM_LOG_INFO(m_log_handle,
                          "now, we have active connections:%d , except this connection, here we will wait for dev",
                          m_dsource->get_active_client_num() - 1);
        } else if (m_client.is_live() && m_rtmp_push) {
            TOLM_LOG_INFO(m_log_handle, "token access mode rtmp push, not send url to device.");
        } else {
            make_device_request(false);
        }
    } else if (m_role == TOLM_ROLE_DEV) {
        if (m_dsource->get_tolm_client_count() > 0) m_dsource->notify_client_device_online();
    }
    // Bytes that came behind the handshake wait for no further read.
    if (m_fd >= 0 && m_framer.buffered() > 0 && m_framer.feed(*this, nullptr, 0) < 0) {
        conn_close();
        return -1;
    }
    return 0;
}

int TolmConnTolm::make_device_request(bool restarting)
{
    std::string method;
    if (restarting || m_client.is_live()) {
        method = "set_realtime_addr";
    } else if (m_client.mode() == PlayMode::vod) {
        m_identity.stream_type = 0;
        method = "play_record";
    } else if (m_client.is_talk()) {
        m_identity.stream_type = 0;
        method = "start_chat";
    } else {
        // No device command exists for this mode ("down" and others): nothing
        // is asked of the device, and the device time-out tells the client.
        TOLM_LOG_WARN(m_log_handle, "no device request for play mode %s, stream:%s", m_identity.play_mode.c_str(),
                      stream_name_log_form().c_str());
        return -1;
    }
    // The token goes into the URLs of the body.
    m_uuid = m_host->GenerateGuid();
    std::string body;
    if (method == "set_realtime_addr") body = generator_live_request(method);
    else if (method == "play_record") body = generator_vod_request(method);
    else body = generator_talk_start_request(method);
    AddUuid();
    if (body.empty() || send_cmd_to_unitdesk(method, body) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "send_cmd_to_unitdesk %s failed, stream:%s", method.c_str(),
                       stream_name_log_form().c_str());
        return -1;
    }
    return 0;
}

void TolmConnTolm::AddUuid()
{
    if (!m_host || m_uuid.empty()) return;
    SessionSettings st = m_host->session_settings();
    StreamInfo info;
    info.logID = m_log_handle;
    info.expire_ms = unix_now_ms() + (uint64_t)(st.jwt_timeout_s > 0 ? st.jwt_timeout_s : 0) * 1000ull;
    info.deviceId = m_identity.device_id;
    info.playMode = m_identity.play_mode;
    info.streamName = m_identity.stream_name;
    info.deviceStreamKey = m_device_stream_key;
    m_host->AddUuid(m_uuid, info);
}

std::string TolmConnTolm::device_request_body(const std::string &method, bool with_stream_id, bool vod)
{
    SessionSettings st = m_host ? m_host->session_settings() : SessionSettings();
    const std::string name =
        m_identity.conn_duv_type == DEVGATE_DUV_TOLM ? m_identity.device_id : m_identity.stream_name;
    char url[1024];
    auto tolm_url = [&](const std::string &ip) {
        snprintf(url, sizeof(url), "tolm://%s:%u/%s/%s?token=%s", ip.c_str(), (unsigned)st.tolm_port,
                 m_identity.play_mode.c_str(), name.c_str(), m_uuid.c_str());
        return std::string(url);
    };
    auto rtmp_url = [&](const std::string &ip) {
        snprintf(url, sizeof(url), "rtmp://%s:%u/%s/%s?token=%s", ip.c_str(), (unsigned)st.rtmp_port,
                 m_identity.play_mode.c_str(), m_identity.stream_name.c_str(), m_uuid.c_str());
        return std::string(url);
    };
    cJSON *param = cJSON_CreateObject();
    if (!param) return std::string();
    {
        cJSON_AddNumberToObject(param, "channel_id", m_channel_num);
        if (with_stream_id) cJSON_AddNumberToObject(param, "stream_id", m_identity.stream_type);
        cJSON_AddStringToObject(param, "url", tolm_url(st.tolm_wan_ip).c_str());
        cJSON_AddStringToObject(param, "rtmp_url", rtmp_url(st.rtmp_wan_ip).c_str());
        if (vod) {
            cJSON_AddStringToObject(param, "type", m_identity.vod_type.c_str());
            cJSON_AddStringToObject(param, "file", m_identity.file.c_str());
            cJSON_AddStringToObject(param, "start_time", m_identity.start_time.c_str());
            cJSON_AddStringToObject(param, "end_time", m_identity.end_time.c_str());
        }
        cJSON_AddStringToObject(param, "innner_rtmp_url", rtmp_url(st.rtmp_lan_ip).c_str());
        if (method != "set_realtime_addr") cJSON_AddStringToObject(param, "vodsession", m_identity.stream_name.c_str());
        cJSON_AddStringToObject(param, "innner_url", tolm_url(st.tolm_lan_ip).c_str());
    }
    std::string out = unitdesk_cmd_body(method, param, unix_now_ms());
    if (out.size() > 2048) {
        TOLM_LOG_ERROR(m_log_handle, "device request too long: %d, stream:%s", (int)out.size(),
                       stream_name_log_form().c_str());
        return std::string();
    }
    return out;
}

std::string TolmConnTolm::generator_live_request(const std::string &method)
{
    TOLM_LOG_INFO(m_log_handle, "generator_live_request, m_stream_name:%s, timeout_:%d", stream_name_log_form().c_str(),
                  m_host ? m_host->session_settings().jwt_timeout_s : 0);
    return device_request_body(method, true, false);
}

std::string TolmConnTolm::generator_vod_request(const std::string &method)
{
    TOLM_LOG_INFO(m_log_handle, "generator_vod_request, m_stream_name:%s, timeout_:%d", stream_name_log_form().c_str(),
                  m_host ? m_host->session_settings().jwt_timeout_s : 0);
    return device_request_body(method, true, true);
}

std::string TolmConnTolm::generator_talk_start_request(const std::string &method)
{
    TOLM_LOG_INFO(m_log_handle, "generator_talk_start_request, m_stream_name:%s, timeout_:%d",
                  stream_name_log_form().c_str(), m_host ? m_host->session_settings().jwt_timeout_s : 0);
    return device_request_body(method, false, false);
}

int TolmConnTolm::process_http_client_resp(HttpClientResp *resp)
{
    if (!resp) return 0;
    // Answers the HTTP client made up itself (no connection, time-out) carry a
    // negative status and an error body: they are handled as error codes.
    if (resp->m_resp_status >= 0 && resp->m_resp_status != 200) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm http resp error. status:%d, body:%s", resp->m_resp_status,
                       resp->m_body.c_str());
        conn_close();
        return -1;
    }
    TOLM_LOG_INFO(m_log_handle, "resp.resp_body.c_str():%s", resp->m_body.c_str());
    UnitdeskAnswer answer(resp->m_resp_status, resp->m_body.data(), resp->m_body.size());
    if (!answer.is_object()) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm http resp parse error. status:%d, body:%s", resp->m_resp_status,
                       resp->m_body.c_str());
        return 0;
    }
    const std::string &method = answer.method();
    const int ec = answer.errorcode();
    int ret = handle_https_resp(method, ec);
    if (ret < 0) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm handle http resp error.connection will close, body:%s",
                       resp->m_body.c_str());
    }
    return ret;
}

int TolmConnTolm::handle_https_resp(const std::string &method, int error_code)
{
    (void)method;
    if (!m_worker) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm playmode:%s set url failed, close the connection.",
                       m_identity.play_mode.c_str());
        conn_close();
        return -1;
    }
    if (error_code == 0) return 0;
    int ev = error_code == UNITDESK_ERROR_OFFLINE ? TRANSPORT_ABORT_DEVICE_OFFLINE : error_code;
    TOLM_LOG_ERROR(m_log_handle, "handle_https_resp error_code:%d, ec:%d", error_code, ev);
    if (m_client.abort_sent()) {
        m_status = TOLM_SESSION_NOTIFIED;
        return 0;
    }
    if (m_client.notice(TRANSPORT_EVENT_DEVICE_ABORT, ev) != 0) {
        TOLM_LOG_ERROR(m_log_handle,
                       "TolmConnTolm TOLM_MESSAGE_CMD_SERVER_DEVICE_ABORT encoder failed, close the connection.error_code:%d",
                       error_code);
        conn_close();
        return -1;
    }
    m_status = TOLM_SESSION_NOTIFIED;
    return 0;
}

int TolmConnTolm::restart()
{
    free_send_queue();
    // Messages of a write in progress stay with it until it completes.
    m_client.wait_key_frame();
    if (m_role == TOLM_ROLE_CLIENT && m_dsource) m_dsource->del_tolm_client_conn(this);
    m_dsource = nullptr;
    m_source = nullptr;
    uint64_t now = get_current_ms();
    m_client_mark_ms = now;
    m_client.reset_clocks(now);
    char name[64];
    snprintf(name, sizeof(name), "%s_%03d_%02d", m_identity.device_id.c_str(), m_channel_num, m_identity.stream_type);
    m_identity.stream_name = name;
    if (!m_worker) return -1;
    m_dsource = dynamic_cast<devgate::DevgateSource *>(m_worker->find(m_identity.play_mode, m_identity.stream_name));
    m_source = m_dsource;
    if (!m_dsource) {
        conn_close();
        return -1;
    }
    m_dsource->add_tolm_client_conn(this);
    TOLM_LOG_INFO(m_log_handle, "TolmConnZk restart, stfd_:%d, stream:%s", m_fd, stream_name_log_form().c_str());
    TOLM_LOG_INFO(m_log_handle, "m_source->is_device_online():%d, streamid:%s", (int)m_dsource->is_device_online(),
                  stream_name_log_form().c_str());
    if (m_dsource->is_device_online()) {
        m_dsource->notify_device_client_online();
    } else if (m_dsource->get_active_client_num() > 1 && m_client.is_live()) {
        TOLM_LOG_INFO(m_log_handle,
                      "now, we have active connections:%d , except this connection, here we will wait for dev",
                      m_dsource->get_active_client_num() - 1);
    } else {
        make_device_request(true);
    }
    return 0;
}

void TolmConnTolm::leave_source()
{
    if (!m_dsource) return;
    devgate::DevgateSource *s = m_dsource;
    m_dsource = nullptr;
    m_source = nullptr;
    if (m_role == TOLM_ROLE_CLIENT) s->del_tolm_client_conn(this);
    else if (m_role == TOLM_ROLE_DEV) s->del_device_conn(this);
}

void TolmConnTolm::conn_close()
{
    leave_source();
    clear_fd();
    m_status = TOLM_SESSION_CLOSED;
}

// ---------------------------------------------------------------- queueing

int TolmConnTolm::on_message(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    if (!msg || m_status != TOLM_SESSION_ADMITTED) return 0;
    if (m_client.is_talk() && m_role == TOLM_ROLE_DEV && m_send_queue.size() > (size_t)TALK_CLEAN_QUEUED) {
        // A device that does not take the talk audio loses the queued part.
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_SESSION_REPEAT_LOG_MS,
                         "m_messages.size() > 75 stop read from client. m_play_mode:%s ,m_messages.size():%d.",
                         m_identity.play_mode.c_str(), (int)m_send_queue.size());
        drop_queued_frames();
    }
    return m_client.queue(msg, is_key_frame, m_role == TOLM_ROLE_CLIENT, m_dsource);
}

int TolmConnTolm::queue_notice(uint16_t type, int32_t event) { return m_client.notice(type, event); }

OstnetSharedPtrMessage *TolmConnTolm::get_device_limit_msg()
{
    return tolm_make_event_message(DEVGATE_EVENT_DEVICE_OVER_LIMIT, DEVGATE_EVENT_DEVICE_OVER_LIMIT);
}

OstnetSharedPtrMessage *TolmConnTolm::get_client_media_passwd_msg()
{
    std::string pw = m_dsource ? m_dsource->get_passwd() : std::string();
    if (m_identity.public_key.empty() || pw.empty() || !m_server) {
        TOLM_LOG_INFO(m_log_handle, "get_client_media_passwd_msg error, size:%d", (int)pw.size());
        return nullptr;
    }
    OstnetSharedPtrMessage *m = make_media_passwd_message(m_identity.public_key, pw);
    if (m) TOLM_LOG_INFO(m_log_handle, "get_client_media_passwd_msg size:%d", m->data_len() - TOLM_HEADER_SIZE);
    return m;
}

// ---------------------------------------------------------------- notices

int TolmConnTolm::notify_client_device_offline()
{
    TOLM_LOG_INFO(m_log_handle, "tolm notify client device is offline.");
    int ret = queue_notice(DEVGATE_EVENT_DEVICE_OFFLINE, DEVGATE_EVENT_DEVICE_OFFLINE);
    // The stream is over for this client: it is closed once the notice is
    // out (a client that waited for a restart of the device would wait for
    // a stream that no longer exists).
    m_status = TOLM_SESSION_NOTIFIED;
    m_close_when_sent = true;
    return ret;
}

int TolmConnTolm::notify_client_device_online() { return 0; }
int TolmConnTolm::notify_client_talk_readble(bool) { return 0; }

int TolmConnTolm::notify_device_client_offline()
{
    TOLM_LOG_INFO(m_log_handle, "tolm notify device client is offline.");
    if (!m_client.is_live()) return queue_notice(DEVGATE_EVENT_CLIENT_LEFT, DEVGATE_EVENT_CLIENT_LEFT);
    return 0;
}

int TolmConnTolm::notify_device_client_online()
{
    TOLM_LOG_INFO(m_log_handle, "tolm notify device client is online.");
    if (m_client.is_live()) {
        TolmMessagePayloadLiveReqIFrame req;
        OstnetSharedPtrMessage *m = tolm_make_shared_message(req);
        if (m) return add_send_data(m);
        return -1;
    }
    return 0;
}

int TolmConnTolm::notify_device_vod_play_or_pause(const std::string &speed)
{
    TOLM_LOG_INFO(m_log_handle, "tolm notify device vod play speed:%s, role:%d.", speed.c_str(), m_role);
    TolmMessagePayloadPlaybackSpeedReq req;
    req.set_plaback_speed(speed.c_str(), (int)speed.size());
    OstnetSharedPtrMessage *m = tolm_make_shared_message(req);
    if (!m) return -1;
    return add_send_data(m);
}

bool TolmConnTolm::check_and_enable_vod_down_talk_readable()
{
    if (!m_dsource || !m_dsource->is_device_online()) return true;
    m_client.resume_if_drained(m_role == TOLM_ROLE_CLIENT, m_dsource);
    if (m_client.is_talk() && m_role == TOLM_ROLE_DEV && m_send_queue.size() <= (size_t)TALK_RESUME_QUEUED)
        m_dsource->notify_client_readable(true);
    return true;
}

bool TolmConnTolm::check_timeout()
{
    if (m_close_when_sent && m_fd >= 0 && m_send_queue.empty() && !m_sending) {
        TOLM_LOG_INFO(m_log_handle, "tolm device offline notice sent, close the connection, fd:%d", m_fd);
        conn_close();
        return true;
    }
    if (!m_dsource || m_fd < 0) return false;
    uint64_t now = get_current_ms();
    const bool notified = m_status == TOLM_SESSION_NOTIFIED;
    auto action = TransportClientSession::TimeoutAction::none;
    if (m_role == TOLM_ROLE_CLIENT) {
        action = m_client.check_timeouts(now, m_dsource->is_device_online(), m_device_timeout, m_data_timeout, notified);
    } else if (m_role == TOLM_ROLE_DEV) {
        // The device's own checks: its clients, and in talk its data.
        uint16_t event = 0;
        if (m_dsource->get_tolm_client_count() > 0) {
            m_client_mark_ms = now;
        } else if (now - m_client_mark_ms > (uint64_t)m_client_timeout) {
            m_client_mark_ms = now;
            event = DEVGATE_EVENT_NO_CLIENT;
        }
        if (m_client.is_talk() && m_client.data_timed_out(now, m_data_timeout)) event = DEVGATE_EVENT_NO_DATA;
        if (event != 0) action = m_client.on_timeout_event(event, now, notified);
    }
    switch (action) {
    case TransportClientSession::TimeoutAction::none:
        return false;
    case TransportClientSession::TimeoutAction::close:
        conn_close();
        return true;
    case TransportClientSession::TimeoutAction::notified:
        m_status = TOLM_SESSION_NOTIFIED;
        return true;
    }
    return false;
}

}  // namespace devgate

::TolmConnection *devgate_new_tolm_session(int fd, int log_handle, ::TolmServer *server, int kind)
{
    (void)kind;
    return new devgate::TolmConnTolm(fd, log_handle, server);
}
