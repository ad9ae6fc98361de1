#include "manager/cluster_manager.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include "base/tolm_utils.h"
#include "config/tolm_config.h"

namespace Brakmont {

// Its URL, record and bearer are bridgeline's own (the OvqConfig getters);
// the framework's readers get the framework's face of the same object.
HttpClusterManager::HttpClusterManager(int log_id, OvqConfig &config)
    : ::HttpClusterManager(log_id, config), m_log_id(log_id), m_config(config)
{
}

HttpClusterManager::~HttpClusterManager() { stop(); }

std::string HttpClusterManager::AgentScheme(const std::string &agent_address)
{
    if (agent_address == "localhost" || agent_address == "::1") return "http";
    struct in_addr a;
    if (inet_pton(AF_INET, agent_address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) return "http";
    return "https";
}

std::string HttpClusterManager::report_url(const std::string &action) const
{
    AgentApiServerCfg agent = m_config.GetAgentApiServerCfg();
    return tolm_agent_service_url(AgentScheme(agent.address), agent.address, agent.port, "bridgeline", action);
}

int HttpClusterManager::token_lifetime_s() const { return m_config.GetOvqDuvCfg().jwt_timeout; }

std::string HttpClusterManager::make_bearer_token()
{
    std::string secret = m_config.GetJwtInterfaceCurEncryptPasswd();
    std::string token = tolm_make_interface_token_with(m_log_id, secret, token_lifetime_s(), token_issuer());
    for (char &c : secret) c = '\0';
    return token;
}

std::string HttpClusterManager::ReportBody(const OvqConfig::Values &v, const std::string &service_id)
{
    ServerAddrCfg first;
    if (!v.tolm_servers.empty()) first = v.tolm_servers[0];
    cJSON *o = cJSON_CreateObject();
    if (!o) return std::string();
    auto add = [o](const char *k, const std::string &val) { cJSON_AddStringToObject(o, k, val.c_str()); };
    add("service_name", v.duv.service_name);
    add("service_id", service_id);
    add("service_ip", first.wan_addr);
    add("idc_id", v.duv.idc_id);
    add("local_http_ip", v.http.addr);
    add("local_http_port", std::to_string(v.http.port));
    add("operator", v.duv.op);
    add("addr", first.wan_addr);
    add("lan_addr", first.lan_addr);
    add("addr_type", std::to_string(v.duv.addr_type));
    add("tcp_port", std::to_string(first.port));
    add("node_type", std::to_string(v.duv.node_type));
    char *text = cJSON_Print(o);
    cJSON_Delete(o);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

std::string HttpClusterManager::cluster_report_data()
{
    return ReportBody(*m_config.Snapshot(), getFirstETHMac());
}

}  // namespace Brakmont
