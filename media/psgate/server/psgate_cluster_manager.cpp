#include "psgate_cluster_manager.h"

#include <cjson/cJSON.h>

#include "base/tolm_log.h"
#include "base/tolm_utils.h"
#include "net/tolm_server.h"
#include "psgate_config.h"
#include "psgate_server.h"

namespace {

// Connect, send and receive limits of one post; together well below the
// 6 s period, so a silent agent does not stretch it.
constexpr int kConnectMs = 2000;
constexpr int kSendMs = 1500;
constexpr int kRecvMs = 2000;

}  // namespace

PsgateClusterManager::PsgateClusterManager(int id, PsgateServer *server)
    : HttpClusterManager(id, server), m_id(id), m_ps_server(server)
{
    set_post_timeouts(kConnectMs, kRecvMs, kSendMs);
}

PsgateClusterManager::~PsgateClusterManager() { stop(); }

int PsgateClusterManager::start()
{
    if (is_started()) return 0;
    const PsgateConfig *cfg = &m_ps_server->psgate_config();
    m_service_name = cfg->get_payload_service_name();
    m_service_id = getFirstETHMac();
    m_service_ip = cfg->get_module_wan_ip("tolm");
    m_idc_id = cfg->get_payload_idc_id();
    m_http_ip = cfg->get_http_server_addr();
    m_http_port = std::to_string(cfg->get_http_server_port());
    m_operator = cfg->get_payload_operator();
    m_lan_addr = cfg->get_module_lan_ip("tolm");
    m_addr_type = std::to_string(cfg->get_duv_net_type());
    m_tcp_port = std::to_string(cfg->get_module_listen_port("tolm"));
    m_node_type = std::to_string(cfg->get_duv_node_type());
    m_agent_ip = cfg->get_agent_service_ip();
    m_agent_port = cfg->get_agent_service_port();
    m_jwt_timeout = cfg->get_duv_jwt_timeout();
    return HttpClusterManager::start();
}

std::string PsgateClusterManager::cluster_report_data()
{
    int64_t payload = m_ps_server ? m_ps_server->get_server_payload() : 0;
    // Built with the JSON library, so no configured text can break the
    // record; every value is a string, members in the agent's order.
    cJSON *o = cJSON_CreateObject();
    if (!o) return std::string();
    auto add = [o](const char *k, const std::string &v) { cJSON_AddStringToObject(o, k, v.c_str()); };
    add("service_name", m_service_name);
    add("service_id", m_service_id);
    add("service_ip", m_service_ip);
    add("idc_id", m_idc_id);
    add("local_http_ip", m_http_ip);
    add("local_http_port", m_http_port);
    add("operator", m_operator);
    add("payload", std::to_string(payload));
    add("addr", m_service_ip);
    add("lan_addr", m_lan_addr);
    add("addr_type", m_addr_type);
    add("tcp_port", m_tcp_port);
    add("node_type", m_node_type);
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text) return std::string();
    std::string body(text);
    cJSON_free(text);
    // The agent reads records of at most 512 characters.
    if (body.size() > PSGATE_HEARTBEAT_RECORD_MAX) {
        TOLM_LOG_ERROR(m_id, "heartbeat record too long (%zu), configured texts too long", body.size());
        return std::string();
    }
    TOLM_LOG_DEBUG(m_id, "send_http_req_to_agent payload:%s", body.c_str());
    return body;
}

std::string PsgateClusterManager::report_url(const std::string &action) const
{
    // psgate's own rule: TLS towards any agent but the local one.
    return tolm_agent_service_url(m_agent_ip == "127.0.0.1" ? "http" : "https", m_agent_ip, m_agent_port, "psgate",
                                  action);
}
