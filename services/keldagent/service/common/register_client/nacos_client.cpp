#include "keldagent/service/common/register_client/nacos_client.h"

#include <nlohmann/json.hpp>

#include "jsonint/json_int.h"
#include "log/log.h"

namespace keld::register_client {

using svc::Error;

namespace {

const char *kTag = "[nacosClient]";

std::string metadataJSON(const Metadata &m)
{
    nlohmann::json j = m;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string nacosClient::FormEscape(const std::string &s) { return svc::registry::NacosHTTP::FormEscape(s); }

Error nacosClient::Init(const Options &options) { return m_http.Init(options); }

std::string nacosClient::instanceForm(const std::string &cluster, const std::string &service, const std::string &ip,
                                      int64_t port, const Metadata &metadata) const
{
    std::string form = "serviceName=" + FormEscape(service) + "&groupName=" + FormEscape(m_http.Group()) +
                       "&ip=" + FormEscape(ip) + "&port=" + std::to_string(port) +
                       "&clusterName=" + FormEscape(cluster) + "&ephemeral=true";
    if (!m_http.Namespace().empty()) form += "&namespaceId=" + FormEscape(m_http.Namespace());
    form += "&metadata=" + FormEscape(metadataJSON(metadata));
    return form;
}

Error nacosClient::RegisterInstance(const std::string &cluster, const std::string &service, const std::string &ip,
                                    int64_t port, const Metadata &metadata)
{
    std::string body;
    Error err = m_http.Call("POST", "/nacos/v1/ns/instance",
                     instanceForm(cluster, service, ip, port, metadata) + "&healthy=true&enabled=true&weight=1.0",
                     body);
    if (err.failed()) svc::log::Warnf("%s RegisterInstance failed, %s", kTag, err.c_str());
    return err;
}

Error nacosClient::SendHeartbeat(const std::string &cluster, const std::string &service, const std::string &ip,
                                 int64_t port, const Metadata &metadata)
{
    nlohmann::json beat;
    beat["serviceName"] = m_http.Group() + "@@" + service;
    beat["ip"] = ip;
    beat["port"] = port;
    beat["cluster"] = cluster;
    beat["metadata"] = metadata;
    beat["scheduled"] = true;
    std::string form = "serviceName=" + FormEscape(service) + "&groupName=" + FormEscape(m_http.Group()) +
                       "&ephemeral=true&beat=" +
                       FormEscape(beat.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!m_http.Namespace().empty()) form += "&namespaceId=" + FormEscape(m_http.Namespace());
    std::string body;
    Error err = m_http.Call("PUT", "/nacos/v1/ns/instance/beat", form, body);
    if (err.ok()) {
        // The registry forgot the instance (it restarted, or the beats
        // stopped long enough): register it again.
        try {
            nlohmann::json j = nlohmann::json::parse(body);
            if (j.is_object() && j.contains("code") && qorv::JsonInt<int64_t>(j["code"]) == 20404)
                return RegisterInstance(cluster, service, ip, port, metadata);
        } catch (const std::exception &) {
        }
    }
    if (err.failed()) svc::log::Warnf("%s SendHeartbeat failed, %s", kTag, err.c_str());
    return err;
}

Error nacosClient::UpdateMetadata(const std::string &cluster, const std::string &service, const std::string &ip,
                                  int64_t port, const Metadata &metadata)
{
    std::string body;
    Error err = m_http.Call("PUT", "/nacos/v1/ns/instance", instanceForm(cluster, service, ip, port, metadata), body);
    if (err.failed()) svc::log::Warnf("%s UpdateMetadata failed, %s", kTag, err.c_str());
    return err;
}

}  // namespace keld::register_client
