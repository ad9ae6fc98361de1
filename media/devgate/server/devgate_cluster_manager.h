// devgate's registration with the cluster agent: the framework's
// HttpClusterManager posting to "/v1/service/devgate/register|heartbeat"
// with devgate's service record and a bearer token issued by "devgate".
// Registration counts only when the agent answered HTTP 200 with code 1000
// (an error status is not a success); it is retried every second until then,
// and heartbeats follow every 6 s.
//
// Threads: its own thread after start(); stop() from the owner.
#pragma once

#include <string>

#include "platform/http_cluster_manager.h"

class DevgateServer;

class DevgateClusterManager : public HttpClusterManager {
public:
    // `server` (never null) gives the record: its configuration and load.
    DevgateClusterManager(int log_tag, DevgateServer *server);
    ~DevgateClusterManager() override;

    std::string report_url(const std::string &action) const override;
    // The service record (every value a JSON string, built with the JSON
    // library so that no configured text can break it); moves the
    // remembered received-bytes total on.
    std::string cluster_report_data() override;
    std::string token_issuer() const override { return "devgate"; }

    // kbit/s over the 5-second report period, two decimals.
    static std::string payload_text(uint64_t bytes_since_last);

private:
    DevgateServer *m_devgate;
    uint64_t m_last_bytes = 0;
};
