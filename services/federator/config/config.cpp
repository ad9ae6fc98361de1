#include "federator/config/config.h"

#include <yaml-cpp/yaml.h>

#include "config/apollo_client.h"
#include "config/config_monitor.h"
#include "config/keld_agent_client.h"
#include "config/namespace_handlers.h"
#include "config/service_config.h"
#include "config/yaml_fields.h"
#include "log/log.h"

namespace federator::config {

namespace y = svc::config::yaml;
using svc::Error;

// The lifetime of the tokens the gateway signs (qorvExp = now + 60 s).
inline constexpr int64_t kTokenLifetimeSeconds = 60;

ServiceConfig &GetConfig()
{
    static ServiceConfig *c = new ServiceConfig();  // lives until the process ends
    return *c;
}

void ServiceConfig::Reset()
{
    Log = {};
    Apollo = {};
    KeldAgent.Sock.clear();
    Fleetreg.Addr.clear();
    Alertdesk.Addr.clear();
    Rabbitmq = {};
    Sip = {};
    LocalHost = {};
    APIService = {};
    ServiceParam = {};
    Network = {};
    Mysql = {};
    Redis = {};
    JWT.Secret.clear();
    NvxPro = {};
    PaasELBAddr.clear();
    ConfigurationCenter.clear();
    ListenIPList.clear();
    JWTKeyInterface.SetAll("", "", "");
    {
        std::unique_lock<std::shared_mutex> g(JWTKeyInterface.updateLock);
        JWTKeyInterface.effectiveTimestamp = 0;
    }
    JWTKeyInterface.Expire = 0;
}

Snapshot TakeSnapshot()
{
    const ServiceConfig &c = GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    return Snapshot{c.Fleetreg.Addr,  c.PaasELBAddr,         c.APIService.CertPath,
                    c.Sip.GBID,       c.ConfigurationCenter, c.Alertdesk.Addr.empty() ? c.PaasELBAddr : c.Alertdesk.Addr};
}

Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &c)
{
    YAML::Node root;
    Error err = y::ParseMapping(text, root);
    if (err.failed()) return err;
    y::Reader r;
    YAML::Node s;
    y::ReadLogSection(r, root, c.Log);
    y::ReadApolloSection(r, root, c.Apollo);
    r(y::Section(root, "keld_agent", "", s));
    r(y::GetString(s, "sock", "keld_agent", c.KeldAgent.Sock));
    r(y::Section(root, "fleetreg", "", s));
    r(y::GetString(s, "addr", "fleetreg", c.Fleetreg.Addr));
    r(y::Section(root, "alertdesk", "", s));
    r(y::GetString(s, "addr", "alertdesk", c.Alertdesk.Addr));
    y::ReadLoginSection(r, root, "rabbitmq", c.Rabbitmq);

    r(y::Section(root, "sip_config", "", s));
    const char *sp = "sip_config";
    r(y::GetString(s, "gbid", sp, c.Sip.GBID));
    r(y::GetString(s, "ip", sp, c.Sip.IP));
    r(y::GetInt(s, "online_port", sp, c.Sip.OnlinePort));
    r(y::GetInt(s, "lan_port", sp, c.Sip.LanPort));
    r(y::GetInt(s, "wan_port", sp, c.Sip.WanPort));
    r(y::GetInt(s, "request_timeout", sp, c.Sip.RequestTimeout));
    r(y::GetBool(s, "enable_gateway", sp, c.Sip.EnableGateway));
    r(y::GetString(s, "api_listening_ip", sp, c.Sip.APIListeningIP));
    r(y::GetInt(s, "api_listening_port", sp, c.Sip.APIListeningPort));
    r(y::GetString(s, "record_source", sp, c.Sip.RecordSource));
    r(y::GetBool(s, "talk_tcppassive_enable", sp, c.Sip.TalkTCPPassiveEnable));
    r(y::GetInt(s, "answer_keep_ms", sp, c.Sip.AnswerKeepMs));

    r(y::Section(root, "local_host", "", s));
    r(y::GetString(s, "lan_ip", "local_host", c.LocalHost.LanIP));
    r(y::GetString(s, "wan_ip", "local_host", c.LocalHost.WanIP));

    r(y::Section(root, "api_service", "", s));
    r(y::GetString(s, "cert_path", "api_service", c.APIService.CertPath));
    r(y::GetString(s, "key_path", "api_service", c.APIService.KeyPath));
    r(y::GetString(s, "key_passwd", "api_service", c.APIService.KeyPasswd));

    r(y::Section(root, "service_param", "", s));
    const char *pp = "service_param";
    r(y::GetInt(s, "report_federator_info_interval", pp, c.ServiceParam.ReportFederatorInfoInterval));
    r(y::GetInt(s, "check_platform_status_interval", pp, c.ServiceParam.CheckPlatformStatusInterval));
    r(y::GetInt(s, "media_session_timeout", pp, c.ServiceParam.MediaSessionTimeout));
    r(y::GetInt(s, "update_resource_timeout", pp, c.ServiceParam.UpdateResourceTimeout));
    r(y::GetInt(s, "get_recordlist_timeout", pp, c.ServiceParam.GetRecordlistTimeout));
    r(y::GetBool(s, "enable_nvxpro", pp, c.ServiceParam.EnableNvxPro));
    r(y::GetBool(s, "enbale_gb28181", pp, c.ServiceParam.EnableGB28181));
    r(y::GetInt(s, "orgs_tree_single_send_num", pp, c.ServiceParam.OrgsTreeSingleSendNum));
    r(y::GetInt(s, "orgs_tree_send_interval", pp, c.ServiceParam.OrgsTreeSendInterval));
    r(y::GetInt(s, "max_catalog_items", pp, c.ServiceParam.MaxCatalogItems));

    r(y::Section(root, "network", "", s));
    r(y::GetString(s, "cidr", "network", c.Network.CIDR));
    r(y::GetString(s, "excludes", "network", c.Network.Excludes));

    y::ReadLoginSection(r, root, "mysql", c.Mysql);
    r(y::Section(root, "mysql", "", s));
    r(y::GetString(s, "dbname", "mysql", c.Mysql.Name));
    y::ReadRedisSection(r, root, "redis", c.Redis);
    r(y::Section(root, "jwt", "", s));
    r(y::GetString(s, "secret", "jwt", c.JWT.Secret));

    r(y::Section(root, "nvxpro", "", s));
    const char *np = "nvxpro";
    r(y::GetString(s, "api_listening_ip", np, c.NvxPro.APIListeningIP));
    r(y::GetInt(s, "api_listening_port", np, c.NvxPro.APIListeningPort));
    r(y::GetInt(s, "event_listening_port", np, c.NvxPro.EventListeningPort));
    r(y::GetBool(s, "event_listening_enable_ssl", np, c.NvxPro.EventListeningEnableSSL));
    r(y::GetInt(s, "user_keepalive_interval", np, c.NvxPro.UserKeepaliveInterval));
    r(y::GetInt(s, "per_query_devices_num", np, c.NvxPro.PerQueryDevicesNum));
    r(y::GetString(s, "record_source", np, c.NvxPro.RecordSource));
    r(y::GetString(s, "ca_cert_file", np, c.NvxPro.CACertFile));

    r(y::GetString(root, "paas_elb_addr", "", c.PaasELBAddr));
    r(y::GetString(root, "configuration_center", "", c.ConfigurationCenter));
    return r.err;
}

void ApplyDefaults(ServiceConfig &c)
{
    auto atLeast = [](int64_t &v, int64_t d) {
        if (v <= 0) v = d;
    };
    atLeast(c.Sip.RequestTimeout, kDefaultRequestTimeout);
    atLeast(c.ServiceParam.ReportFederatorInfoInterval, kDefaultReportInterval);
    atLeast(c.ServiceParam.MediaSessionTimeout, kDefaultMediaSessionTimeout);
    atLeast(c.ServiceParam.UpdateResourceTimeout, kDefaultUpdateResourceTimeout);
    atLeast(c.ServiceParam.CheckPlatformStatusInterval, kDefaultCheckPlatformStatusInterval);
    atLeast(c.ServiceParam.OrgsTreeSingleSendNum, kDefaultOrgsTreeSingleSendNum);
    atLeast(c.ServiceParam.MaxCatalogItems, kDefaultMaxCatalogItems);
    if (c.ServiceParam.OrgsTreeSendInterval < 0) c.ServiceParam.OrgsTreeSendInterval = 0;
    if (c.ServiceParam.GetRecordlistTimeout <= 0) c.ServiceParam.GetRecordlistTimeout = c.Sip.RequestTimeout;
}

Error LoadConfigFromLocal(const std::string &path)
{
    std::string text;
    Error err = svc::config::ReadWholeFile(path, text);
    if (err.failed()) return err;
    ServiceConfig &c = GetConfig();
    err = UnmarshalServiceConfig(text, c);
    if (err.failed()) return err;
    ApplyDefaults(c);
    err = fillDefaultConfigFromLocal();
    if (err.failed()) return err;
    c.ListenIPList = y::parseListeningIP(c.Sip.IP);
    bool any = false;
    for (const std::string &ip : c.ListenIPList) any = any || !ip.empty();
    if (!any) return Error::New("listen ip empty");
    return Error();
}

Error fillDefaultConfigFromLocal()
{
    ServiceConfig &c = GetConfig();
    if (!c.Local()) return Error();
    // Without an interface key the gateway would sign nothing and refuse
    // every caller: not a state to start in.
    if (c.JWT.Secret.empty()) return Error::New("jwt.secret is empty: the gateway has no interface key");
    svc::config::KeldAgentClient &agent = svc::config::GetKeldAgentClient();
    agent.SetSocketFileName(c.KeldAgent.Sock);
    // The passwords and the key are the agent's answer alone (empty when it
    // names none); the pass phrase of the certificate key is replaced only
    // when the agent opens it.
    std::string mysql, mq, redis, jwt;
    std::vector<svc::config::SecretField> fields = {
        {"mysql.password", &c.Mysql.Password, &mysql},
        {"rabbitmq.password", &c.Rabbitmq.Password, &mq},
        {"redis.password", &c.Redis.Password, &redis},
        {"jwt.secret", &c.JWT.Secret, &jwt},
    };
    if (!c.APIService.KeyPasswd.empty()) fields.push_back({"cert.key.password", &c.APIService.KeyPasswd});
    Error err = svc::config::DecryptFields(agent, fields);
    if (err.failed()) {
        svc::log::Plainf("%s keldAgentClient.DecryptApolloProperties failed, sock:%s, err:%s",
                         "[config] fillConfigDefaultFromLocal", c.KeldAgent.Sock.c_str(), err.c_str());
        return err;
    }
    if (jwt.empty()) return Error::New("jwt.secret is empty: the gateway has no interface key");
    c.Mysql.Password = mysql;
    c.Rabbitmq.Password = mq;
    c.Redis.Password = redis;
    c.Fleetreg.Addr = c.PaasELBAddr;
    c.JWTKeyInterface.SetAll(jwt, jwt, jwt);
    c.JWTKeyInterface.Expire = kTokenLifetimeSeconds;
    return Error();
}

// ---- configuration centre ----

namespace {

using svc::config::ApolloNamespace;
using svc::config::NamespaceKey;

const svc::config::RecordSetters<ServiceConfig> kSet{&GetConfig};

Error mysql(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceMysql", ns,
        {NamespaceKey::Text("dbname", kSet.text([](ServiceConfig &c, const std::string &v) {
             c.Mysql.Name = v;
             svc::log::Plain("daname =", v);
         }))});
}

Error paasMysql(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace("[config] handleNamespacePaasMysql", ns,
                                       kSet.login_keys("paas.mysql", &ServiceConfig::Mysql));
}

Error paasRedis(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace("[config] handleNamespacePaasRedis", ns,
                                       kSet.auth_keys("paas.redis", &ServiceConfig::Redis));
}

Error jwtInterface(const ApolloNamespace &ns)
{
    ServiceConfig &c = GetConfig();
    c.JWTKeyInterface.Expire = kTokenLifetimeSeconds;
    return svc::config::HandleGlobalJWTInterfaceNamespace(ns, c.JWTKeyInterface);
}

Error elbInside(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceGlobalELBInside", ns,
        {NamespaceKey::Text("global.elb.inside.fleetreg", kSet.text([](ServiceConfig &c, const std::string &v) {
             c.Fleetreg.Addr = v;
             svc::log::Plain("fleetreg addr =", v);
         })),
         NamespaceKey::Text("global.elb.inside.alertdesk", kSet.text([](ServiceConfig &c, const std::string &v) {
             c.Alertdesk.Addr = v;
             svc::log::Plain("alertdesk addr =", v);
         }))});
}

Error rabbitmqDevice(const ApolloNamespace &ns)
{
    // The key agent is asked only when the namespace carries a password.
    return svc::config::ApplyNamespace("[config] handleNamespacePaasRabbitmq", ns,
                                       kSet.login_keys("global.rabbitmq.device", &ServiceConfig::Rabbitmq, &ns));
}

Error deviceAccess(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceGlobalDeviceAccess", ns,
        {NamespaceKey::Text("access.gb28181.down.platform.sip_server_id",
                            kSet.text([](ServiceConfig &c, const std::string &v) {
                                c.Sip.GBID = v;
                                svc::log::Plain("GBID =", v);
                            }))});
}

}  // namespace

void InstallNamespaceHandlers()
{
    svc::config::SetNamespaceHandlerTable({
        {"mysql", mysql},
        {"paas.mysql", paasMysql},
        {"paas.redis", paasRedis},
        {"global.jwt.interface", jwtInterface},
        {"global.elb.inside", elbInside},
        {"global.rabbitmq.device", rabbitmqDevice},
        {"global.device.access", deviceAccess},
    });
}

Error LoadConfigFromApollo()
{
    ServiceConfig &c = GetConfig();
    InstallNamespaceHandlers();
    return svc::config::StartConfigCentre(c.KeldAgent.Sock, c.Apollo);
}

Error LoadForShell(const std::string &path)
{
    Error err = LoadConfigFromLocal(path);
    if (err.failed()) return err;
    const ServiceConfig &c = GetConfig();
    svc::config::ServiceConfig &shell = svc::config::GetConfig();
    shell.Log.Level = c.Log.Level;
    shell.Log.Path = c.Log.Path;
    shell.Log.KeepFiles = c.Log.KeepFiles;
    shell.ConfigurationCenter = c.ConfigurationCenter;
    svc::config::configMonitorWrapper &m = svc::config::GetConfigMonitor();
    m.parseLevel = [](const std::string &text, int64_t &level) {
        return svc::config::ParseLevelAs<ServiceConfig>(text, level, UnmarshalServiceConfig);
    };
    m.currentLevel = [] {
        std::shared_lock<std::shared_mutex> g(GetConfig().lock);
        return GetConfig().Log.Level;
    };
    m.storeLevel = [](int64_t v) {
        std::unique_lock<std::shared_mutex> g(GetConfig().lock);
        GetConfig().Log.Level = v;
    };
    return Error();
}

}  // namespace federator::config
