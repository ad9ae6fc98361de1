/*
 * Builds the JSON command posts for unitdesk and turns its replies into a plain record.
 * make_unitdesk_cmd obtains a token, wraps the text from unitdesk_cmd_body in an HTTP request and
 * returns it unsent. The bytes of a reply go through parse_unitdesk_resp, which keeps `result` as
 * text, so that unitdesk_result_string can look up single fields later without the body.
 */
#include "unitdesk_cmd.h"

#include <cjson/cJSON.h>

#include "base/tolm_time.h"
#include "net/http_client.h"
#include "base/tolm_utils.h"
#include "net/socket_utils.h"
#include "platform/http_cluster_manager.h"
#include "psgate_config.h"

std::string psgate_make_interface_token(int log_tag, int lifetime_s)
{
    // The shared maker signs with the current interface secret (after its
    // 600 s switch-over delay) of the installed configuration.
    return tolm_make_interface_token(log_tag, lifetime_s, "psgate");
}

std::string unitdesk_cmd_body(const std::string &method, const std::string &param_json, uint64_t request_id_ms)
{
    // Zero, the declared default, means the current clock; another value is sent as given, written
    // as decimal text.
    if (request_id_ms == 0) request_id_ms = get_system_ms();
    cJSON *root = cJSON_CreateObject();
    if (!root) return std::string();
    cJSON_AddStringToObject(root, "method", method.c_str());
    cJSON_AddStringToObject(root, "request_id", std::to_string(request_id_ms).c_str());
    cJSON *param = param_json.empty() ? nullptr : cJSON_ParseWithLength(param_json.data(), param_json.size());
    // Empty or malformed text leaves param null, which fails this test just as a parsed array or
    // number does; all of them are replaced by {}. cJSON_Delete accepts null.
    if (!cJSON_IsObject(param)) {
        cJSON_Delete(param);
        param = cJSON_CreateObject();
    }
    // root owns param from here on, so the one cJSON_Delete(root) below frees both.
    cJSON_AddItemToObject(root, "param", param);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
}

HttpClientMsg *make_unitdesk_cmd(int log_tag, TolmConnection *conn, const std::string &link_key,
                                 const UnitdeskTarget &target, const std::string &device_id,
                                 const std::string &method, const std::string &param_json, bool gb28181)
{
    // Made first, so that a missing token returns before a request is allocated.
    std::string token = psgate_make_interface_token(log_tag, get_psgate_config()->get_duv_jwt_timeout());
    if (token.empty()) return nullptr;
    HttpClientMsg *msg = new (std::nothrow) HttpClientMsg();
    if (!msg) return nullptr;
    msg->m_conn = conn;
    msg->m_link_key = link_key;
    msg->m_method = "POST";
    msg->m_host = target.host;
    msg->m_port = target.port;
    msg->m_path = UNITDESK_SEND_CMD_PATH;
    // The device id comes from a play request: encoded, so it cannot add
    // parameters of its own.
    msg->m_query = "device_id=" + http_url_encode(device_id);
    if (gb28181) msg->m_query += "&access_protocol=gb28181";
    msg->m_headers["Authorization"] = "Bearer " + token;
    msg->m_headers["Content-Type"] = "application/json";
    msg->m_body = unitdesk_cmd_body(method, param_json);
    msg->m_req_device_id = device_id;
    msg->m_api_method = method;
    msg->m_start_ms = get_system_ms();
    msg->m_log_id = log_tag;
    return msg;
}

UnitdeskResp parse_unitdesk_resp(int http_status, const char *body, size_t len)
{
    UnitdeskResp r;
    r.http_status = http_status;
    r.result_json = "{}";
    cJSON *root = (body && len > 0) ? cJSON_ParseWithLength(body, len) : nullptr;
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        r.errorcode = -1;
        return r;
    }
    cJSON *method = cJSON_GetObjectItemCaseSensitive(root, "method");
    if (cJSON_IsString(method) && method->valuestring) r.method = method->valuestring;
    cJSON *error = cJSON_GetObjectItemCaseSensitive(root, "error");
    if (cJSON_IsObject(error)) {
        cJSON *code = cJSON_GetObjectItemCaseSensitive(error, "errorcode");
        if (cJSON_IsNumber(code)) {
            double d = code->valuedouble;
            // Converting a double outside the range of int is undefined in C++, so such a code
            // becomes -1: 3000000000 ends as -1, while -7 stays -7.
            r.errorcode = (d > 2147483647.0 || d < -2147483648.0) ? -1 : (int)d;
        } else if (code && !cJSON_IsNull(code)) {
            // A code of another type, such as the text "0", counts as an error; null or a missing
            // code leaves the default 0.
            r.errorcode = -1;
        }
        cJSON *msg = cJSON_GetObjectItemCaseSensitive(error, "message");
        if (cJSON_IsString(msg) && msg->valuestring) r.message = msg->valuestring;
    }
    cJSON *result = cJSON_GetObjectItemCaseSensitive(root, "result");
    if (cJSON_IsObject(result)) {
        char *t = cJSON_PrintUnformatted(result);
        if (t) {
            r.result_json = t;
            cJSON_free(t);
        }
    }
    cJSON_Delete(root);
    // With status 200 the body {"result":{}} is accepted, because errorcode is still 0; with
    // status 500 it is not.
    r.accepted = http_status == 200 && r.errorcode == 0;
    return r;
}

std::string unitdesk_result_string(const UnitdeskResp &resp, const char *name)
{
    if (!name) return std::string();
    // Each call parses result_json anew. If that fails, root is null, which the lookup and
    // cJSON_Delete both accept, and the answer is "".
    cJSON *root = cJSON_ParseWithLength(resp.result_json.data(), resp.result_json.size());
    std::string out;
    cJSON *v = cJSON_GetObjectItemCaseSensitive(root, name);
    if (cJSON_IsString(v) && v->valuestring) out = v->valuestring;
    cJSON_Delete(root);
    return out;
}
