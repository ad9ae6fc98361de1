/*
 * Supplies dash's part of cluster reporting: the agent address and a JSON body describing the
 * service and its load. The load is the bit rate sent since the previous body was built, so the
 * byte total is carried from one call to the next.
 */
#include "dash_cluster_manager.h"

#include <cjson/cJSON.h>

#include <cstdio>

#include "dash_config.h"
#include "net/tolm_server.h"
#include "securec.h"

DashClusterManager::DashClusterManager(int log_tag, TolmServer *server, const DashConfig &config)
    : HttpClusterManager(log_tag, server), m_dash_server(server), m_dash_config(config)
{
}

// Stopping here comes before this class's own members are destroyed.
DashClusterManager::~DashClusterManager() { stop(); }

std::string DashClusterManager::report_url(const std::string &action) const
{
    auto v = m_dash_config.dash_values();
    return tolm_agent_service_url(tolm_agent_scheme(config()), v->sec.cluster_agent.ip, v->sec.cluster_agent.port, "dash", action);
}

std::string DashClusterManager::cluster_report_data()
{
    const DashConfig *cfg = &m_dash_config;
    auto v = cfg->dash_values();
    // Players are what dash serves: its load is what it sends.
    uint64_t bytes = 0;
    if (m_dash_server) {
        for (TolmWorker *w : m_dash_server->get_workers()) bytes += w->get_sent_bytes();
    }
    // A total below the previous one counts as no traffic, since the unsigned subtraction would
    // otherwise wrap to a huge load.
    uint64_t diff = bytes >= m_last_bytes ? bytes - m_last_bytes : 0;
    m_last_bytes = bytes;
    // The divisor assumes one call per heartbeat, so an extra call in between would distort the
    // figure. With a 10-second period, 1280000 bytes would give 1000.00.
    double kbps = (double)diff * 8.0 / (double)CLUSTER_HEARTBEAT_PERIOD_S / 1024.0;
    char payload[64];
    snprintf_s(payload, sizeof(payload), sizeof(payload) - 1, "%.2f", kbps);

    cJSON *o = cJSON_CreateObject();
    if (!o) return std::string();
    auto add = [o](const char *k, const std::string &val) { cJSON_AddStringToObject(o, k, val.c_str()); };
    add("service_name", v->service_name);
    add("service_id", cfg->get_service_id());
    add("service_ip", v->hls_wan_ip);
    add("idc_id", v->idc_id);
    add("local_http_ip", v->sec.http.addr);
    add("local_http_port", std::to_string(v->sec.http.port));
    add("operator", v->op);
    add("payload", payload);
    add("addr", v->hls_wan_ip);
    add("lan_addr", v->hls_lan_ip);
    add("addr_type", std::to_string(v->net_type));
    add("tcp_port", std::to_string(v->hls_listen));
    add("tls_port", std::to_string(v->hls_listen_tls));
    add("node_type", std::to_string(v->node_type));
    char *text = cJSON_PrintUnformatted(o);
    // The printed text is separate from the tree, which is therefore released even when printing
    // failed.
    cJSON_Delete(o);
    if (!text) return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
}
