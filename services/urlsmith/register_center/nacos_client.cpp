#include "urlsmith/register_center/nacos_client.h"

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "urlsmith/config/config.h"

namespace urlsmith::register_center {

using svc::Error;

Error nacosClient::Init(const Options &options)
{
    const char *tag = "[nacosClient] Init";
    if (options.empty()) {
        Error err = Error::New("invalid options");
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return err;
    }
    Error err = m_http.Init(options);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return err;
    }
    auto get = [&](const char *k) {
        auto it = options.find(k);
        return it == options.end() ? std::string() : it->second;
    };
    svc::log::Info(tag, get("ip"), get("port"), m_http.Group(), "success");
    return Error();
}

Error nacosClient::FindInstances(const std::string &kind, std::vector<ServiceInstance> &out)
{
    const char *tag = "[nacosClient]FindInstances";
    std::vector<svc::registry::NacosInstance> hosts;
    Error err = m_http.ListHealthyInstances(kind, hosts);
    if (err.failed()) {
        svc::log::Warnf("%s failed, serviceName %s, %s", tag, kind.c_str(), err.c_str());
        return err;
    }
    out.clear();
    for (const auto &h : hosts) {
        const std::string key = "PAAS:" + kind + ":" + h.IP;
        nlohmann::json m = h.Metadata;
        out.push_back({key, m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    }
    return Error();
}

Error nacosClient::FindInstanceByIP(const std::string &, const std::string &, ServiceInstance &)
{
    return Error::New("not support");
}

Options NacosOptions()
{
    const config::Settings s = config::Snapshot();
    return {{"scheme", "http"},
            {"user_name", s.Nacos.Username},
            {"namespace_id", s.Nacos.NamespaceID},
            {"group_name", s.Nacos.Group},
            {"log_path", s.LogPath},
            {"ip", s.Nacos.Host},
            {"port", std::to_string(s.Nacos.Port)},
            {"password", s.Nacos.Password}};
}

}  // namespace urlsmith::register_center
