/*
 * Fills the process-wide record at start-up and lets the configuration centre change parts of it
 * later. LoadConfigFromLocal parses the YAML file and, in local mode, completes the record by
 * decrypting secrets and deriving keys and addresses. In centre mode that completion does nothing,
 * and LoadConfigFromApollo has to follow, because it takes the agent socket and the centre
 * settings from the parsed file. The namespace handlers then write single fields, either through
 * kSet or into the JWT key objects.
 */
#include "alertdesk/config/config.h"

#include "alertdesk/service/metrics.h"
#include "config/apollo_client.h"
#include "config/config_monitor.h"
#include "config/keld_agent_client.h"
#include "config/namespace_handlers.h"
#include "config/service_config.h"
#include "config/yaml_fields.h"
#include "log/log.h"
#include "mq/mq_sender.h"

namespace alertdesk::config {

namespace y = svc::config::yaml;
using svc::Error;

ServiceConfig &GetConfig()
{
    // Built on first use, and C++ guarantees a single construction even when several threads
    // arrive together. Nothing deletes it, so threads still running at exit can keep using the
    // reference.
    static ServiceConfig *c = new ServiceConfig();  // lives until the process ends
    return *c;
}

RuntimeValues ServiceConfig::Snapshot() const
{
    // The return value is built before the guard is released, so the caller owns its copies and
    // needs no lock afterwards.
    std::shared_lock<std::shared_mutex> g(lock);
    return RuntimeValues{AlarmExpiredHours, ArchivistAddr, ArchivistInner, OrvaneInner, APIService.ListeningIP};
}

// Clears field by field because the mutex member makes the struct impossible to assign as a whole.
// A field added to ServiceConfig needs its own line here, or it keeps its old value.
void ServiceConfig::Reset()
{
    std::unique_lock<std::shared_mutex> g(lock);
    Log = {};
    ConfigurationCenter.clear();
    APIService = {};
    AlarmExpiredHours = 0;
    KeldAgent.Sock.clear();
    PaasELBAddr.clear();
    ArchivistAddr.clear();
    JWT.Secret.clear();
    Apollo = {};
    Database = {};
    Rabbitmq = {};
    ArchivistInner.clear();
    OrvaneInner.clear();
    // The record's lock is still held, so the order is record first, then key; code that takes
    // both must keep it to avoid a deadlock. SetAll stays ahead of the guard because a
    // std::shared_mutex cannot be locked again by the thread that holds it.
    for (svc::config::JWTKeyConfig *k : {&JWTKeyInterface, &JWTKeyCloudstorage}) {
        k->SetAll("", "", "");
        std::unique_lock<std::shared_mutex> kg(k->updateLock);
        k->effectiveTimestamp = 0;
        k->Expire = 0;
    }
}

// Takes no lock and does not clear c first. A text that fails to parse leaves c untouched, but a
// bad field does not stop the reads after it, so an error from r.err can come with a partly filled
// record.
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
    r(y::GetInt(root, "alarm_expired_hours", "", c.AlarmExpiredHours));
    // The node s is reused for one section after another, so a section's fields must be read
    // before the next Section call.
    r(y::Section(root, "keld_agent", "", s));
    r(y::GetString(s, "sock", "keld_agent", c.KeldAgent.Sock));
    r(y::GetString(root, "paas_elb_addr", "", c.PaasELBAddr));
    r(y::GetString(root, "archivist_addr", "", c.ArchivistAddr));
    r(y::Section(root, "jwt", "", s));
    r(y::GetString(s, "secret", "jwt", c.JWT.Secret));
    y::ReadApolloSection(r, root, c.Apollo);
    // The login reader is shared by mysql and rabbitmq; keys that belong to just one of them are
    // read from the section afterwards.
    y::ReadLoginSection(r, root, "mysql", c.Database);
    r(y::Section(root, "mysql", "", s));
    r(y::GetString(s, "dbname", "mysql", c.Database.Name));
    r(y::GetInt(s, "max_connections", "mysql", c.Database.MaxConnections));
    y::ReadLoginSection(r, root, "rabbitmq", c.Rabbitmq);
    r(y::Section(root, "rabbitmq", "", s));
    // TLS is a setting of its own; without it the standard port 5672 means
    // plain AMQP and any other port TLS, as deployments have relied on.
    c.Rabbitmq.TLS = c.Rabbitmq.Port != 0 && c.Rabbitmq.Port != 5672;
    // The port rule is applied first as the fallback: 5671 gives true, 5672 and 0 give false. It
    // needs the port already read, hence its place after the login section.
    r(y::GetBool(s, "tls", "rabbitmq", c.Rabbitmq.TLS));
    return r.err;
}

std::string BrokerURI(const rabbitmqConfig &mq)
{
    std::string uri = svc::mq::BuildAmqpURI(mq.UserName, mq.Password, mq.Host, mq.Port);
    if (mq.TLS && uri.rfind("amqp://", 0) == 0) uri = "amqps://" + uri.substr(7);
    return uri;
}

Error LoadConfigFromLocal(const std::string &path)
{
    std::string text;
    Error err = svc::config::ReadWholeFile(path, text);
    if (err.failed()) return err;
    ServiceConfig &c = GetConfig();
    err = UnmarshalServiceConfig(text, c);
    if (err.failed()) return err;
    // Only an exact 0 is replaced; other values stay as the file gave them.
    if (c.Database.MaxConnections == 0) c.Database.MaxConnections = 100;
    return fillDefaultConfigFromLocal();
}

Error fillDefaultConfigFromLocal()
{
    ServiceConfig &c = GetConfig();
    // Success without any work in centre mode, so LoadConfigFromLocal can call this
    // unconditionally.
    if (!c.Local()) return Error();
    svc::config::KeldAgentClient &agent = svc::config::GetKeldAgentClient();
    agent.SetSocketFileName(c.KeldAgent.Sock);
    std::string jwt;
    // The entries point straight into the record, and jwt.secret also passes the address of the
    // local jwt, from which the token keys below are set.
    std::vector<svc::config::SecretField> fields = {{"mysql.password", &c.Database.Password},
                                                    {"rabbitmq.password", &c.Rabbitmq.Password},
                                                    {"jwt.secret", &c.JWT.Secret, &jwt}};
    // The HTTPS key's pass phrase is a secret like the others: the file
    // holds it encrypted.
    if (!c.APIService.KeyPassword.empty()) fields.push_back({"api.key.password", &c.APIService.KeyPassword});
    Error err = svc::config::DecryptFields(agent, fields);
    if (err.failed()) {
        svc::log::Plainf("%s keldAgentClient.DecryptApolloProperties failed, %s", "[config] fillConfigDefaultFromLocal",
                         err.c_str());
        return err;
    }
    // Reached only when decryption succeeded; a failure leaves both internal addresses and both
    // token keys as they were.
    c.ArchivistInner = c.PaasELBAddr;
    c.OrvaneInner = c.PaasELBAddr;
    c.JWTKeyInterface.SetAll(jwt, jwt, jwt);
    c.JWTKeyCloudstorage.SetAll(jwt, jwt, jwt);
    c.JWTKeyInterface.Expire = kDefaultTokenLifetime;
    return Error();
}

// ---- configuration centre ----

namespace {

using svc::config::ApolloNamespace;
using svc::config::NamespaceKey;

// The lambdas passed to kSet lock nothing themselves, so the rule that handlers write under the
// record's exclusive lock depends on going through it.
const svc::config::RecordSetters<ServiceConfig> kSet{&GetConfig};

// main passes this port on once, when it starts the API after the centre has loaded; a later
// change alters the record only.
Error apiService(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceAPIService", ns,
        {NamespaceKey::Number("listening_port", kSet.number([](ServiceConfig &c, int64_t v) { c.APIService.ListeningPort = v; }))});
}

// A jwt_interface_expire found here replaces the default of 60, which LoadConfigFromApollo
// therefore sets before the centre starts.
Error common(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceCommon", ns,
        {NamespaceKey::Number("alarm_expired_hours", kSet.number([](ServiceConfig &c, int64_t v) { c.AlarmExpiredHours = v; })),
         NamespaceKey::Text("archivist_addr", kSet.text([](ServiceConfig &c, const std::string &v) { c.ArchivistAddr = v; })),
         NamespaceKey::Number("jwt_interface_expire",
                              kSet.number([](ServiceConfig &c, int64_t v) { c.JWTKeyInterface.Expire = v; }))});
}

// One Database record is fed by two namespaces: this one gives the schema name, paasMysql the
// login.
Error mysql(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceMysql", ns,
        {NamespaceKey::Text("dbname", kSet.text([](ServiceConfig &c, const std::string &v) { c.Database.Name = v; }))});
}

Error paasMysql(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace("[config] handleNamespacePaasMysql", ns,
                                       kSet.login_keys("paas.mysql", &ServiceConfig::Database));
}

Error rabbitmqAlarm(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceGlobalRabbitmqAlarm", ns,
        {NamespaceKey::Text("global.rabbitmq.alarm.user", kSet.text([](ServiceConfig &c, const std::string &v) { c.Rabbitmq.UserName = v; })),
         NamespaceKey::Secret("global.rabbitmq.alarm.password",
                              kSet.text([](ServiceConfig &c, const std::string &v) { c.Rabbitmq.Password = v; })),
         NamespaceKey::Text("global.rabbitmq.alarm.addr", kSet.text([](ServiceConfig &c, const std::string &v) { c.Rabbitmq.Host = v; })),
         NamespaceKey::Number("global.rabbitmq.alarm.port", kSet.number([](ServiceConfig &c, int64_t v) {
                                  // Port and TLS change in the same setter call so that they stay
                                  // in step: 5672 turns TLS off, another port such as 5671 turns
                                  // it on.
                                  c.Rabbitmq.Port = v;
                                  c.Rabbitmq.TLS = v != 5672;
                              }))});
}

// Hands over the key object itself instead of using kSet, since the token keys have their own
// locks.
Error jwtCloudstorage(const ApolloNamespace &ns)
{
    return svc::config::HandlePaasJWTCloudstorageNamespace(ns, GetConfig().JWTKeyCloudstorage);
}

Error jwtInterface(const ApolloNamespace &ns)
{
    return svc::config::HandleGlobalJWTInterfaceNamespace(ns, GetConfig().JWTKeyInterface);
}

Error elbInside(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceGlobalELBInside", ns,
        {NamespaceKey::Text("global.elb.inside.archivist", kSet.text([](ServiceConfig &c, const std::string &v) { c.ArchivistInner = v; })),
         NamespaceKey::Text("global.elb.inside.orvane", kSet.text([](ServiceConfig &c, const std::string &v) { c.OrvaneInner = v; }))});
}

// A rejected property is logged and skipped, and the rest are still applied. The result is always
// success, so one bad collector value does not fail its namespace.
Error collector(const char *tag, const ApolloNamespace &ns)
{
    for (const auto &p : ns.Properties) {
        Error err = service::GetCollectionConfig().UpdateConifg(p.Key, p.Value);
        if (err.failed()) svc::log::Warnf("%s failed, %s, %s", tag, ns.NamespaceName.c_str(), err.c_str());
    }
    return Error();
}

}  // namespace

void InstallNamespaceHandlers()
{
    // The two lambdas adapt collector, which also wants a log tag, to the one-argument handler
    // form.
    svc::config::SetNamespaceHandlerTable({
        {"api_service", apiService},
        {"common", common},
        {"mysql", mysql},
        {"paas.mysql", paasMysql},
        {"global.rabbitmq.alarm", rabbitmqAlarm},
        {"paas.jwt.cloudstorage", jwtCloudstorage},
        {"global.jwt.interface", jwtInterface},
        {"global.elb.inside", elbInside},
        {"collector.common", [](const ApolloNamespace &ns) { return collector("handleNamespaceCollectorCommon", ns); }},
        {"collector.alertdesk",
         [](const ApolloNamespace &ns) { return collector("handleNamespaceCollectorAlertdesk", ns); }},
    });
}

Error LoadConfigFromApollo()
{
    ServiceConfig &c = GetConfig();
    // Outgoing tokens must outlive their trip even before (or without) the
    // "common" namespace; it overrides this when it names a lifetime.
    if (c.JWTKeyInterface.Expire.load() == 0) c.JWTKeyInterface.Expire = kDefaultTokenLifetime;
    // The order matters: the agent client needs its socket before the master keys are requested,
    // and the handler table must be in place before the centre starts.
    svc::config::GetKeldAgentClient().SetSocketFileName(c.KeldAgent.Sock);
    Error err = svc::config::loadMasterKeyListFromAgent("orvane");
    if (err.failed()) return err;
    InstallNamespaceHandlers();
    err = svc::config::StartConfigCentre(c.KeldAgent.Sock, c.Apollo);
    if (err.failed()) {
        svc::log::Plain("LoadConfigFromApollo", err);
        return err;
    }
    // The centre has no namespace for the HTTPS key's pass phrase: the
    // file's encrypted one is opened here, as in local mode.
    if (!c.APIService.KeyPassword.empty()) {
        err = svc::config::DecryptFields(svc::config::GetKeldAgentClient(),
                                         {{"api.key.password", &c.APIService.KeyPassword}});
        if (err.failed()) svc::log::Plain("LoadConfigFromApollo", "keldAgentClient.DecryptApolloProperties failed,", err);
    }
    // Earlier failures have already returned, so this is an error only when the pass phrase could
    // not be decrypted.
    return err;
}

void StartConfigMonitor(const std::string &path)
{
    // Uses the same parser as start-up, so a change to UnmarshalServiceConfig reaches the monitor
    // too.
    svc::config::StartLevelMonitor(svc::config::GetConfigMonitor(), path, GetConfig, UnmarshalServiceConfig);
}

}  // namespace alertdesk::config
