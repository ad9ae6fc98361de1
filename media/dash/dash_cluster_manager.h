// dash's registration with the cluster agent: the framework's
// HttpClusterManager posting to "/v1/service/dash/register|heartbeat" with
// dash's service record (address fields from the hls module) and a bearer
// token issued by "dash".
//
// Threads: its own thread after start(); stop() from the owner.
#pragma once

#include <string>

#include "platform/http_cluster_manager.h"

class DashConfig;
class TolmServer;

class DashClusterManager : public HttpClusterManager {
public:
    // `config` gives dash's record (the server's configuration; it outlives
    // the manager); `server` its load (null: none).
    DashClusterManager(int log_tag, TolmServer *server, const DashConfig &config);
    ~DashClusterManager() override;

    std::string report_url(const std::string &action) const override;
    std::string cluster_report_data() override;
    std::string token_issuer() const override { return "dash"; }

private:
    TolmServer *m_dash_server;
    const DashConfig &m_dash_config;
    uint64_t m_last_bytes = 0;
};
