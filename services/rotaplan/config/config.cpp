/*
 * Fills the one process-wide ServiceConfig from a YAML file and, where used, from the Apollo
 * configuration centre. LoadConfigFromLocal has to run first: it parses the file and, when Local()
 * holds, has the key agent decrypt the secrets. LoadConfigFromApollo relies on the agent socket
 * and Apollo section read there, and registers handlers that write namespace values into the same
 * object. StartConfigMonitor hands the same accessor and parser to the shared level monitor.
 */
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

// Created on first use, which C++ makes thread-safe, and never deleted, so references stay valid
// even for threads still running during exit.
ServiceConfig &GetConfig()
{
    static ServiceConfig *c = new ServiceConfig();
    return *c;
}

// Clears the fields in place under the exclusive lock, so references from GetConfig stay valid.
// The two limits become 0, not their defaults, which only LoadConfigFromLocal applies.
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

// Reading goes on past a bad field and the error is returned at the end, so c may be partly filled
// on failure. The node s is reused and must be set by Section before its keys are read.
Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &c)
{
    YAML::Node root;
    Error err = y::ParseMapping(text, root);
    if (err.failed()) return err;
    y::Reader r;
    YAML::Node s;
    y::ReadLogSection(r, root, c.Log);
    r(y::GetString(root, "configuration_center", "", c.ConfigurationCenter));
    y::ReadApiServiceSection(r, root, c.APIService);
    r(y::Section(root, "keld_agent", "", s));
    r(y::GetString(s, "sock", "keld_agent", c.KeldAgent.Sock));
    r(y::Section(root, "jwt", "", s));
    r(y::GetString(s, "secret", "jwt", c.JWT.Secret));
    y::ReadApolloSection(r, root, c.Apollo);
    y::ReadLoginSection(r, root, "mysql", c.Database);
    // The section is fetched again because ReadLoginSection fills only the login record, while
    // these keys go to fields of their own.
    r(y::Section(root, "mysql", "", s));
    r(y::GetString(s, "dbname", "mysql", c.DatabaseName));
    r(y::GetInt(s, "max_connections", "mysql", c.MaxConnections));
    y::ReadLoginSection(r, root, "rabbitmq", c.Rabbitmq);
    r(y::Section(root, "rabbitmq", "", s));
    r(y::GetInt(s, "msg_handlers_max", "rabbitmq", c.MsgHandlersMax));
    y::ReadRedisSection(r, root, "redis", c.Redis);
    y::ReadRedisSection(r, root, "redis_global_register_center", c.RegisterCenter);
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
    // Zero or less counts as not set: max_connections of -5 becomes 100, msg_handlers_max of 0
    // becomes 2.
    if (c.MaxConnections <= 0) c.MaxConnections = 100;
    if (c.MsgHandlersMax <= 0) c.MsgHandlersMax = 2;
    return fillDefaultConfigFromLocal();
}

// Does nothing unless the configuration is local.
Error fillDefaultConfigFromLocal()
{
    ServiceConfig &c = GetConfig();
    if (!c.Local()) return Error();
    svc::config::KeldAgentClient &agent = svc::config::GetKeldAgentClient();
    // The socket name must be set before DecryptFields talks to the agent.
    agent.SetSocketFileName(c.KeldAgent.Sock);
    std::string jwt;
    // The opened JWT secret is wanted in the local jwt, from which SetAll takes it below.
    std::vector<svc::config::SecretField> fields = {{"mysql.password", &c.Database.Password},
                                                    {"rabbitmq.password", &c.Rabbitmq.Password},
                                                    {"redis.password", &c.Redis.Password},
                                                    {"jwt.secret", &c.JWT.Secret, &jwt}};
    if (!c.APIService.KeyPassword.empty()) fields.push_back({"api.key.password", &c.APIService.KeyPassword});
    Error err = svc::config::DecryptFields(agent, fields);
    if (err.failed()) return err;
    // Has to follow decryption so that the copy carries the opened Redis password. It replaces
    // whatever the file gave for redis_global_register_center.
    c.RegisterCenter = c.Redis;
    c.JWTKeyInterface.SetAll(jwt, jwt, jwt);
    c.JWTKeyInterface.Expire = kDefaultTokenLifetime;
    return Error();
}

namespace {

using svc::config::ApolloNamespace;
using svc::config::NamespaceKey;

// Holds the accessor, not an object, so the setters reach the record through GetConfig.
const svc::config::RecordSetters<ServiceConfig> kSet{&GetConfig};

}  // namespace

Error LoadConfigFromApollo()
{
    ServiceConfig &c = GetConfig();
    // Only a lifetime of 0 is replaced, and before the centre starts, so a value from the "common"
    // namespace can still override it.
    if (c.JWTKeyInterface.Expire.load() == 0) c.JWTKeyInterface.Expire = kDefaultTokenLifetime;
    // The table is installed before StartConfigCentre so that the handlers are in place when
    // namespaces arrive. The "global.elb.inside" entry accepts its namespace and changes nothing.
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
                 "[config] handleNamespacePaasMysql", ns, kSet.login_keys("paas.mysql", &ServiceConfig::Database));
         }},
        {"global.register.center",
         [](const ApolloNamespace &ns) {
             return svc::config::ApplyNamespace(
                 "[config] handleNamespaceGlobalRegisterCenter", ns,
                 kSet.auth_keys("global.register.center", &ServiceConfig::RegisterCenter));
         }},
        {"global.jwt.interface",
         [](const ApolloNamespace &ns) {
             return svc::config::HandleGlobalJWTInterfaceNamespace(ns, GetConfig().JWTKeyInterface);
         }},
        {"global.elb.inside", [](const ApolloNamespace &) { return Error(); }},
    });
    Error err = svc::config::StartConfigCentre(c.KeldAgent.Sock, c.Apollo);
    if (err.failed()) return err;
    // No namespace carries the broker password: the file's field is opened.
    return svc::config::DecryptFields(svc::config::GetKeldAgentClient(), {{"rabbitmq.password", &c.Rabbitmq.Password}});
}

// GetConfig and the parser go in as functions; the defaults set in LoadConfigFromLocal are not
// part of that parser.
void StartConfigMonitor(const std::string &path)
{
    svc::config::StartLevelMonitor(svc::config::GetConfigMonitor(), path, GetConfig, UnmarshalServiceConfig);
}

}  // namespace rotaplan::config
