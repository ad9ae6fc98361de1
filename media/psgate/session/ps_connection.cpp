#include "ps_connection.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "net/http_client.h"
#include "net/socket_utils.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/jwt_helper.h"
#include "platform/media_url_token.h"
#include "ps_session_settings.h"

namespace psgate {

namespace {

std::string cut_name(const std::string &s)
{
    return s.size() > PS_STREAM_NAME_MAX ? s.substr(0, PS_STREAM_NAME_MAX) : s;
}

// Whether `value` (compared without case over its own length) is a prefix
// of `word`; the empty text is.
bool is_prefix_nocase(const std::string &value, const char *word)
{
    size_t wl = strlen(word);
    if (value.size() > wl) return false;
    return strncasecmp(value.c_str(), word, value.size()) == 0;
}

}  // namespace

TolmConnection::TolmConnection(int fd, int log_handle, int conn_type, ::TolmServer *server, bool counts_usage)
    : ::TolmConnection(fd, log_handle, conn_type, server, counts_usage)
{
}

TolmConnection::~TolmConnection() = default;

int TolmConnection::start_client(::TolmWorker *, const std::string &, const std::string &, const std::string &)
{
    return -1;
}

void TolmConnection::set_session_facts(const std::string &device_id, int channel_index, int stream_id,
                                       const std::string &session_id)
{
    m_device_id = device_id;
    m_channel_index = channel_index;
    m_channel_id = std::to_string(channel_index);
    m_stream_id = stream_id;
    m_session_id = session_id;
}

void TolmConnection::MediaSessionInfoSync(const TokenParam *param)
{
    if (!param) return;
    m_session_id = param->link_key;
    m_link_key = param->link_key;
    m_channel_index = param->channel_id;
    m_channel_id = std::to_string(param->channel_id);
    m_user_id = param->user_id;
    m_user_type = param->user_type;
    m_tenant_id = param->tenant_id;
    m_start_time = param->start_time;
    m_end_time = param->end_time;
    m_access_mode = param->access_mode;
    m_storage_type = param->storage_type;
    m_inner_addr = param->inner_addr;
    m_vod_type = param->vod_type;
    m_file = param->file;
    m_start_pos = param->start_pos;
    if (m_device_id.empty()) m_device_id = param->device_id;
    char buf[512];
    if (m_play_mode == "live") {
        m_stream_id = param->stream_type;
        m_stream_type = param->stream_type;
        snprintf(buf, sizeof(buf), "%s_%d_%02d", m_device_id.c_str(), m_channel_index, m_stream_id);
        m_stream_name = cut_name(m_stream_name + buf);
        snprintf(buf, sizeof(buf), "%s_%d", m_device_id.c_str(), m_channel_index);
        m_stream_key = cut_name(m_stream_key + buf);
    } else {
        snprintf(buf, sizeof(buf), "%s_%d_", m_device_id.c_str(), m_channel_index);
        m_stream_name = cut_name(m_stream_name + buf + m_session_id);
        m_stream_key = m_stream_name;
    }
}

bool TolmConnection::use_unitdesk_directly(const std::string &payload_idc_id, const std::string &configuration_center)
{
    return is_prefix_nocase(payload_idc_id, "CENTER") || is_prefix_nocase(configuration_center, "local");
}

std::string TolmConnection::make_cmd_body(const std::string &method, cJSON *param)
{
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        cJSON_Delete(param);
        return std::string();
    }
    cJSON_AddStringToObject(root, "method", method.c_str());
    // Wall-clock milliseconds, as unitdesk reads them.
    cJSON_AddStringToObject(root, "request_id", std::to_string((unsigned long long)TolmTime::now().to_millsecond()).c_str());
    if (!param) param = cJSON_CreateObject();
    cJSON_AddItemToObject(root, "param", param);
    char *text = cJSON_PrintUnformatted(root);
    std::string out = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

int TolmConnection::send_cmd_to_unitdesk(const std::string &body, const std::string &method, const std::string &extra)
{
    if (!m_worker) {
        TOLM_LOG_ERROR(m_log_handle, "send_cmd_to_unitdesk without worker, method:%s", method.c_str());
        return -1;
    }
    SessionSettings st = session_settings();
    std::string host;
    uint16_t port;
    if (use_unitdesk_directly(st.payload_idc_id, st.configuration_center)) {
        host = st.unitdesk_host;
        port = st.unitdesk_port;
    } else {
        host = st.idc_agent_host;
        port = st.idc_agent_port;
    }
    TolmTime now = TolmTime::now();
    std::string iat = now.to_rfc3339() ? now.to_rfc3339() : "";
    TolmTime exp = TolmTime::seconds(now.to_second() + (uint64_t)(st.jwt_timeout > 0 ? st.jwt_timeout : 0));
    std::string exps = exp.to_rfc3339() ? exp.to_rfc3339() : "";
    cJSON *grants = cJSON_CreateObject();
    if (!grants) return -1;
    cJSON_AddStringToObject(grants, "qorvExp", exps.c_str());
    cJSON_AddStringToObject(grants, "qorvIat", iat.c_str());
    cJSON_AddStringToObject(grants, "qorvIss", "psgate");
    char *gtext = cJSON_PrintUnformatted(grants);
    cJSON_Delete(grants);
    char *token = nullptr;
    if (gtext && !st.interface_secret.empty())
        token = ::generate_jwt_token(m_log_handle, gtext, st.interface_secret.data(), (int)st.interface_secret.size());
    cJSON_free(gtext);
    if (!token) {
        TOLM_LOG_ERROR(m_log_handle, "generate_jwt_token error");
        return -1;
    }
    HttpClientMsg *msg = new HttpClientMsg();
    msg->m_conn = this;
    msg->m_log_id = m_log_handle;
    msg->m_method = "POST";
    msg->m_host = host;
    msg->m_port = port;
    msg->m_path = "v1/paas/unitdesk/device/send_cmd";
    msg->m_query = "?device_id=" + m_device_id + "&access_protocol=gb28181";
    msg->m_headers["Authorization"] = std::string("Bearer ") + token;
    msg->m_headers["Content-Type"] = "application/json";
    jwt_token_free(token);
    msg->m_body = body;
    msg->m_req_device_id = m_device_id;
    // The worker hands the answer back only to the connection whose link key
    // the request carries; a device side has no link key of its own.
    msg->m_link_key = get_link_key();
    msg->m_api_method = method;
    msg->m_extra = extra;
    msg->m_start_ms = TolmTime::now().to_millsecond();
    TOLM_LOG_INFO(m_log_handle, "ovqno=%s send_cmd_to_unitdesk method:%s", m_stream_name.c_str(), method.c_str());
    send_http_request(m_worker, msg);
    return 0;
}

int TolmConnection::send_stream_stop()
{
    if (m_stop_sent) return 0;
    std::string method;
    cJSON *param = cJSON_CreateObject();
    if (!param) return -1;
    cJSON_AddStringToObject(param, "session_id", m_session_id.c_str());
    cJSON_AddStringToObject(param, "device_id", m_device_id.c_str());
    cJSON_AddNumberToObject(param, "channel_index", m_channel_index);
    if (m_play_mode == "live") {
        method = "realtime_stop";
        cJSON_AddNumberToObject(param, "stream_id", m_stream_id);
    } else if (m_play_mode == "vod" || m_play_mode == "down") {
        method = m_play_mode == "vod" ? "playback_stop" : "download_stop";
        cJSON_AddStringToObject(param, "start_time", m_confirmed_start_time.c_str());
        cJSON_AddStringToObject(param, "end_time", m_end_time.c_str());
    } else if (m_play_mode == "talk") {
        method = "talk_stop";
    } else {
        cJSON_Delete(param);
        m_stop_sent = true;
        return 0;
    }
    std::string body = make_cmd_body(method, param);
    if (send_cmd_to_unitdesk(body, method, "") != 0) {
        TOLM_LOG_ERROR(m_log_handle, "payload:%s send to unitdesk failed.", method.c_str());
        return -1;
    }
    m_stop_sent = true;
    return 0;
}

void TolmConnection::check_keep_alive()
{
    if (m_close_requested && m_fd >= 0) {
        TOLM_LOG_INFO(m_log_handle, "ovqno=%s close requested", m_stream_name.c_str());
        conn_close();
    }
}

}  // namespace psgate
