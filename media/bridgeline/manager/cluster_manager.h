// bridgeline's registration with the site agent: the framework's
// HttpClusterManager posting "/v1/service/bridgeline/register" until the
// agent takes it, then "/v1/service/bridgeline/heartbeat" about every six
// seconds, each with a bearer JWT (qorvExp, qorvIat, qorvIss "bridgeline")
// signed with the current interface secret.
//
// The bearer goes over HTTPS whenever the agent is not on the loopback
// interface; plain HTTP is used only for an agent on this host.
//
// Threads: the framework's "cluster" thread after Start; Stop from the
// owner.
#pragma once

#include <string>

#include "bridgeline_config.h"
#include "platform/http_cluster_manager.h"

namespace Brakmont {

class HttpClusterManager : public ::HttpClusterManager {
public:
    // Over `config`, which outlives the reporter.
    HttpClusterManager(int log_id, OvqConfig &config);
    ~HttpClusterManager() override;

    int Start() { return start(); }
    void Stop() { stop(); }

    std::string report_url(const std::string &action) const override;
    std::string cluster_report_data() override;
    std::string token_issuer() const override { return "bridgeline"; }

    // The report body for the configuration `v` and the interface's
    // hardware address `service_id`.
    static std::string ReportBody(const OvqConfig::Values &v, const std::string &service_id);
    // "http" for an agent on the loopback interface (127.0.0.0/8, ::1,
    // "localhost"), "https" for every other.
    static std::string AgentScheme(const std::string &agent_address);

protected:
    int token_lifetime_s() const override;
    std::string make_bearer_token() override;

private:
    int m_log_id;
    OvqConfig &m_config;
};

}  // namespace Brakmont
