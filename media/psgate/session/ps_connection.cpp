/*
 * Keeps the identity of one psgate media connection and uses it to name the stream and to tell
 * unitdesk when the stream stops. The identity comes from set_session_facts or from a token record
 * through MediaSessionInfoSync, which also builds the stream name and key. send_stream_stop picks
 * the command by play mode, wraps it with make_cmd_body and passes it to send_cmd_to_unitdesk,
 * which signs an HTTP request and queues it on the worker. The play mode must therefore be set
 * before either the sync or the stop.
 */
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
#include "transport/transport_client_session.h"
#include "transport/unitdesk_client.h"

namespace psgate {

namespace {

// The limit counts bytes; a name of exactly PS_STREAM_NAME_MAX is kept whole.
std::string cut_name(const std::string &s)
{
    return s.size() > PS_STREAM_NAME_MAX ? s.substr(0, PS_STREAM_NAME_MAX) : s;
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

// The channel is held twice, as a number for names and commands and as text in the identity, so
// both must change together. Stream name, stream key and link key are left alone.
void TolmConnection::set_session_facts(const std::string &device_id, int channel_index, int stream_id,
                                       const std::string &session_id)
{
    m_identity.device_id = device_id;
    m_channel_index = channel_index;
    m_identity.channel_id = std::to_string(channel_index);
    m_stream_id = stream_id;
    m_session_id = session_id;
}

// Call it once per connection: the built name is appended to whatever stream_name already holds,
// so a second call would append it again. A null record changes nothing. The link key also becomes
// the session id.
void TolmConnection::MediaSessionInfoSync(const TokenParam *param)
{
    if (!param) return;
    m_session_id = param->link_key;
    m_identity.link_key = param->link_key;
    m_channel_index = param->channel_id;
    m_identity.channel_id = std::to_string(param->channel_id);
    m_identity.user_id = param->user_id;
    m_user_type = param->user_type;
    m_identity.tenant_id = param->tenant_id;
    m_identity.start_time = param->start_time;
    m_identity.end_time = param->end_time;
    m_identity.access_mode = param->access_mode;
    m_storage_type = param->storage_type;
    m_identity.inner_addr = param->inner_addr;
    m_identity.vod_type = param->vod_type;
    m_identity.file = param->file;
    m_identity.start_pos = param->start_pos;
    // A device id that is already set stays; the record only fills an empty one.
    if (m_identity.device_id.empty()) m_identity.device_id = param->device_id;
    char buf[512];
    // The mode comes from the connection, not from the record, whose play_mode is not copied here.
    if (play_mode_of(m_identity.play_mode, false) == PlayMode::live) {
        m_stream_id = param->stream_type;
        m_identity.stream_type = param->stream_type;
        // With an empty prefix, device "cam1", channel 2 and stream type 0 give "cam1_2_00"; an
        // absent stream type of -1 gives "cam1_2_-1".
        snprintf(buf, sizeof(buf), "%s_%d_%02d", m_identity.device_id.c_str(), m_channel_index, m_stream_id);
        m_identity.stream_name = cut_name(m_identity.stream_name + buf);
        // The live key leaves out the stream type, so the streams of one channel share the key
        // "cam1_2".
        snprintf(buf, sizeof(buf), "%s_%d", m_identity.device_id.c_str(), m_channel_index);
        m_stream_key = cut_name(m_stream_key + buf);
    } else {
        snprintf(buf, sizeof(buf), "%s_%d_", m_identity.device_id.c_str(), m_channel_index);
        // The session id is added outside buf, so the buffer size does not limit it: session "abc"
        // gives "cam1_2_abc". It also sets apart sessions that play the same channel.
        m_identity.stream_name = cut_name(m_identity.stream_name + buf + m_session_id);
        m_stream_key = m_identity.stream_name;
    }
}

// Names of streams that are not live end in the session id. Both values are masked because
// set_session_facts sets a session id without setting a link key.
std::string TolmConnection::stream_name_log_form() const
{
    return mask_link_key_in(mask_link_key_in(m_identity.stream_name, m_identity.link_key), m_session_id);
}

bool TolmConnection::use_unitdesk_directly(const std::string &payload_idc_id, const std::string &configuration_center)
{
    return unitdesk_direct(payload_idc_id, configuration_center, UnitdeskCentreRule::PREFIX);
}

std::string TolmConnection::make_cmd_body(const std::string &method, cJSON *param)
{
    return unitdesk_cmd_body(method, param);
}

int TolmConnection::send_cmd_to_unitdesk(const std::string &body, const std::string &method, const std::string &extra)
{
    if (!m_worker) {
        TOLM_LOG_ERROR(m_log_handle, "send_cmd_to_unitdesk without worker, method:%s", method.c_str());
        return -1;
    }
    SessionSettings st = session_settings(m_server);
    UnitdeskRequest req;
    if (use_unitdesk_directly(st.payload_idc_id, st.configuration_center)) {
        req.host = st.unitdesk_host;
        req.port = st.unitdesk_port;
    } else {
        req.host = st.idc_agent_host;
        req.port = st.idc_agent_port;
    }
    std::string claims = unitdesk_bearer_claims(TolmTime::now().to_second(), st.jwt_timeout, "psgate");
    req.bearer_token = unitdesk_sign_bearer(m_log_handle, claims, st.interface_secret);
    // An empty token means signing failed; the command is dropped instead of going out unsigned.
    if (req.bearer_token.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "generate_jwt_token error");
        return -1;
    }
    req.device_id = m_identity.device_id;
    req.gb28181 = true;
    req.body = body;
    req.api_method = method;
    req.extra = extra;
    req.log_id = m_log_handle;
    HttpClientMsg *msg = make_unitdesk_request(req);
    if (!msg) return -1;
    TOLM_LOG_INFO(m_log_handle, "ovqno=%s send_cmd_to_unitdesk method:%s", stream_name_log_form().c_str(),
                  method.c_str());
    // The worker hands the answer back only to this connection (by its id)
    // and only while its link key is the one the request carries; a device
    // side has no link key of its own.
    return queue_http_request(msg);
}

// Sends at most one successful stop: m_stop_sent is set only after the request was queued, so a
// failed call returns -1 and a later call tries again.
int TolmConnection::send_stream_stop()
{
    if (m_stop_sent) return 0;
    std::string method;
    cJSON *param = cJSON_CreateObject();
    if (!param) return -1;
    cJSON_AddStringToObject(param, "session_id", m_session_id.c_str());
    cJSON_AddStringToObject(param, "device_id", m_identity.device_id.c_str());
    cJSON_AddNumberToObject(param, "channel_index", m_channel_index);
    const PlayMode mode = play_mode_of(m_identity.play_mode, false);
    if (mode == PlayMode::live) {
        method = "realtime_stop";
        cJSON_AddNumberToObject(param, "stream_id", m_stream_id);
    } else if (play_mode_is_recording(mode)) {
        method = mode == PlayMode::vod ? "playback_stop" : "download_stop";
        // The start is the confirmed time, not m_identity.start_time from the token record, while
        // the end does come from the identity.
        cJSON_AddStringToObject(param, "start_time", m_confirmed_start_time.c_str());
        cJSON_AddStringToObject(param, "end_time", m_identity.end_time.c_str());
    } else if (mode == PlayMode::talk) {
        method = "talk_stop";
    } else {
        // On this path param never reaches make_cmd_body, so it is freed here. The flag is set
        // although nothing was sent, which makes later calls return at once.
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

// A close request takes effect when this runs, not when the flag is set. A negative m_fd means
// there is no socket left to close.
void TolmConnection::check_keep_alive()
{
    if (m_close_requested && m_fd >= 0) {
        TOLM_LOG_INFO(m_log_handle, "ovqno=%s close requested", stream_name_log_form().c_str());
        conn_close();
    }
}

}  // namespace psgate
