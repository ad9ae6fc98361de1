/*
 * Serves the routes that turn a posted play-token description into stream URLs. Start binds each
 * entry of kRoutes to HandleGetUrl with that entry's play mode, then begins listening. A request
 * passes VerifyBearer, has its description rewritten with the route's mode and goes to the m_add
 * callback; only a stored description is parsed for the fields that GeneratorStreamUrl puts into
 * the URLs. Each outcome ends in answer, which wraps the JSON from GenerateCommonResp in an HTTP
 * status. Secrets and server addresses are asked of m_config on every request, while the TLS paths
 * are read once, in Start.
 */
#include "manager/inner_http_server.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <ctime>

#include "base/tolm_log.h"
#include "kirnet/http/HttpServer.h"
#include "net/tolm_conn_httpd.h"
#include "platform/jwt_helper.h"

namespace Brakmont {

namespace {

// Request time-out of the HTTP server, seconds.
constexpr int kRequestTimeoutS = 30;
// Largest description accepted (the store bounds it the same way).
constexpr size_t kMaxBody = URL_TOKEN_MAX_DESCRIPTION;

// The mode is written into the stored description and the URL path, so it is part of what a token
// grants; the name appears only in the log line for a failed addRoute.
struct Route {
    const char *path;
    const char *mode;
    const char *name;
};

// Both path families lead to the same handler with the same modes, so a new mode needs an entry in
// each. The download routes use the mode "down", not "download".
const Route kRoutes[] = {
    {"/v1/paas/media/device/get_live_url", "live", "get_live_url"},
    {"/v1/paas/media/device/get_vod_url", "vod", "get_vod_url"},
    {"/v1/paas/media/device/get_talk_url", "talk", "get_talk_url"},
    {"/v1/paas/media/device/get_download_url", "down", "get_download_url"},
    {"/v1/paas/bridgeline/device/get_live_url", "live", "get_live_url"},
    {"/v1/paas/bridgeline/device/get_vod_url", "vod", "get_vod_url"},
    {"/v1/paas/bridgeline/device/get_talk_url", "talk", "get_talk_url"},
    {"/v1/paas/bridgeline/device/get_download_url", "down", "get_download_url"},
};

// The JSON code and the HTTP status are set independently, so callers must pass a matching pair. A
// status other than 200, 400 and 401 gets the 500 reason text. Error answers leave both URLs
// empty, which drops "data" from the body.
void answer(Kirnet::HttpResponsePtr &resp, int status, int code, const std::string &msg, const std::string &url = "",
            const std::string &inner = "")
{
    resp->statusCode = status;
    resp->reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 401 ? "Unauthorized"
                                                                                         : "Internal Server Error";
    resp->header->set("Content-Type", "application/json");
    resp->body = InnerHttpServer::GenerateCommonResp(code, msg, url, inner);
}

}  // namespace

InnerHttpServer::InnerHttpServer(int log_id, OvqConfig &config, std::string listen_addr, uint16_t port,
                                 UrlTokenAdder add)
    : m_log_id(log_id), m_config(config), m_addr(std::move(listen_addr)), m_port(port), m_add(std::move(add))
{
}

// The route handlers hold a plain pointer to this object, so the server is stopped here, while the
// members they use still exist.
InnerHttpServer::~InnerHttpServer() { Stop(); }

// Only stores the values; Start reads them when it creates the server, so a call made while the
// server runs does not change it. TLS is set up only if both the certificate and the key path are
// non-empty.
void InnerHttpServer::SetTlsConfig(const std::string &cert_path, const std::string &key_path,
                                   const std::string &key_passwd)
{
    m_cert_path = cert_path;
    m_key_path = key_path;
    m_key_passwd = key_passwd;
}

int InnerHttpServer::Start()
{
    if (m_server) return 0;
    m_server = std::make_unique<Kirnet::CHttpServer>();
    if (m_server->init(1, kRequestTimeoutS) != 0) {
        TOLM_LOG_ERROR(m_log_id, "[%d] InnerHttpServer init error", m_log_id);
        return -1;
    }
    m_server->setLimits(kMaxBody, 16384);
    for (const Route &r : kRoutes) {
        // The handler captures its own copy of the mode, because it runs long after this loop
        // iteration has ended and HandleGetUrl takes the mode as a std::string.
        std::string mode = r.mode;
        int ret = m_server->addRoute("POST", r.path, [this, mode](const Kirnet::HttpRequestPtr &req,
                                                                  Kirnet::HttpResponsePtr &resp) {
            HandleGetUrl(mode, req, resp);
        });
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_id, "[%d] InnerHttpServer addRoute %s error", m_log_id, r.name);
            return -1;
        }
    }
    if (!m_cert_path.empty() && !m_key_path.empty() &&
        m_server->initSslAndSetCerts("", m_cert_path, m_key_path, m_key_passwd) != 0) {
        TOLM_LOG_ERROR(m_log_id, "[%d] InnerHttpServer tls set-up error", m_log_id);
        return -1;
    }
    // Listening starts last, so that the first request already finds every route and the TLS
    // set-up in place.
    if (m_server->start(m_addr, m_port) != 0) {
        TOLM_LOG_ERROR(m_log_id, "[%d] m_httpServer start error", m_log_id);
        return -1;
    }
    TOLM_LOG_INFO(m_log_id, "[%d] InnerHttpServer start success, addr: %s, port: %u", m_log_id, m_addr.c_str(),
                  (unsigned)m_port);
    return 0;
}

// A repeated call, such as the destructor's after an explicit Stop, finds m_server null and
// returns. The reset lets a later Start build a new server.
void InnerHttpServer::Stop()
{
    if (!m_server) return;
    m_server->stop();
    m_server.reset();
}

// Works from its arguments alone, the clock included, so a result can be reproduced with a fixed
// now_unix. code and msg are written only on failure, and HandleGetUrl passes them straight into
// the 401 answer.
int InnerHttpServer::VerifyBearer(int log_id, const std::string &authorization, const std::vector<std::string> &secrets,
                                  uint64_t now_unix, int &code, std::string &msg)
{
    if (authorization.empty()) {
        TOLM_LOG_ERROR(log_id, "[%d] get jwtToken Authorization failed!", log_id);
        code = INNER_API_NO_AUTHORIZATION;
        msg = "No Authorization information";
        return -1;
    }
    std::string token;
    if (!tolm_bearer_credentials(authorization.c_str(), token)) {
        TOLM_LOG_ERROR(log_id, "[%d] get jwtToken ' ' failed!", log_id);
        code = INNER_API_NO_AUTHORIZATION;
        msg = "No bear token";
        return -1;
    }
    for (const std::string &secret : secrets) {
        JwtClaims jwt;
        // A token that fails under one secret is tried under the next, so callers still signing
        // with another listed secret get through during a change of secrets.
        if (jwt_decode_verified(token, secret, jwt) != 0) continue;
        // Interface tokens of the platform carry their expiry as qorvExp
        // and name their issuer; one without either is not accepted.
        const char *exp = jwt_grant_text(jwt, "qorvExp");
        const char *iss = jwt_grant_text(jwt, "qorvIss");
        int64_t when = 0;
        // The expiry must lie strictly after now: with now_unix 1000, an expiry that parses to
        // 1000 is refused and 1001 passes. A missing claim, an empty issuer or an unparsable time
        // is refused as well.
        bool ok = exp && iss && iss[0] != '\0' && tolm_parse_rfc3339(exp, when) == 0 && when > (int64_t)now_unix;
        if (ok) return 0;
        TOLM_LOG_ERROR(log_id, "[%d] bearer token expired or without issuer", log_id);
        // The signature has already matched here, so another secret could not mend the claims; the
        // loop ends and the token is refused.
        break;
    }
    TOLM_LOG_ERROR(log_id, "[%d] get jwtToken verify failed!", log_id);
    code = INNER_API_TOKEN_REFUSED;
    msg = "Bear token verify failed";
    return -1;
}

void InnerHttpServer::HandleGetUrl(const std::string &play_mode, const Kirnet::HttpRequestPtr &req,
                                   Kirnet::HttpResponsePtr &resp)
{
    OvqConfig &cfg = m_config;
    int code = 0;
    std::string msg;
    if (VerifyBearer(m_log_id, req->header->get("Authorization"), cfg.GetJwtInterfaceVerifySecrets(),
                     (uint64_t)time(nullptr), code, msg) != 0) {
        answer(resp, 401, code, msg);
        return;
    }
    if (!m_add) {
        answer(resp, 500, INNER_API_SERVER_ERROR, "Server internal error");
        return;
    }
    // The route's play mode replaces whatever the caller wrote, so that
    // the stored description (memory and Redis) grants exactly that mode.
    std::string description = url_token_description_with_play_mode(req->body, play_mode);
    JwtCfg stream = cfg.GetJwtStreamCfg();
    bool stored = !description.empty() && m_add(description, stream.cur_passwd);
    // A description not stored under the current stream secret gets a second try under the old
    // one, if there is one. An empty description skips both tries and is answered 500.
    if (!stored && !description.empty() && !stream.old_passwd.empty()) stored = m_add(description, stream.old_passwd);
    if (!stored) {
        // Callers read a refused description as a server error (500, 1006),
        // the same answer as a store that is missing or cannot write.
        answer(resp, 500, INNER_API_SERVER_ERROR, "Server internal error");
        return;
    }
    // What the URLs need, from the description the store accepted.
    MediaSessionInfo info;
    // The cJSON getters and type checks accept null, so a failed parse or a missing field yields
    // empty strings here. The strings belong to the tree and must be taken before cJSON_Delete.
    cJSON *root = cJSON_ParseWithLength(description.data(), description.size());
    const cJSON *dev = cJSON_GetObjectItemCaseSensitive(root, "device_id");
    const cJSON *tok = cJSON_GetObjectItemCaseSensitive(root, "url_token");
    const cJSON *need = cJSON_GetObjectItemCaseSensitive(root, "need_create_url");
    info.device_id = cJSON_IsString(dev) ? dev->valuestring : "";
    info.url_token = cJSON_IsString(tok) ? tok->valuestring : "";
    // Only a literal JSON false, or leaving the field out, turns URL creation off; 0, null or the
    // string "false" all count as a request for URLs. Without URLs the answer is still 200, but
    // has no "data".
    info.need_create_url = need != nullptr && !cJSON_IsFalse(need);
    info.play_mode = play_mode;
    cJSON_Delete(root);
    std::string url, inner;
    if (info.need_create_url) {
        std::vector<ServerAddrCfg> servers = cfg.GetTolmServerCfg();
        if (servers.empty()) {
            TOLM_LOG_ERROR(m_log_id, "[%d] no tolm_server entry to build play urls from", m_log_id);
            answer(resp, 500, INNER_API_SERVER_ERROR, "Server internal error");
            return;
        }
        GeneratorStreamUrl(servers[0], info, url, inner);
    }
    answer(resp, 200, INNER_API_SUCCESS, "Success", url, inner);
}

std::string InnerHttpServer::EscapeUrlPart(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: bytes from 0x80 up would be negative as a signed char and index
    // outside hex. For example "/" is 0x2F, so the digits at 2 and 15 give "%2F".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void InnerHttpServer::GeneratorStreamUrl(const ServerAddrCfg &server, const MediaSessionInfo &info, std::string &url,
                                         std::string &inner_url)
{
    // Both URLs share this tail and differ only in the host. Port 9000, mode "live", device
    // "cam/1" and token "a=b" give ":9000/live/cam%2F1?token=a%3Db".
    std::string tail = ":" + std::to_string(server.port) + "/" + EscapeUrlPart(info.play_mode) + "/" +
                       EscapeUrlPart(info.device_id) + "?token=" + EscapeUrlPart(info.url_token);
    url = "tolm://" + server.wan_addr + tail;
    inner_url = "tolm://" + server.lan_addr + tail;
}

std::string InnerHttpServer::GenerateCommonResp(int code, const std::string &msg, const std::string &url,
                                                const std::string &inner_url)
{
    cJSON *o = cJSON_CreateObject();
    if (!o) return std::string();
    cJSON_AddNumberToObject(o, "code", code);
    cJSON_AddStringToObject(o, "msg", msg.c_str());
    // One URL is enough to produce "data"; the other field is then present as an empty string.
    if (!url.empty() || !inner_url.empty()) {
        cJSON *d = cJSON_AddObjectToObject(o, "data");
        cJSON_AddStringToObject(d, "url", url.c_str());
        cJSON_AddStringToObject(d, "inner_url", inner_url.c_str());
    }
    char *t = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    // If cJSON cannot allocate the text, the body is empty rather than built from a null pointer.
    std::string out = t ? t : "";
    cJSON_free(t);
    return out;
}

}  // namespace Brakmont
