/*
 * Keeps a server listed with the key agent by posting a JSON service record from a thread of its
 * own. run() drives the work: cluster_report() builds the URL, the record and a fresh bearer
 * token, sends them through a blocking client and leaves the answer's HTTP status and JSON code in
 * atomics, from which run() decides whether registration is done. The token and URL helpers at the
 * top need no manager object. stop() raises a flag, wakes the thread out of its wait and then
 * waits for it to end.
 */
#include "platform/http_cluster_manager.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <ctime>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "config/tolm_config.h"
#include "httpc/https_client.h"
#include "platform/jwt_helper.h"
#include "securec.h"

std::string tolm_make_interface_token(TolmConfig &cfg, int log_tag, int lifetime_s, const std::string &issuer)
{
    // This is a local copy of the secret in clear text, so it is overwritten below as soon as the
    // token is signed. The size test is needed because an empty string has no first byte to clear.
    std::string secret = cfg.get_jwt_interface_current_encrypt_passwd();
    std::string token = tolm_make_interface_token_with(log_tag, secret, lifetime_s, issuer);
    if (!secret.empty()) memset_s(&secret[0], secret.size(), 0, secret.size());
    return token;
}

// Builds the grants as a JSON text and has generate_jwt_token sign it. Each failure gives an empty
// text, which callers take as "no token". The key is copied first so that the copy can be wiped on
// every path that made one.
std::string tolm_make_interface_token_with(int log_tag, const std::string &key, int lifetime_s,
                                           const std::string &issuer)
{
    if (key.empty()) return std::string();
    std::string secret = key;
    TolmTime now = TolmTime::now();
    // A zero or negative lifetime counts as 0, so the expiry is then the issue time itself. With
    // now at 1000, a lifetime of 60 gives 1060 and one of -5 gives 1000.
    TolmTime exp = TolmTime::seconds(now.to_second() + (uint64_t)(lifetime_s > 0 ? lifetime_s : 0));
    std::string iat_text = now.to_rfc3339() ? now.to_rfc3339() : "";
    std::string exp_text = exp.to_rfc3339() ? exp.to_rfc3339() : "";
    char grants[256];
    int n = snprintf_s(grants, sizeof(grants), sizeof(grants) - 1,
                       "{\"qorvExp\":\"%s\",\"qorvIat\":\"%s\",\"qorvIss\": \"%s\"}", exp_text.c_str(),
                       iat_text.c_str(), issuer.c_str());
    // snprintf_s returns a negative value when the text does not fit the 255 usable characters,
    // for example with a very long issuer. No token is made then, rather than one signed over
    // cut-off JSON.
    if (n < 0) {
        memset_s(&secret[0], secret.size(), 0, secret.size());
        return std::string();
    }
    char *tok = generate_jwt_token(log_tag, grants, secret.data(), (int)secret.size());
    memset_s(&secret[0], secret.size(), 0, secret.size());
    if (!tok) return std::string();
    // The token is copied into a string first, because the C text must go back through
    // jwt_token_free.
    std::string out(tok);
    jwt_token_free(tok);
    return out;
}

std::string tolm_agent_scheme(TolmConfig &cfg)
{
    if (cfg.get_agent_api_service_addr() != "127.0.0.1" && !cfg.get_http_server_cert_path().empty() &&
        !cfg.get_http_server_key_path().empty() && !cfg.get_http_server_key_passwd_decrypted().empty())
        return "https";
    return "http";
}

// Joins the parts as they are, without escaping, so service and action must already be valid URL
// path text.
std::string tolm_agent_service_url(const std::string &scheme, const std::string &host, uint16_t port,
                                   const std::string &service, const std::string &action)
{
    return scheme + "://" + host + ":" + std::to_string(port) + "/v1/service/" + service + "/" + action;
}

// The configuration pointer is taken once, here, so the server must exist already and its
// configuration object must outlive the manager. Without a server the shared unconfigured object
// stands in, and m_config is never null.
HttpClusterManager::HttpClusterManager(int log_tag, ClusterServerFigures *server)
    : m_log_tag(log_tag), m_server(server), m_config(server ? &server->registered_config() : &tolm_unconfigured())
{
}

HttpClusterManager::HttpClusterManager(int log_tag, TolmConfig &config)
    : m_log_tag(log_tag), m_server(nullptr), m_config(&config)
{
}

// By now the derived part of a variant is already destroyed, while run() calls virtual methods. A
// variant that overrides them therefore has to call stop() in its own destructor.
HttpClusterManager::~HttpClusterManager() { stop(); }

TolmConfig &HttpClusterManager::config() const { return *m_config; }

int HttpClusterManager::start()
{
    if (m_started) return 0;
    // Cleared before the thread exists; a flag left over from an earlier stop() would end run() at
    // once.
    m_stop = false;
    if (!m_thread.create(&HttpClusterManager::thread_entry, this)) {
        TOLM_LOG_ERROR(m_log_tag, "ClusterManager create thread error");
        return -1;
    }
    m_started = true;
    return 0;
}

void HttpClusterManager::stop()
{
    // The flag is set before the wakeup, so that the woken thread finds it. m_started makes a
    // second call, such as the destructor's after an explicit stop, skip the release.
    m_stop = true;
    m_wake.notify();
    if (m_started) {
        m_thread.release();
        m_started = false;
    }
}

void *HttpClusterManager::thread_entry(void *arg)
{
    static_cast<HttpClusterManager *>(arg)->run();
    return nullptr;
}

uint64_t HttpClusterManager::now_seconds() const { return (uint64_t)time(nullptr); }

int HttpClusterManager::token_lifetime_s() const { return config().get_jwt_timeout(); }

std::string HttpClusterManager::make_bearer_token()
{
    return tolm_make_interface_token(config(), m_log_tag, token_lifetime_s(), token_issuer());
}

void HttpClusterManager::run()
{
    // Starting from 0 makes the first heartbeat due at once, right after registration.
    uint64_t last_heartbeat = 0;
    while (!m_stop) {
        while (registers_first() && !m_registered && !m_stop) {
            // Registration counts once the agent has taken the record: a
            // complete answer with HTTP 200 and code 1000.  An error answer
            // is tried again, so the server does not stay out of the registry.
            if (cluster_report("register") == 0 && m_last_status == 200 && m_last_code == 1000) {
                m_registered = true;
                break;
            }
            TOLM_LOG_WARN(m_log_tag, "cluster register failed, status:%d, code:%d, retry", m_last_status.load(),
                          m_last_code.load());
            m_wake.wait_ms(1000);
        }
        if (m_stop) break;
        uint64_t now = now_seconds();
        // Whole seconds and a strict comparison give a post every 6 s for a period of 5: after one
        // at 100, 105 is too early and 106 is due. If the clock steps back, the unsigned
        // difference wraps to a huge value and a heartbeat goes out immediately.
        if (now - last_heartbeat > (uint64_t)m_heartbeat_period) {
            if (cluster_report("heartbeat") != 0)
                TOLM_LOG_ERROR(m_log_tag, "cluster_work_thread cluster_report heartbeat error! ignore");
            else if (m_last_status != 200)
                TOLM_LOG_WARN(m_log_tag, "cluster heartbeat answered status:%d, code:%d", m_last_status.load(),
                              m_last_code.load());
            // Set after a failed heartbeat too, so a failure is not retried before the next
            // period.
            last_heartbeat = now;
        } else {
            // Asleep until the heartbeat is due (a stop wakes it at once),
            // rechecking the clock at least once a second.
            m_wake.wait_ms(1000);
        }
    }
}

std::string HttpClusterManager::report_url(const std::string &action) const
{
    TolmConfig *cfg = &config();
    return tolm_agent_service_url(tolm_agent_scheme(*cfg), cfg->get_agent_api_service_addr(),
                                  cfg->get_agent_api_service_port(), "playhub", action);
}

// The return value tells only whether an answer arrived; an HTTP 500 also returns 0, and callers
// must look at the status and code.
int HttpClusterManager::cluster_report(const std::string &action)
{
    // Reset first, so that an early return cannot leave the previous answer's values for run() to
    // read as a success.
    m_last_status = -1;
    m_last_code = 0;
    std::string url = report_url(action);
    if (url.empty()) {
        TOLM_LOG_ERROR(m_log_tag, "cluster report url too long");
        return -1;
    }
    std::string body = cluster_report_data();
    if (body.empty()) {
        TOLM_LOG_ERROR(m_log_tag, "cluster report %s: no service record", action.c_str());
        return -1;
    }
    std::string token = make_bearer_token();
    if (token.empty()) {
        TOLM_LOG_ERROR(m_log_tag, "generate_jwt_token error");
        return -1;
    }
    HttpRequest req(m_log_tag, "POST", url.c_str());
    std::string auth = "Bearer " + token;
    req.set_headers("Authorization", auth.c_str());
    req.set_headers("Content-Type", "application/json");
    memset_s(&auth[0], auth.size(), 0, auth.size());
    memset_s(&token[0], token.size(), 0, token.size());
    HttpsClient client(m_log_tag);
    if (m_connect_ms > 0 || m_recv_ms > 0 || m_send_ms > 0) client.set_timeout(m_connect_ms, m_recv_ms, m_send_ms);
    int ret = client.http_do_request(&req, body.data(), (int)body.size());
    // Counts requests that were attempted. The returns above, for a missing URL, record or token,
    // are not counted.
    m_reports.fetch_add(1);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_tag, "cluster report %s failed, ret:%d", action.c_str(), ret);
        return -1;
    }
    m_last_status = req.get_resp_status();
    int blen = 0;
    const char *b = req.get_resp_body(&blen);
    if (b && blen > 0) {
        cJSON *j = cJSON_ParseWithLength(b, (size_t)blen);
        // A body that is not JSON or has no numeric "code" leaves m_last_code at 0. The cJSON
        // calls used here accept null, so a failed parse needs no branch of its own.
        cJSON *code = j ? cJSON_GetObjectItemCaseSensitive(j, "code") : nullptr;
        if (cJSON_IsNumber(code)) m_last_code = code->valueint;
        cJSON_Delete(j);
    }
    TOLM_LOG_DEBUG(m_log_tag, "cluster report %s, status:%d, code:%d", action.c_str(), m_last_status.load(),
                   m_last_code.load());
    return 0;
}

std::string HttpClusterManager::cluster_report_data()
{
    TolmConfig *cfg = &config();
    uint64_t bytes = m_server ? m_server->registered_recv_bytes() : 0;
    // The byte counter is compared with its value when the record was last built, whether or not
    // that post got through. A counter that went down gives 0 instead of a wrapped difference.
    uint64_t diff = bytes >= m_last_recv_bytes ? bytes - m_last_recv_bytes : 0;
    m_last_recv_bytes = bytes;
    // Kilobits per second over the heartbeat period: 64000 new bytes are 512000 bits, over 5 s
    // 102400, divided by 1024 gives "100.00".
    double kbps = (double)diff * 8.0 / (double)CLUSTER_HEARTBEAT_PERIOD_S / 1024.0;
    std::string rtmp_wan = cfg->get_module_wan_ip("rtmp");
    std::string rtmp_lan = cfg->get_module_lan_ip("rtmp");
    unsigned rtmp_port = cfg->get_module_listen_port("rtmp");
    unsigned rtsp_port = cfg->get_module_listen_port("rtsp");
    char payload[64];
    snprintf_s(payload, sizeof(payload), sizeof(payload) - 1, "%.2f", kbps);

    // Built with the JSON library so that no configured text can break the
    // record's syntax; every value is a JSON string, members in order.
    cJSON *o = cJSON_CreateObject();
    if (!o) return std::string();
    // cJSON copies the text it is given, so the temporaries passed below may die after each call.
    auto add = [o](const char *k, const std::string &v) { cJSON_AddStringToObject(o, k, v.c_str()); };
    add("service_name", cfg->get_service_name());
    add("service_id", cfg->get_service_id());
    add("service_ip", rtmp_wan);
    add("idc_id", cfg->get_idc_id());
    add("local_http_ip", cfg->get_http_server_addr());
    add("local_http_port", std::to_string(cfg->get_http_server_port()));
    add("operator", cfg->get_operator());
    add("payload", payload);
    add("addr", rtmp_wan);
    add("lan_addr", rtmp_lan);
    add("addr_type", std::to_string(cfg->values()->m_playhub_addr_type));
    add("tcp_port", std::to_string(rtmp_port));
    add("rtmp_tcp_port", std::to_string(rtmp_port));
    add("rtsp_tcp_port", std::to_string(rtsp_port));
    add("node_type", std::to_string(cfg->get_node_type()));
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text) return std::string();
    std::string out(text);
    cJSON_free(text);
    // Only a warning: a longer record is still returned whole and sent.
    if (out.size() > CLUSTER_RECORD_MAX)
        TOLM_LOG_WARN(m_log_tag, "cluster record longer than %d characters: %zu", CLUSTER_RECORD_MAX, out.size());
    return out;
}
