// psgate's cluster heartbeat: the framework's HttpClusterManager posting
// this instance's service record to the key agent's route
// "/v1/service/psgate/heartbeat" every 6 s, with a bearer token issued by
// "psgate".  The agent registers or refreshes the record on each post, so
// psgate never registers separately.  Plain HTTP to an agent at 127.0.0.1,
// HTTPS (server certificate verified) to any other address.
//
// Threads: created and started by the server thread; afterwards only its own
// thread touches it, apart from stop(), which the owner calls once.  The
// load figure is read from the server without a lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/http_cluster_manager.h"

class PsgateServer;

constexpr int PSGATE_HEARTBEAT_RECORD_MAX = 512;

class PsgateClusterManager : public HttpClusterManager {
public:
    // `server` (never null) gives the record: its configuration and load.
    PsgateClusterManager(int id, PsgateServer *server);
    ~PsgateClusterManager() override;

    // Reads the record's fixed values and starts the thread (once).  0, or
    // -1 ("ClusterManager create thread error").
    int start();

    // The service record with the current load, as posted; empty when the
    // configured texts make it longer than the agent reads.
    std::string cluster_report_data() override;
    // "http://host:port/v1/service/psgate/<action>" (https unless the agent
    // is 127.0.0.1).
    std::string report_url(const std::string &action) const override;
    std::string token_issuer() const override { return "psgate"; }

protected:
    bool registers_first() const override { return false; }
    int token_lifetime_s() const override { return m_jwt_timeout; }

private:
    int m_id;
    PsgateServer *m_ps_server;
    // Values read once when the thread starts.
    std::string m_service_name, m_service_id, m_service_ip, m_idc_id, m_http_ip, m_http_port, m_operator,
        m_lan_addr, m_addr_type, m_tcp_port, m_node_type, m_agent_ip;
    uint16_t m_agent_port = 0;
    int m_jwt_timeout = 120;
};
