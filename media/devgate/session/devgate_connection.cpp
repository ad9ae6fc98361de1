#include "devgate_connection.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "base/tolm_utils.h"
#include "net/socket_utils.h"
#include "net/http_client.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/media_url_token.h"
#include "transport/transport_client_session.h"
#include "transport/unitdesk_client.h"

namespace devgate {

uint64_t unix_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000ull + (uint64_t)ts.tv_nsec / 1000000ull;
}

DevgateConnection::DevgateConnection(int fd, int log_handle, int conn_type, ::TolmServer *server)
    : ::TolmConnection(fd, log_handle, conn_type, server, conn_type != CONN_TOLM)
{
    m_host = server ? dynamic_cast<SessionHost *>(server->get_transport_host()) : nullptr;
    m_identity.conn_duv_type = DEVGATE_DUV_UNKNOWN;
    TOLM_LOG_INFO(m_log_handle, "connection start, this:%p", (void *)this);
}

DevgateConnection::~DevgateConnection() = default;

int DevgateConnection::start_client(::TolmWorker *, const std::string &, const std::string &, const std::string &)
{
    return -1;
}

int DevgateConnection::notify_device_vod_play_or_pause(const std::string &) { return 0; }
bool DevgateConnection::is_over_limit() { return false; }
int DevgateConnection::ReportEvent(const std::string &, const std::string &) { return 0; }
int DevgateConnection::SendEventReport(const std::string &) { return 0; }
int DevgateConnection::send_vod_cmd_msg(OstnetSharedPtrMessage *, int, DevgateConnection *) { return 0; }
int DevgateConnection::send_insert_key_frame_req() { return 0; }

void DevgateConnection::check_keep_alive()
{
    // devgate has no keep-alive of its own; the send pass resumes throttled
    // playback and talk here instead.
    check_and_enable_vod_down_talk_readable();
}

void DevgateConnection::TokenParamSync(const TokenParam &param) { MediaSessionInfoSync(&param); }

void DevgateConnection::make_stream_names(const std::string &play_mode, const std::string &device_id, int channel_id,
                                       int stream_type, const std::string &link_key, std::string &stream_name,
                                       std::string &device_stream_key)
{
    char buf[129];
    // Stream names exist for the modes tokens name ("download" has none).
    const PlayMode mode = play_mode_of(play_mode, false);
    if (mode == PlayMode::live) {
        snprintf(buf, sizeof(buf), "%s_%03d_%02d", device_id.c_str(), channel_id, stream_type);
        stream_name = buf;
        snprintf(buf, sizeof(buf), "%s_%03d", device_id.c_str(), channel_id);
        device_stream_key = buf;
    } else if (play_mode_is_recording(mode) || mode == PlayMode::talk) {
        snprintf(buf, sizeof(buf), "%s_%03d_%s", device_id.c_str(), channel_id, link_key.c_str());
        stream_name = buf;
        device_stream_key = buf;
    } else {
        stream_name.clear();
        device_stream_key.clear();
    }
}

void DevgateConnection::MediaSessionInfoSync(const TokenParam *param)
{
    if (!param) return;
    m_identity.device_id = param->device_id;
    m_channel_num = param->channel_id;
    m_identity.channel_id = std::to_string(param->channel_id);
    m_identity.stream_type = param->stream_type;
    m_identity.link_key = param->link_key;
    m_identity.user_id = param->user_id;
    m_identity.tenant_id = param->tenant_id;
    m_identity.access_mode = param->access_mode;
    m_identity.conn_duv_type =
        strcasecmp(param->access_mode.c_str(), "UBRA") == 0 ? DEVGATE_DUV_UBRA : DEVGATE_DUV_TOLM;
    m_identity.vod_type = param->vod_type;
    m_identity.start_time = param->start_time;
    m_identity.end_time = param->end_time;
    m_identity.file = param->file;
    make_stream_names(m_identity.play_mode, m_identity.device_id, m_channel_num, m_identity.stream_type,
                      m_identity.link_key, m_identity.stream_name, m_device_stream_key);
}

int DevgateConnection::send_cmd_to_unitdesk(const std::string &method, const std::string &body)
{
    if (!m_worker || !m_host) return -1;
    SessionSettings st = m_host->session_settings();
    std::string claims = unitdesk_bearer_claims((uint64_t)time(nullptr), st.jwt_timeout_s, "devgate");
    UnitdeskRequest req;
    req.bearer_token = unitdesk_sign_bearer(m_log_handle, claims, m_host->interface_secret());
    // The header holds at most 512 characters.
    if (req.bearer_token.empty() || req.bearer_token.size() + 7 > 512) {
        TOLM_LOG_ERROR(m_log_handle, "generate_jwt_token error");
        return -1;
    }
    const bool direct = unitdesk_direct(st.idc_id, st.configuration_center, UnitdeskCentreRule::EQUAL);
    req.host = direct ? st.unitdesk_ip : st.idc_agent_ip;
    req.port = direct ? st.unitdesk_port : st.idc_agent_port;
    req.device_id = m_identity.device_id;
    req.body = body;
    req.api_method = method;
    req.log_id = m_log_handle;
    HttpClientMsg *msg = make_unitdesk_request(req);
    if (!msg) return -1;
    // The answer comes back to this session by its id, while its link key is
    // the one the request carries.
    return queue_http_request(msg);
}

}  // namespace devgate
