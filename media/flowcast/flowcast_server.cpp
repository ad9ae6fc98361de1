/*
 * Supplies the flowcast-specific objects that the framework's server asks for through its create_*
 * hooks: connections by listener type, workers, the token manager and the cluster manager. For a
 * play-URL request, FlowcastConnHttpd registers the token with the server's token manager, then
 * builds a public and an internal URL from the configured module addresses. FlowcastClusterManager
 * builds its JSON record from the same configuration plus the server's received-byte counter. The
 * URL and route tables are plain functions that keep no state.
 */
#include "flowcast_server.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdio>
#include <new>
#include <utility>

#include "base/tolm_log.h"
#include "base/tolm_utils.h"
#include "config/tolm_config.h"
#include "flowcast_config.h"
#include "flowcast_source.h"
#include "flowcast_worker.h"
#include "flv_httpd.h"
#include "platform/media_url_token.h"
#include "stream/tolm_upstream.h"
#include "ws_flv_conn.h"

// The base is built first and is handed the hub factory; m_flowcast_config is not yet bound while
// TolmServer's constructor runs, so nothing called from there may use flowcast_config().
FlowcastServer::FlowcastServer(FlowcastConfig &config)
    : TolmServer(config, create_flowcast_source, tolm_upstream_factory()), m_flowcast_config(config)
{
    // The issuer of its playback-service requests and the protocol word of
    // its usage records.
    set_service_words("fcast", "flv");
}

// Threads are stopped here and not left to the base destructor: once this body ends the object is
// only a TolmServer, and virtual calls no longer reach the overrides of this class.
FlowcastServer::~FlowcastServer() { stop_threads(); }

int FlowcastServer::listen_flv_http_stream(const std::string &addr, uint16_t port)
{
    return listen_one(FLOWCAST_LISTENER_FLV_HTTP, addr, port);
}

int FlowcastServer::listen_flv_tls_http_stream(const std::string &addr, uint16_t port)
{
    return listen_one(FLOWCAST_LISTENER_FLV_HTTPS, addr, port);
}

int FlowcastServer::listen_ws_stream(const std::string &addr, uint16_t port)
{
    return listen_one(FLOWCAST_LISTENER_WS, addr, port);
}

// The type given to listen_one selects the connection class here, so a new listener kind needs a
// case as well. The nothrow form returns null when memory runs out, and the caller has to expect
// that. Types not known here go to the framework.
TolmConnection *FlowcastServer::create_connection(int type, int fd, int log_handle)
{
    switch (type) {
    case TOLM_LISTENER_HTTP:
        return new (std::nothrow) FlowcastConnHttpd(fd, log_handle, this);
    case FLOWCAST_LISTENER_FLV_HTTP:
        return new (std::nothrow) FlvHttpdConn(fd, log_handle, this);
    case FLOWCAST_LISTENER_FLV_HTTPS:
        return new (std::nothrow) FlvHttpSdConn(fd, log_handle, this);
    case FLOWCAST_LISTENER_WS:
        return new (std::nothrow) WebSocketConnection(fd, log_handle, this);
    default:
        return TolmServer::create_connection(type, fd, log_handle);
    }
}

bool FlowcastServer::admit_unidentified(int type, int fd, uint32_t peer_addr)
{
    // The control API's callers are the platform's own services; a flood of
    // players must not shut them out (nor they the players).
    if (type == TOLM_LISTENER_HTTP) return true;
    // Players of all three listener kinds are subject to the framework's limits.
    return TolmServer::admit_unidentified(type, fd, peer_addr);
}

TolmWorker *FlowcastServer::create_worker(int log_handle)
{
    return new (std::nothrow)
        FlowcastWorker(log_handle, m_flow_stat, get_source_creator(), FlowcastWorker::flowcast_policy());
}

// The prefix keeps flowcast's tokens under their own keys in Redis. Changing it makes tokens
// already stored under the old prefix impossible to find.
MediaUrlTokenManager *FlowcastServer::create_token_manager(int log_tag)
{
    UrlTokenStoreRules rules;
    rules.redis_prefix = FLOWCAST_TOKEN_REDIS_PREFIX;
    return new (std::nothrow) MediaUrlTokenManager(log_tag, this, std::move(rules));
}

HttpClusterManager *FlowcastServer::create_cluster_manager(int log_tag)
{
    return new (std::nothrow) FlowcastClusterManager(log_tag, this);
}

// ---- control API ----

int flowcast_match_route(const std::string &uri)
{
    static const struct {
        const char *text;
        int route;
    } routes[] = {
        {"/v1/paas/flv/disconnect", TOLM_HTTPD_ROUTE_DISCONNECT},
        {"/v1/paas/media/device/get_live_url", TOLM_HTTPD_ROUTE_LIVE},
        {"/v1/paas/fcast/device/get_live_url", TOLM_HTTPD_ROUTE_LIVE},
        {"/v1/paas/media/device/get_vod_url", TOLM_HTTPD_ROUTE_VOD},
        {"/v1/paas/fcast/device/get_vod_url", TOLM_HTTPD_ROUTE_VOD},
        {"/v1/paas/media/device/get_download_url", TOLM_HTTPD_ROUTE_DOWN},
        {"/v1/paas/fcast/device/get_download_url", TOLM_HTTPD_ROUTE_DOWN},
        {"/v1/paas/media/device/get_talk_url", TOLM_HTTPD_ROUTE_TALK},
        {"/v1/paas/fcast/device/get_talk_url", TOLM_HTTPD_ROUTE_TALK},
    };
    // Works on a copy, cut at the first "?" or "#" before the trailing slashes go.
    // "/v1/paas/flv/disconnect/?id=1" becomes "/v1/paas/flv/disconnect/" and then matches without
    // its slash. A lone "/" is kept, and the comparison is exact, including case.
    std::string path = uri;
    size_t q = path.find_first_of("?#");
    if (q != std::string::npos) path.resize(q);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (const auto &r : routes)
        if (path == r.text) return r.route;
    return TOLM_HTTPD_ROUTE_NONE;
}

// Scheme and module are separate because they can differ: "ws_flv" gives scheme "ws" but module
// "wss", whose port and addresses the URL then uses. On false the two outputs are left as they
// were.
bool flowcast_url_protocol(const std::string &protocol, std::string *scheme, std::string *module)
{
    static const struct {
        const char *protocol;
        const char *scheme;
        const char *module;
    } table[] = {
        {"HTTP_FLV", "http", "fcast"},
        {"HTTPS_FLV", "https", "fcasts"},
        {"WSS_FLV", "wss", "wss"},
        // Plain websocket URLs name the websocket listener too.
        {"WS_FLV", "ws", "wss"},
    };
    for (const auto &t : table) {
        if (strcasecmp(protocol.c_str(), t.protocol) == 0) {
            *scheme = t.scheme;
            *module = t.module;
            return true;
        }
    }
    return false;
}

// Registers the token first and builds the URLs after, so -3 can be returned for a token that
// AddUrlToken has already accepted.
int FlowcastConnHttpd::handle_get_url(const std::string &mode, const std::string &body)
{
    MediaUrlTokenManager *mgr = m_server != nullptr ? m_server->get_token_manager() : nullptr;
    if (mgr == nullptr) return -1;
    TolmConfig *cfg = &config();
    std::string secret = cfg->get_jwt_stream_current_passwd();
    TokenParam *param = mgr->AddUrlToken(body, secret);
    // A request that fails with the current stream key is tried once more with the old one, so
    // callers still using the old key keep working across a key change.
    if (param == nullptr) {
        std::string old = cfg->get_jwt_stream_old_passwd();
        param = mgr->AddUrlToken(body, old);
    }
    if (param == nullptr) return -2;
    param->play_mode = mode;
    // The caller wanted the token registered only: success, with no URLs set.
    if (!param->need_create_url) return 0;
    std::string scheme, module;
    if (!flowcast_url_protocol(param->protocol_type, &scheme, &module)) return -3;
    // Both values go into the URL as they are, without escaping, so they are checked first; the
    // token may be longer than the default limit allows.
    if (!tolm_url_id_valid(param->device_id) || !tolm_url_id_valid(param->url_token, 2048)) return -3;
    char tail[TOLM_HTTPD_URL_TAIL_MAX + 1];
    // The part after the host is the same for both URLs, for example
    // ":8080/live/cam1.flv?token=abc" for mode "live" and device "cam1".
    int n = snprintf(tail, sizeof(tail), ":%u/%s/%s.flv?token=%s", static_cast<unsigned>(cfg->get_module_listen_port(module)),
                     param->play_mode.c_str(), param->device_id.c_str(), param->url_token.c_str());
    // snprintf returns the length it needed, not the length it wrote. A result of sizeof(tail) or
    // more means the token was cut, and such a URL must not be handed out.
    if (n < 0 || n >= static_cast<int>(sizeof(tail))) return -3;
    std::string url = scheme + "://" + cfg->get_module_wan_ip(module) + tail;
    std::string inner = scheme + "://" + cfg->get_module_lan_ip(module) + tail;
    // The URLs carry the play token, so they are logged only in masked form.
    TOLM_LOG_INFO(m_log_handle, "generate play url:%s, inner url:%s", mask_token_url(url).c_str(), mask_token_url(inner).c_str());
    set_play_urls(url, inner);
    return 0;
}

int FlowcastConnHttpd::match_route(const std::string &uri) const { return flowcast_match_route(uri); }

void FlowcastConnHttpd::log_failed_request(const std::string &) { TOLM_LOG_ERROR(m_log_handle, "handle http request error."); }

// ---- registration ----

std::string FlowcastClusterManager::report_url(const std::string &action) const
{
    TolmConfig *cfg = &config();
    return tolm_agent_service_url(tolm_agent_scheme(*cfg), cfg->get_agent_api_service_addr(),
                                  cfg->get_agent_api_service_port(), "flowcast", action);
}

// Each call also moves the traffic baseline: m_prev_recv_bytes is replaced, so an extra call
// between two heartbeats would take bytes away from the next record's rate.
std::string FlowcastClusterManager::cluster_report_data()
{
    TolmConfig *cfg = &config();
    uint64_t bytes = m_flow_server != nullptr ? m_flow_server->get_server_recv_bytes() : 0;
    // A counter lower than last time gives 0 instead of wrapping round to a huge unsigned number.
    // The first record counts from 0, so it covers everything received so far.
    uint64_t diff = bytes >= m_prev_recv_bytes ? bytes - m_prev_recv_bytes : 0;
    m_prev_recv_bytes = bytes;
    // Bytes to kilobits per second, with 1024 bits to the kilobit, averaged over the nominal
    // heartbeat period and not the measured time. 1048576 new bytes are 8192 kilobits; a period of
    // 8 s would report "1024.00".
    double kbps = static_cast<double>(diff) * 8.0 / CLUSTER_HEARTBEAT_PERIOD_S / 1024.0;
    char payload[64];
    snprintf(payload, sizeof(payload), "%.2f", kbps);
    std::string wan = cfg->get_module_wan_ip("fcast");
    // A node that serves only HTTPS-FLV has no `fcast` address, so the `fcasts` one stands in. The
    // LAN address below follows the same rule separately.
    if (wan.empty()) wan = cfg->get_module_wan_ip("fcasts");
    std::string lan = cfg->get_module_lan_ip("fcast");
    if (lan.empty()) lan = cfg->get_module_lan_ip("fcasts");
    cJSON *o = cJSON_CreateObject();
    if (o == nullptr) return std::string();
    // Every field, ports and types included, is sent as a JSON string. cJSON copies the text, so
    // temporaries such as std::to_string(...) may be passed.
    auto add = [o](const char *k, const std::string &v) { cJSON_AddStringToObject(o, k, v.c_str()); };
    add("service_name", cfg->get_service_name());
    add("service_id", cfg->get_service_id());
    add("service_ip", wan);
    add("idc_id", cfg->get_idc_id());
    add("local_http_ip", cfg->get_http_server_addr());
    add("local_http_port", std::to_string(cfg->get_http_server_port()));
    add("operator", cfg->get_operator());
    add("payload", payload);
    add("addr", wan);
    add("lan_addr", lan);
    add("addr_type", std::to_string(cfg->get_net_type()));
    add("tcp_port", std::to_string(cfg->get_module_listen_port("fcast")));
    add("tls_port", std::to_string(cfg->get_module_listen_port("fcasts")));
    add("node_type", std::to_string(cfg->get_node_type()));
    // Plain and TLS websocket URLs are both served by the `wss` listener.
    add("ws_tcp_port", std::to_string(cfg->get_module_listen_port("wss")));
    add("wss_tcp_port", std::to_string(cfg->get_module_listen_port("wss")));
    char *text = cJSON_PrintUnformatted(o);
    // The printed text is a buffer of its own, so the object can go before the text is checked;
    // this way it is also freed when printing fails.
    cJSON_Delete(o);
    if (text == nullptr) return std::string();
    std::string out(text);
    // The buffer comes from cJSON's allocator and has to be returned through cJSON_free, after the
    // copy into `out`.
    cJSON_free(text);
    return out;
}
