// The register client of centre mode: the media servers' registrations in a
// Nacos registry (the healthy instances of the kind, in the configured group
// and namespace, over all clusters).  An instance's key is "PAAS:" + kind +
// ":" + its IP and its registration is its metadata map as one JSON object.
// Lookups by address are not supported by the registry layout.
//
// Threads: safe for concurrent use after Init (svc::registry::NacosHTTP).
#pragma once

#include "registry/nacos_http.h"
#include "urlsmith/register_center/register_client.h"

namespace urlsmith::register_center {

class nacosClient : public RegisterClientInterface {
public:
    // Options of svc::registry::NacosHTTP ("scheme", "ip", "port",
    // "user_name", "password", "namespace_id", "group_name"; "log_path" is
    // accepted and not needed).  No options: "invalid options".
    svc::Error Init(const Options &options) override;
    svc::Error FindInstances(const std::string &kind, std::vector<ServiceInstance> &out) override;
    // Always "not support".
    svc::Error FindInstanceByIP(const std::string &kind, const std::string &ip, ServiceInstance &out) override;

private:
    svc::registry::NacosHTTP m_http;
};

// The options for the Nacos client from the configuration.
Options NacosOptions();

}  // namespace urlsmith::register_center
