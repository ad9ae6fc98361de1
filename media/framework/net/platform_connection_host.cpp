/*
 * Turns the identity that a play token gives a connection into what the platform needs from it: a
 * signed pull URL, a request for a recording's URL with the handling of its answer, and data-usage
 * records. take_token fills the identity that the other duties read. For a recording's URL,
 * make_vod_url_request builds the POST, take_vod_url_answer checks the reply, and take_vod_url
 * stores the URL and starts the connect to the device. The tokens of the pull URL and of that POST
 * are both signed through sign_token, which a derived host can override. The usage sequence number
 * is shared by the whole process.
 */
#include "net/platform_connection_host.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "base/tolm_time.h"
#include "config/tolm_config.h"
#include "net/http_client.h"
#include "net/tolm_connection.h"
#include "platform/media_url_token.h"
#include "platform/jwt_helper.h"
#include "platform/ops_reporter.h"
#include "securec.h"
#include "tolmwire/forms.h"

namespace {

// Sequence number of data-usage records, process-wide.
std::atomic<unsigned long long> g_flow_report_seq{0};

// A text for use between the quotes of a JSON string in a template; bytes
// that are no part of UTF-8 become U+FFFD, so the record stays JSON.
std::string json_escape(const std::string &in)
{
    std::string out;
    out.reserve(in.size());
    tolmwire::append_json_chars_lossy(out, in);
    return out;
}

// A decimal integer text (optional sign, digits only).
bool is_decimal_int(const std::string &s)
{
    if (s.empty()) return false;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // The bound counts digits without the sign: "-12" passes, while "-", "12a" and a number of 11
    // digits do not. The value itself is not checked, so 9999999999 passes although it does not
    // fit 32 bits.
    if (i == s.size() || s.size() - i > 10) return false;
    for (; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Bearer token for calls to the playback service: expiry now + 120 s.
int make_interface_bearer(PlatformConnectionHost &host, const TolmConnection &conn, std::string *out)
{
    char claims[256];
    // Both times come from one reading of the clock, so expiry and issue time are exactly 120 s
    // apart: a reading of 1000000 ms gives an expiry of 1120000 ms.
    uint64_t now_ms = connection_wall_ms();
    std::string exp = connection_rfc3339_of_ms(now_ms + 120000ull);
    std::string iat = connection_rfc3339_of_ms(now_ms);
    int n = snprintf_s(claims, sizeof(claims), sizeof(claims) - 1,
                       "{\"qorvExp\":\"%s\",\"qorvIat\":\"%s\",\"qorvIss\": \"%s\"}", exp.c_str(), iat.c_str(),
                       host.service_issuer().c_str());
    // An issuer too long for the buffer makes snprintf_s return -1, and the call ends before the
    // secret is fetched.
    if (n < 0) return -1;
    std::string secret = conn.config().get_jwt_interface_current_encrypt_passwd();
    char *token = host.sign_token(conn.get_log_handle(), claims, secret.data(), (int)secret.size());
    // Wiped before the token is looked at, so that this copy of the secret is cleared on the
    // failure path too.
    tolm_wipe(secret);
    if (!token) return -1;
    *out = token;
    free(token);
    return 0;
}

}  // namespace

ConnectionHost &default_connection_host()
{
    // Built on the first call with the default issuer and protocol words, then shared by all
    // callers. The language guarantees a single construction even when several threads make the
    // first call together.
    static PlatformConnectionHost host;
    return host;
}

void PlatformConnectionHost::take_token(TolmConnection &conn, const TokenParam &param)
{
    // Works on a copy of the present identity, so what the token does not carry, such as play_mode
    // and pull_url, keeps its value. The connection gets the finished result through
    // adopt_identity.
    StreamIdentity id = conn.identity();
    id.link_key = param.link_key;
    id.channel_id = std::to_string(param.channel_id);
    // Every connection that shows a token: a debug line.
    TOLM_LOG_DEBUG(conn.get_log_handle(), "m_channel_id:%s:%d", id.channel_id.c_str(), param.channel_id);
    id.user_id = param.user_id;
    id.tenant_id = param.tenant_id;
    id.start_time = param.start_time;
    id.end_time = param.end_time;
    id.vod_type = param.vod_type;
    id.record_type = param.record_type;
    id.file = param.file;
    id.start_pos = param.start_pos;
    id.access_mode = param.access_mode;
    id.inner_addr = param.inner_addr;
    id.device_id = param.device_id;
    id.stream_type = param.stream_type;
    // An unknown or empty access mode is treated like PublicCloud. make_pull_url tells just
    // CONN_DUV_VODSERVE from the rest and gives it claims of other types.
    if (id.access_mode == "T28181") id.conn_duv_type = CONN_DUV_T28181;
    else if (id.access_mode == "PublicCloud") id.conn_duv_type = CONN_DUV_TOLM;
    else if (id.access_mode == "VODSERVE") id.conn_duv_type = CONN_DUV_VODSERVE;
    else id.conn_duv_type = CONN_DUV_TOLM;
    conn.adopt_identity(id);
}

// The returned text comes from strdup: the caller owns it and releases it with free, not delete. A
// signing that fails gives nullptr after the stage that failed has been logged.
char *PlatformConnectionHost::sign_token(int log_handle, const char *claims_json, const char *key, int key_len)
{
    std::string token;
    switch (jwt_sign_grants(claims_json, key, key_len, token)) {
    case JWT_SIGN_OK: return strdup(token.c_str());
    case JWT_SIGN_GRANTS:
        TOLM_LOG_ERROR(log_handle, "jwt_add_grants_json error, ret:%d, str_jwt_body:%s", EINVAL,
                       claims_json ? claims_json : "(null)");
        break;
    case JWT_SIGN_KEY: TOLM_LOG_ERROR(log_handle, "jwt_set_alg error, ret:%d", EINVAL); break;
    default: TOLM_LOG_ERROR(log_handle, "jwt_encode_str error"); break;
    }
    return nullptr;
}

int PlatformConnectionHost::make_pull_url(const TolmConnection &conn, std::string &url)
{
    const int log = conn.get_log_handle();
    TOLM_LOG_INFO(log, "m_conn_duv_type:%d m_channel_id:%s, m_inner_addr:%s", conn.identity().conn_duv_type,
                  conn.identity().channel_id.c_str(), conn.identity().inner_addr.c_str());
    // Without an inner address there is no host to pull from. Here, as on the other failure paths,
    // url keeps its old content, because it is assigned only once a token exists.
    if (conn.identity().inner_addr.empty()) return -1;
    TolmConfig &cfg = conn.config();
    int jwt_timeout = cfg.get_jwt_timeout();
    const bool to_vodserve = conn.identity().conn_duv_type == CONN_DUV_VODSERVE;

    cJSON *claims = cJSON_CreateObject();
    if (!claims) return -1;
    cJSON_AddStringToObject(claims, "device_id", conn.identity().device_id.c_str());
    cJSON_AddStringToObject(claims, "access_mode", conn.identity().access_mode.c_str());
    cJSON_AddStringToObject(claims, "link_key", conn.identity().link_key.c_str());
    // The mode the token grants: a transport admits a talk only on a token
    // that names it, so a pull for a talk must say so.
    cJSON_AddStringToObject(claims, "play_mode", conn.identity().play_mode.c_str());
    // Expiry in plain Unix seconds (or its RFC 3339 text for the playback
    // service), never through a local-time conversion.
    uint64_t expire_s = (uint64_t)time(nullptr) + (uint64_t)(jwt_timeout > 0 ? jwt_timeout : 0);
    // The same claims go out in two forms: the playback service gets channel_id as text and an RFC
    // 3339 expiry, the others get both as numbers. With the clock at 1000 s and a timeout of 300,
    // the number is 1300 and the text is that of 1300000 ms. A timeout of zero or less counts as
    // 0, so the expiry is then the current second.
    if (to_vodserve) {
        cJSON_AddStringToObject(claims, "channel_id", conn.identity().channel_id.c_str());
        std::string exp = connection_rfc3339_of_ms(expire_s * 1000ull);
        cJSON_AddStringToObject(claims, "expire_time", exp.c_str());
    } else {
        cJSON_AddNumberToObject(claims, "channel_id", (double)strtol(conn.identity().channel_id.c_str(), nullptr, 10));
        cJSON_AddNumberToObject(claims, "expire_time", (double)expire_s);
    }
    // A live pull names its stream type and a recording its source; a mode that is neither adds
    // none of these claims.
    if (conn.identity().mode == PlayMode::live) {
        cJSON_AddNumberToObject(claims, "stream_type", conn.identity().stream_type);
    } else if (play_mode_is_recording(conn.identity().mode)) {
        cJSON_AddStringToObject(claims, "type", conn.identity().vod_type.c_str());
        cJSON_AddStringToObject(claims, "record_type", conn.identity().record_type.c_str());
        // A vod_type other than "time" plays a file from start_pos, while "time" plays a range.
        // The range goes out as the token gave it, except to the playback service, which gets it
        // through format_date_time.
        if (conn.identity().vod_type != "time") {
            cJSON_AddNumberToObject(claims, "start_pos", conn.identity().start_pos);
            cJSON_AddStringToObject(claims, "file", conn.identity().file.c_str());
        } else if (to_vodserve) {
            std::string st = TolmTime::format_date_time(conn.identity().start_time.c_str());
            std::string et = TolmTime::format_date_time(conn.identity().end_time.c_str());
            cJSON_AddStringToObject(claims, "start_time", st.c_str());
            cJSON_AddStringToObject(claims, "end_time", et.c_str());
        } else {
            cJSON_AddStringToObject(claims, "start_time", conn.identity().start_time.c_str());
            cJSON_AddStringToObject(claims, "end_time", conn.identity().end_time.c_str());
        }
    }
    cJSON_AddStringToObject(claims, "user_id", conn.identity().user_id.c_str());
    cJSON_AddStringToObject(claims, "tenant_id", conn.identity().tenant_id.c_str());
    // The printed text is an allocation of its own: the tree can be deleted at once, but the text
    // must live until sign_token has read it and is then released with cJSON_free.
    char *claims_text = cJSON_PrintUnformatted(claims);
    cJSON_Delete(claims);
    if (!claims_text) return -1;

    std::string secret = cfg.get_jwt_stream_current_passwd();
    char *token = sign_token(log, claims_text, secret.data(), (int)secret.size());
    cJSON_free(claims_text);
    // The secret copy is wiped before it goes out of scope.
    tolm_wipe(secret);
    if (!token) {
        TOLM_LOG_ERROR(log, "generate_jwt_token error");
        return -1;
    }
    // play_mode and device_id stand in the path and also in the signed claims. Both are taken from
    // the same identity, so path and token agree.
    url = "tolm://" + conn.identity().inner_addr + "/" + conn.identity().play_mode + "/" + conn.identity().device_id +
          "?token=" + token;
    free(token);
    return 0;
}

HttpClientMsg *PlatformConnectionHost::make_vod_url_request(const TolmConnection &conn, bool by_file)
{
    const int log = conn.get_log_handle();
    const char *what = by_file ? "get_url_by_file" : "get_url_by_time";
    // The channel id goes into the body without quotes, as a JSON number, so a text that is not a
    // number is refused before anything is built.
    if (!is_decimal_int(conn.identity().channel_id)) {
        TOLM_LOG_ERROR(log, "%s: channel id is not a number:%s", what, conn.identity().channel_id.c_str());
        return nullptr;
    }
    // Each json_escape result is a temporary that lives until its snprintf_s call ends, so the
    // c_str pointers stay valid while the body is formatted. Escaping can lengthen a field, and it
    // is the escaped text that must fit into 1023 characters.
    char body[1024];
    int n;
    if (by_file)
        n = snprintf_s(body, sizeof(body), sizeof(body) - 1,
                       "{\"device_id\":\"%s\",\"channel_id\":%s,\"file_name\": \"%s\", \"record_type\": \"%s\", "
                       "\"protocol\": \"%s\", \"user_id\": \"%s\", \"tenant_id\": \"%s\", \"network_type\": \"lan\"}",
                       json_escape(conn.identity().device_id).c_str(), conn.identity().channel_id.c_str(),
                       json_escape(conn.identity().file).c_str(), json_escape(conn.identity().record_type).c_str(),
                       "tolm", json_escape(conn.identity().user_id).c_str(),
                       json_escape(conn.identity().tenant_id).c_str());
    else
        n = snprintf_s(body, sizeof(body), sizeof(body) - 1,
                       "{\"device_id\":\"%s\",\"channel_id\":%s,\"start_time\": \"%s\", \"end_time\": \"%s\", "
                       "\"record_type\": \"%s\", \"protocol\": \"%s\", \"user_id\": \"%s\", \"tenant_id\": \"%s\", "
                       "\"network_type\": \"lan\"}",
                       json_escape(conn.identity().device_id).c_str(), conn.identity().channel_id.c_str(),
                       json_escape(conn.identity().start_time).c_str(), json_escape(conn.identity().end_time).c_str(),
                       json_escape(conn.identity().record_type).c_str(), "tolm",
                       json_escape(conn.identity().user_id).c_str(), json_escape(conn.identity().tenant_id).c_str());
    // snprintf_s gives -1 when the text does not fit, so a body is sent whole or not at all.
    if (n < 0) {
        TOLM_LOG_ERROR(log, "%s: request body too long", what);
        return nullptr;
    }
    if (!conn.get_worker()) return nullptr;
    std::string bearer;
    // The host passes itself along so that the sign_token of a derived host and its own issuer are
    // used.
    if (make_interface_bearer(*this, conn, &bearer) != 0) {
        TOLM_LOG_ERROR(log, "generate_jwt_token error");
        return nullptr;
    }
    // No return stands between this allocation and the last line, so the message always reaches
    // the caller, who owns it.
    HttpClientMsg *msg = new (std::nothrow) HttpClientMsg();
    if (!msg) return nullptr;
    TolmConfig &cfg = conn.config();
    msg->m_method = "POST";
    msg->m_host = cfg.get_vodserve_server_addr();
    msg->m_port = cfg.get_vodserve_server_port();
    msg->m_req_device_id = conn.identity().device_id;
    msg->m_start_ms = connection_wall_ms();
    msg->m_path = by_file ? "v1/paas/vodserve/vod/get_url_by_file" : "v1/paas/vodserve/vod/get_url_by_time";
    // take_vod_url accepts exactly the two names that `what` can hold; a name changed here must be
    // changed there too.
    msg->m_api_method = what;
    msg->m_log_id = log;
    msg->m_headers["Authorization"] = "Bearer " + bearer;
    msg->m_headers["Content-Type"] = "application/json";
    msg->m_body = body;
    return msg;
}

int PlatformConnectionHost::take_vod_url_answer(TolmConnection &conn, const HttpClientResp &resp)
{
    const int log = conn.get_log_handle();
    // Each failure in this method closes the connection itself and then returns -1.
    if (resp.m_resp_status != 200) {
        TOLM_LOG_ERROR(log, "TolmConnTolm http resp error. status:%d", resp.m_resp_status);
        conn.conn_close();
        return -1;
    }
    // Parsed by length, so the body does not have to end in a null byte.
    cJSON *root = cJSON_ParseWithLength(resp.m_body.data(), resp.m_body.size());
    if (!root) {
        TOLM_LOG_ERROR(log, "TolmConnTolm http resp parse error. status:%d", resp.m_resp_status);
        conn.conn_close();
        return -1;
    }
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(root, "code");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    // cJSON returns null for an absent field and its type tests are false for null, so a missing
    // code is logged as -1 and fails like a wrong one. Status 200 alone is not success: code must
    // be 1000 and data an object.
    int code_value = cJSON_IsNumber(code) ? code->valueint : -1;
    if (!cJSON_IsNumber(code) || code_value != 1000 || !cJSON_IsObject(data)) {
        TOLM_LOG_ERROR(log, "TolmConnTolm http resp parse error. errorcode:%d", code_value);
        cJSON_Delete(root);
        conn.conn_close();
        return -1;
    }
    // Through the connection: a protocol may take the answer's data its own
    // way.
    int ret = conn.handle_https_resp(resp.m_api_method, data);
    // data points into this tree, so the tree may go only after the handler has finished with it.
    cJSON_Delete(root);
    if (ret < 0) {
        TOLM_LOG_ERROR(log, "TolmConnTolm handle http resp error.connection will close");
        conn.conn_close();
        return -1;
    }
    return 0;
}

int PlatformConnectionHost::take_vod_url(TolmConnection &conn, const std::string &req_name, const cJSON *data)
{
    if (req_name != "get_url_by_time" && req_name != "get_url_by_file") return -1;
    const cJSON *url = cJSON_GetObjectItemCaseSensitive(data, "url");
    if (!cJSON_IsString(url) || !url->valuestring || url->valuestring[0] == '\0') return -1;
    // connect_to_device is passed no URL, so the new one has to be in the identity before the
    // call.
    conn.identity().pull_url = url->valuestring;
    conn.connect_to_device();
    return 0;
}

void PlatformConnectionHost::report_usage(const TolmConnection &conn, const UsagePeriod &period)
{
    const int log = conn.get_log_handle();
    // The number is taken before the record is formatted: the first record gets 1, and a record
    // dropped as too long leaves a gap in the sequence.
    unsigned long long seq = ++g_flow_report_seq;
    TolmConfig &cfg = conn.config();
    std::string idc = cfg.get_idc_id();
    std::string service_name = cfg.get_service_name();
    std::string start = connection_rfc3339_of_ms(period.start_ms);
    std::string end = connection_rfc3339_of_ms(period.end_ms);
    // channelId is written without quotes. Unlike make_vod_url_request, which refuses an id that
    // is not a number, the record then carries -1, so the usage is still reported.
    const char *channel = is_decimal_int(conn.identity().channel_id) ? conn.identity().channel_id.c_str() : "-1";
    char record[1024];
    int n = snprintf_s(record, sizeof(record), sizeof(record) - 1,
                       "{\"deviceSn\":\"%s\", \"channelId\":%s, \"tenantId\":\"%s\", \"prototypeType\":\"%s\","
                       "\"streamType\":%d, \"playType\":\"%s\", \"idcId\":\"%s\", \"serviceId\":\"%s\", "
                       "\"serviceName\":\"%s\",\"payload\":%llu, \"interval\":%llu, \"streamUuid\":\"%s\", "
                       "\"startTime\":\"%s\", \"endTime\":\"%s\", \"seq\": %llu}",
                       json_escape(conn.identity().device_id).c_str(), channel,
                       json_escape(conn.identity().tenant_id).c_str(), json_escape(usage_protocol()).c_str(),
                       conn.identity().stream_type, json_escape(conn.identity().play_mode).c_str(),
                       json_escape(idc).c_str(), json_escape(conn.get_service_id()).c_str(),
                       json_escape(service_name).c_str(), period.payload, period.interval,
                       json_escape(conn.identity().user_id).c_str(), start.c_str(), end.c_str(), seq);
    if (n < 0) {
        TOLM_LOG_ERROR(log, "Flow stat report too long, dropped");
        return;
    }
    TOLM_LOG_INFO(log, "Flow stat report: %s", record);
    // Queued for the reporting thread (ignored while it does not run).
    OpsPlatformReporter::get_inst()->report(OPS_PLATFORM_FLOW, record, n);
}
