/*
 * Builds the POST requests that carry device commands and parses the replies. Control runs from
 * unitdesk_bearer_claims to unitdesk_sign_bearer for the token and through unitdesk_cmd_body for
 * the JSON text; both go into a UnitdeskRequest, which make_unitdesk_request turns into an
 * HttpClientMsg. The string builders report failure as an empty string, and signing passes empty
 * claims on as an empty token, so a caller can test once at the end. UnitdeskAnswer parses the
 * reply once, in its constructor, and owns the tree its accessors read.
 */
#include "transport/unitdesk_client.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "base/tolm_time.h"
#include "base/tolm_utils.h"
#include "net/http_client.h"
#include "platform/jwt_helper.h"

namespace {

constexpr size_t kClaimsMax = 256;

// Under PREFIX the value may be shorter than the word but not longer: "cent" matches "CENTER",
// "CENTER1" does not. EQUAL tests the length first, so a value with an embedded NUL cannot match
// on its leading part.
bool matches_word(const std::string &value, const char *word, UnitdeskCentreRule rule)
{
    const size_t n = strlen(word);
    if (rule == UnitdeskCentreRule::EQUAL) return value.size() == n && strcasecmp(value.c_str(), word) == 0;
    return value.size() <= n && strncasecmp(value.c_str(), word, value.size()) == 0;
}

uint64_t wall_ms() { return TolmTime::now().to_millsecond(); }

}  // namespace

bool unitdesk_direct(const std::string &idc_id, const std::string &configuration_center, UnitdeskCentreRule rule)
{
    return matches_word(idc_id, "CENTER", rule) || matches_word(configuration_center, "local", rule);
}

std::string unitdesk_bearer_claims(uint64_t now_s, int lifetime_s, const std::string &issuer)
{
    uint64_t exp_s = now_s + (uint64_t)(lifetime_s > 0 ? lifetime_s : 0);
    // to_rfc3339 writes into the object: each one is kept while read.
    const TolmTime exp_t = TolmTime::seconds(exp_s);
    const char *exp_c = exp_t.to_rfc3339();
    std::string exp = exp_c ? exp_c : "";
    const TolmTime iat_t = TolmTime::seconds(now_s);
    const char *iat_c = iat_t.to_rfc3339();
    std::string iat = iat_c ? iat_c : "";
    // The issuer is the server's own word; nothing that needs escaping.
    for (char c : issuer)
        if (c == '"' || c == '\\' || (unsigned char)c < 0x20) return std::string();
    // The extra byte is for the terminator: 256 characters still fit, while 257 make snprintf
    // return sizeof(buf) and the claims are refused instead of being cut.
    char buf[kClaimsMax + 1];
    int n = snprintf(buf, sizeof(buf), "{\"qorvExp\":\"%s\",\"qorvIat\":\"%s\",\"qorvIss\": \"%s\"}", exp.c_str(),
                     iat.c_str(), issuer.c_str());
    if (n < 0 || n >= (int)sizeof(buf)) return std::string();
    return std::string(buf, (size_t)n);
}

std::string unitdesk_sign_bearer(int log_tag, const std::string &claims, const std::string &secret)
{
    if (claims.empty() || secret.empty()) return std::string();
    char *token = generate_jwt_token(log_tag, claims.c_str(), secret.data(), (int)secret.size());
    if (!token) return std::string();
    // The token belongs to the JWT helper, so it is copied before jwt_token_free releases it.
    std::string out(token);
    jwt_token_free(token);
    return out;
}

std::string unitdesk_cmd_body(const std::string &method, cJSON *param, uint64_t request_id_ms)
{
    if (request_id_ms == 0) request_id_ms = wall_ms();
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        // Ownership of param was taken on entry, so it is released on this early return too; a
        // caller must not touch it after the call.
        cJSON_Delete(param);
        return std::string();
    }
    cJSON_AddStringToObject(root, "method", method.c_str());
    cJSON_AddStringToObject(root, "request_id", std::to_string((unsigned long long)request_id_ms).c_str());
    // A null param also lands here, since cJSON_IsObject(null) is false and cJSON_Delete accepts
    // null.
    if (!cJSON_IsObject(param)) {
        cJSON_Delete(param);
        param = cJSON_CreateObject();
    }
    // From here root owns param, and the cJSON_Delete(root) below frees both.
    if (param) cJSON_AddItemToObject(root, "param", param);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
}

std::string unitdesk_cmd_body(const std::string &method, const std::string &param_json, uint64_t request_id_ms)
{
    // Text that does not parse gives null, which the other overload turns into an empty object.
    cJSON *param = param_json.empty() ? nullptr : cJSON_ParseWithLength(param_json.data(), param_json.size());
    return unitdesk_cmd_body(method, param, request_id_ms);
}

HttpClientMsg *make_unitdesk_request(const UnitdeskRequest &req)
{
    // The message passes to the caller, who has to queue or delete it.
    HttpClientMsg *msg = new (std::nothrow) HttpClientMsg();
    if (!msg) return nullptr;
    msg->m_method = "POST";
    msg->m_host = req.host;
    msg->m_port = req.port;
    msg->m_path = UNITDESK_SEND_CMD_PATH;
    msg->m_query = "?device_id=" + http_url_encode(req.device_id);
    if (req.gb28181) msg->m_query += "&access_protocol=gb28181";
    msg->m_headers["Authorization"] = "Bearer " + req.bearer_token;
    msg->m_headers["Content-Type"] = "application/json";
    msg->m_body = req.body;
    msg->m_req_device_id = req.device_id;
    msg->m_api_method = req.api_method;
    msg->m_extra = req.extra;
    msg->m_log_id = req.log_id;
    msg->m_start_ms = wall_ms();
    return msg;
}

void UnitdeskAnswer::Deleter::operator()(cJSON *j) const { cJSON_Delete(j); }

UnitdeskAnswer::UnitdeskAnswer(int http_status, const char *body, size_t len) : m_status(http_status)
{
    cJSON *root = (body && len > 0) ? cJSON_ParseWithLength(body, len) : nullptr;
    if (!cJSON_IsObject(root)) {
        // A valid array or plain value is parsed but refused here, so it must be freed before
        // m_root takes over; is_object() then stays false.
        cJSON_Delete(root);
        m_errorcode = -1;
        return;
    }
    m_root.reset(root);
    const cJSON *method = cJSON_GetObjectItemCaseSensitive(root, "method");
    if (cJSON_IsString(method) && method->valuestring) m_method = method->valuestring;
    const cJSON *error = cJSON_GetObjectItemCaseSensitive(root, "error");
    if (cJSON_IsObject(error)) {
        const cJSON *code = cJSON_GetObjectItemCaseSensitive(error, "errorcode");
        if (cJSON_IsNumber(code)) {
            double d = code->valuedouble;
            // The range is tested before the cast because converting a double outside int is
            // undefined: 3000000000 becomes -1.
            m_errorcode = (d > 2147483647.0 || d < -2147483648.0) ? -1 : (int)d;
        } else if (code && !cJSON_IsNull(code)) {
            m_errorcode = -1;
        }
        const cJSON *msg = cJSON_GetObjectItemCaseSensitive(error, "message");
        if (cJSON_IsString(msg) && msg->valuestring) m_message = msg->valuestring;
    }
}

const cJSON *UnitdeskAnswer::result() const
{
    if (!m_root) return nullptr;
    const cJSON *r = cJSON_GetObjectItemCaseSensitive(m_root.get(), "result");
    return cJSON_IsObject(r) ? r : nullptr;
}

std::string UnitdeskAnswer::result_string(const char *name) const
{
    const cJSON *r = result();
    if (!r || !name) return std::string();
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(r, name);
    return (cJSON_IsString(v) && v->valuestring) ? std::string(v->valuestring) : std::string();
}
