/*
 * Builds what HttpClusterManager posts to the cluster agent: the URL, from the configured agent
 * address, and a JSON service record. Each record reads the configuration snapshot afresh and
 * turns the growth of the server's received-bytes total since the previous record into a load
 * figure, so building a record has a side effect.
 */
#include "devgate_cluster_manager.h"

#include <cjson/cJSON.h>

#include <cstdio>

#include "base/tolm_log.h"
#include "base/tolm_utils.h"
#include "devgate_config.h"
#include "devgate_server.h"
#include "securec.h"

DevgateClusterManager::DevgateClusterManager(int log_tag, DevgateServer *server)
    : HttpClusterManager(log_tag, server), m_devgate(server)
{
}

// The reporting thread uses the overrides and members of this class, so it has to stop before they
// are destroyed; the base destructor would be too late.
DevgateClusterManager::~DevgateClusterManager() { stop(); }

std::string DevgateClusterManager::report_url(const std::string &action) const
{
    auto v = m_devgate->devgate_config().dev_values();
    return tolm_agent_service_url(tolm_agent_scheme(config()), v->agent_ip, v->agent_port, "devgate", action);
}

// With a period of 5 s, 64000 bytes give 64000 * 8 / 5 / 1024 = "100.00".
std::string DevgateClusterManager::payload_text(uint64_t bytes_since_last)
{
    double kbps = (double)bytes_since_last * 8.0 / (double)CLUSTER_HEARTBEAT_PERIOD_S / 1024.0;
    char text[64];
    snprintf_s(text, sizeof(text), sizeof(text) - 1, "%0.2f", kbps);
    return text;
}

std::string DevgateClusterManager::cluster_report_data()
{
    const DevgateConfig *cfg = &m_devgate->devgate_config();
    auto v = cfg->dev_values();
    uint64_t bytes = m_devgate ? m_devgate->get_devgate_recv_bytes() : 0;
    // A total that went backwards counts as no traffic, where unsigned subtraction would wrap to a
    // huge number: after 5000, a total of 3000 reports 0, and 4000 then reports 1000.
    uint64_t diff = bytes >= m_last_bytes ? bytes - m_last_bytes : 0;
    m_last_bytes = bytes;

    std::string wan = cfg->get_devgate_module_wan_ip("tolm");
    cJSON *o = cJSON_CreateObject();
    if (!o) return std::string();
    auto add = [o](const char *k, const std::string &val) { cJSON_AddStringToObject(o, k, val.c_str()); };
    add("service_name", v->service_name);
    add("service_id", getFirstETHMac());
    add("service_ip", wan);
    add("idc_id", v->idc_id);
    add("local_http_ip", v->http_ip);
    add("local_http_port", std::to_string(v->http_port));
    add("operator", v->op);
    add("payload", payload_text(diff));
    add("addr", wan);
    add("lan_addr", cfg->get_devgate_module_lan_ip("tolm"));
    add("addr_type", std::to_string(v->addr_type));
    add("tcp_port", std::to_string(cfg->get_devgate_module_listen_port("tolm")));
    add("rtmp_port", std::to_string(cfg->get_devgate_module_listen_port("rtmp")));
    add("node_type", std::to_string(v->node_type));
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text) return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
}
