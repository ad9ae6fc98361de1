#include "rotaplan/config/config.h"

#include "config/apollo_client.h"
#include "config/config_monitor.h"
#include "config/keld_agent_client.h"
#include "config/namespace_handlers.h"
#include "config/service_config.h"
#include "config/yaml_fields.h"
#include "log/log.h"

namespace rotaplan::config {

namespace y = svc::config::yaml;
using svc::Error;

ServiceConfig &GetConfig()
{
    static ServiceConfig *c = new ServiceConfig();
    return *c;
}

void ServiceConfig::Reset()
{
    std::unique_lock<std::shared_mutex> g(lock);
    Log = {};
    ConfigurationCenter.clear();
    APIService = {};
    KeldAgent = {};
    JWT = {};
    Apollo = {};
    Database = Rabbitmq = Redis = RegisterCenter = {};
    DatabaseName.clear();
    MaxConnections = MsgHandlersMax = 0;
    PaasELBAddr.clear();
    JWTKeyInterface.SetAll("", "", "");
    JWTKeyInterface.Expire = 0;
}

namespace {

void endpointFields(y::Reader &r, const YAML::Node &root, const char *name, endpoint &e, bool user)
{
    YAML::Node s;
    r(y::Section(root, name, "", s));
    if (user) r(y::GetString(s, "username", name, e.UserName));
    r(y::GetString(s, "password", name, e.Password));
    r(y::GetString(s, "ip", name, e.Host));
    r(y::GetInt(s, "port", name, e.Port));
}

}  // namespace

Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &c)
{
    YAML::Node root;
    Error err = y::Parse(text, root);
    if (err.failed()) return err;
    if (root && !root.IsNull() && !root.IsMap()) return Error::New("yaml: the document is not a mapping");
    y::Reader r;
    YAML::Node s;
    r(y::Section(root, "log", "", s));
    r(y::GetInt(s, "level", "log", c.Log.Level));
    r(y::GetString(s, "path", "log", c.Log.Path));
    r(y::GetString(root, "configuration_center", "", c.ConfigurationCenter));
    r(y::Section(root, "api_service", "", s));
    r(y::GetString(s, "listening_ip", "api_service", c.APIService.ListeningIP));
    r(y::GetInt(s, "listening_port", "api_service", c.APIService.ListeningPort));
    r(y::GetString(s, "lan_addr", "api_service", c.APIService.LanAddr));
    r(y::GetString(s, "cert_path", "api_service", c.APIService.CertPath));
    r(y::GetString(s, "key_path", "api_service", c.APIService.KeyPath));
    r(y::GetString(s, "key_password", "api_service", c.APIService.KeyPassword));
    r(y::Section(root, "keld_agent", "", s));
    r(y::GetString(s, "sock", "keld_agent", c.KeldAgent.Sock));
    r(y::Section(root, "jwt", "", s));
    r(y::GetString(s, "secret", "jwt", c.JWT.Secret));
    y::ReadApolloSection(r, root, c.Apollo);
    endpointFields(r, root, "mysql", c.Database, true);
    r(y::Section(root, "mysql", "", s));
    r(y::GetString(s, "dbname", "mysql", c.DatabaseName));
    r(y::GetInt(s, "max_connections", "mysql", c.MaxConnections));
    endpointFields(r, root, "rabbitmq", c.Rabbitmq, true);
    r(y::Section(root, "rabbitmq", "", s));
    r(y::GetInt(s, "msg_handlers_max", "rabbitmq", c.MsgHandlersMax));
    endpointFields(r, root, "redis", c.Redis, false);
    endpointFields(r, root, "redis_global_register_center", c.RegisterCenter, false);
    r(y::GetString(root, "paas_elb_addr", "", c.PaasELBAddr));
    return r.err;
}

Error LoadConfigFromLocal(const std::string &path)
{
    std::string text;
    Error err = svc::config::ReadWholeFile(path, text);
    if (err.failed()) return err;
    ServiceConfig &c = GetConfig();
    err = UnmarshalServiceConfig(text, c);
    if (err.failed()) return err;
    if (c.MaxConnections <= 0) c.MaxConnections = 100;
    if (c.MsgHandlersMax <= 0) c.MsgHandlersMax = 2;
    return fillDefaultConfigFromLocal();
}

Error fillDefaultConfigFromLocal()
{
    ServiceConfig &c = GetConfig();
    if (!c.Local()) return Error();
    svc::config::KeldAgentClient &agent = svc::config::GetKeldAgentClient();
    agent.SetSocketFileName(c.KeldAgent.Sock);
    std::vector<svc::config::ApolloProperty> list = {{"mysql.password", c.Database.Password},
                                                     {"rabbitmq.password", c.Rabbitmq.Password},
                                                     {"redis.password", c.Redis.Password},
                                                     {"jwt.secret", c.JWT.Secret}};
    if (!c.APIService.KeyPassword.empty()) list.push_back({"api.key.password", c.APIService.KeyPassword});
    std::vector<svc::config::ApolloProperty> clear;
    Error err = agent.DecryptApolloProperties(list, clear);
    if (err.failed()) return err;
    std::string jwt;
    for (const auto &p : clear) {
        if (p.Key == "mysql.password") c.Database.Password = p.Value;
        else if (p.Key == "rabbitmq.password") c.Rabbitmq.Password = p.Value;
        else if (p.Key == "redis.password") c.Redis.Password = p.Value;
        else if (p.Key == "jwt.secret") jwt = p.Value;
        else if (p.Key == "api.key.password") c.APIService.KeyPassword = p.Value;
    }
    c.RegisterCenter = c.Redis;
    c.JWTKeyInterface.SetAll(jwt, jwt, jwt);
    c.JWTKeyInterface.Expire = kDefaultTokenLifetime;
    return Error();
}

namespace {

using svc::config::ApolloNamespace;
using svc::config::NamespaceKey;

const svc::config::RecordSetters<ServiceConfig> kSet{&GetConfig};

}  // namespace

Error LoadConfigFromApollo()
{
    ServiceConfig &c = GetConfig();
    if (c.JWTKeyInterface.Expire.load() == 0) c.JWTKeyInterface.Expire = kDefaultTokenLifetime;
    svc::config::SetNamespaceHandlerTable({
        {"api_service",
         [](const ApolloNamespace &ns) {
             return svc::config::ApplyNamespace(
                 "[config] handleNamespaceAPIService", ns,
                 {NamespaceKey::Number("listening_port", kSet.number([](ServiceConfig &c, int64_t v) { c.APIService.ListeningPort = v; }))});
         }},
        {"common",
         [](const ApolloNamespace &ns) {
             return svc::config::ApplyNamespace(
                 "[config] handleNamespaceCommon", ns,
                 {NamespaceKey::Number("jwt_interface_expire",
                                       kSet.number([](ServiceConfig &c, int64_t v) { c.JWTKeyInterface.Expire = v; }))});
         }},
        {"mysql",
         [](const ApolloNamespace &ns) {
             return svc::config::ApplyNamespace(
                 "[config] handleNamespaceMysql", ns,
                 {NamespaceKey::Text("dbname", kSet.text([](ServiceConfig &c, const std::string &v) { c.DatabaseName = v; }))});
         }},
        {"paas.mysql",
         [](const ApolloNamespace &ns) {
             return svc::config::ApplyNamespace(
                 "[config] handleNamespacePaasMysql", ns,
                 {NamespaceKey::Text("paas.mysql.user", kSet.text([](ServiceConfig &c, const std::string &v) { c.Database.UserName = v; })),
                  NamespaceKey::Secret("paas.mysql.password", kSet.text([](ServiceConfig &c, const std::string &v) { c.Database.Password = v; })),
                  NamespaceKey::Text("paas.mysql.addr", kSet.text([](ServiceConfig &c, const std::string &v) { c.Database.Host = v; })),
                  NamespaceKey::Number("paas.mysql.port", kSet.number([](ServiceConfig &c, int64_t v) { c.Database.Port = v; }))});
         }},
        {"global.register.center",
         [](const ApolloNamespace &ns) {
             return svc::config::ApplyNamespace(
                 "[config] handleNamespaceGlobalRegisterCenter", ns,
                 {NamespaceKey::Text("global.register.center.addr", kSet.text([](ServiceConfig &c, const std::string &v) { c.RegisterCenter.Host = v; })),
                  NamespaceKey::Number("global.register.center.port", kSet.number([](ServiceConfig &c, int64_t v) { c.RegisterCenter.Port = v; })),
                  NamespaceKey::Secret("global.register.center.auth",
                                       kSet.text([](ServiceConfig &c, const std::string &v) { c.RegisterCenter.Password = v; }))});
         }},
        {"global.jwt.interface",
         [](const ApolloNamespace &ns) {
             return svc::config::HandleTokenKeyNamespace("[config] handleNamespaceGlobalJWTInterface", ns,
                                                         "global.jwt.interface", GetConfig().JWTKeyInterface,
                                                         "[config] updateJWTKeyInterfaceByEffectiveTimestamp");
         }},
        {"global.elb.inside", [](const ApolloNamespace &) { return Error(); }},
    });
    Error err = svc::config::StartConfigCentre(c.KeldAgent.Sock, c.Apollo);
    if (err.failed()) return err;
    // No namespace carries the broker password: the file's field is opened.
    std::vector<svc::config::ApolloProperty> clear;
    err = svc::config::GetKeldAgentClient().DecryptApolloProperties({{"rabbitmq.password", c.Rabbitmq.Password}}, clear);
    if (err.failed()) return err;
    for (const auto &p : clear)
        if (p.Key == "rabbitmq.password") c.Rabbitmq.Password = p.Value;
    return Error();
}

void StartConfigMonitor(const std::string &path)
{
    svc::config::StartLevelMonitor(svc::config::GetConfigMonitor(), path, GetConfig, UnmarshalServiceConfig);
}

}  // namespace rotaplan::config
