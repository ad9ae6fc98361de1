/*
 * Fills the process-wide record from YAML text and then completes it in one of two ways. In local
 * mode the key agent decrypts the secrets and the remaining fields are derived from the file;
 * otherwise a table of namespace handlers writes centre values into the same record. The file
 * comes first in both cases, since the agent's socket, the centre's settings and the mode itself
 * are read from it. Errors are returned to the caller, and a load that fails midway can leave the
 * record partly filled.
 */
#include "gbsignal/config/config.h"

#include <yaml-cpp/yaml.h>

#include "config/apollo_client.h"
#include "config/config_monitor.h"
#include "config/keld_agent_client.h"
#include "config/namespace_handlers.h"
#include "config/service_config.h"
#include "config/yaml_fields.h"
#include "log/log.h"

namespace gbsignal::config {

namespace y = svc::config::yaml;
using svc::Error;

// The record is created on the first call, which the language makes safe between threads, and is
// never destroyed. References to it therefore stay valid while static objects are torn down at
// exit.
ServiceConfig &GetConfig()
{
    static ServiceConfig *c = new ServiceConfig();  // lives until the process ends
    return *c;
}

// Clears field by field because the record holds a shared_mutex and so cannot be assigned as a
// whole. A field added to ServiceConfig needs its own line here, or its value carries over into
// the next load. `lock` is not taken, so nothing else may be using the record meanwhile.
void ServiceConfig::Reset()
{
    FLEETREGAddr.clear();
    ALERTDESKAddr.clear();
    GBSip = {};
    GBOptionParam = {};
    GBoptionFunc = {};
    Apollo = {};
    Mq = {};
    Database = {};
    RedisGBSIGNAL = {};
    JWT.JWTSecret.clear();
    KeldAgent.Sock.clear();
    Log = {};
    APIService = {};
    AccessAbility = {};
    PaasELBAddr.clear();
    NetworkInfo = {};
    ConfigurationCenter.clear();
    JWTKeyInterface.SetAll("", "", "");
    {
        std::unique_lock<std::shared_mutex> g(JWTKeyInterface.updateLock);
        JWTKeyInterface.effectiveTimestamp = 0;
    }
    JWTKeyInterface.Expire = 0;
}

namespace {

// Reads an optional list. A missing parent, a missing key or a null value is success and leaves
// `out` as it was; a scalar or a map is an error. An empty list does replace `out` with nothing.
Error getIntList(const YAML::Node &parent, const char *key, const std::string &path, std::vector<int64_t> &out)
{
    if (!parent || !parent.IsMap()) return Error();
    YAML::Node n;
    try {
        // In yaml-cpp, looking up an absent key through a const node gives an invalid node, and
        // assigning from it throws. The catch turns that into "key absent".
        n = parent[key];
    } catch (const std::exception &) {
        return Error();
    }
    if (!n || n.IsNull()) return Error();
    const std::string full = path + "." + key;
    if (!n.IsSequence()) return svc::Errorf("yaml: cannot unmarshal into a list of integers (%s)", full.c_str());
    std::vector<int64_t> v;
    for (size_t i = 0; i < n.size(); ++i) {
        // GetInt looks a value up by key, so each element is wrapped in a small map under "v",
        // while `full` is passed as the path in place of that helper key.
        YAML::Node holder;
        holder["v"] = n[i];
        int64_t x = 0;
        Error err = y::GetInt(holder, "v", full, x);
        if (err.failed()) return err;
        v.push_back(x);
    }
    // Reached only when every element has been read. With [5060, abc] the second element fails and
    // `out` keeps its old contents rather than just 5060.
    out = std::move(v);
    return Error();
}

}  // namespace

// Writes straight into `c`. Text that does not parse as a mapping returns before `c` is touched,
// but a bad value further down does not stop the reading: each getter is evaluated before `r`
// receives its result, so later keys are still stored and the error comes back at the end through
// r.err.
Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &c)
{
    YAML::Node root;
    Error err = y::ParseMapping(text, root);
    if (err.failed()) return err;
    y::Reader r;
    // One node is reused for all sections. Each Section call must come before the getters of that
    // section, or they would look for their keys in the previous one.
    YAML::Node s;
    r(y::Section(root, "gb_sip", "", s));
    r(getIntList(s, "sip_listen_port", "gb_sip", c.GBSip.SipPorts));
    r(y::GetString(s, "sip_id", "gb_sip", c.GBSip.SipId));
    r(y::GetString(s, "sip_domain", "gb_sip", c.GBSip.SipDomain));
    r(y::GetString(s, "user_agent", "gb_sip", c.GBSip.UserAgent));
    r(y::Section(root, "gb_option_param", "", s));
    r(y::GetInt(s, "timeout_device_status", "gb_option_param", c.GBOptionParam.DeviceStatusTimeout));
    r(y::GetInt(s, "timeout_request_device", "gb_option_param", c.GBOptionParam.RequestTimeout));
    r(y::GetInt(s, "interval_report_gbsignal_payload", "gb_option_param", c.GBOptionParam.ReportPayloadInterval));
    r(y::GetInt(s, "timeout_media_session", "gb_option_param", c.GBOptionParam.MediaSessionTimeout));
    r(y::GetInt(s, "interval_alarm_report", "gb_option_param", c.GBOptionParam.AlarmReportInterval));
    // The limit is unsigned but read through a signed copy, seeded with the present value so that
    // an absent key changes nothing. A file value of -5 is stored as 0 instead of wrapping to a
    // huge number; 20 stays 20.
    int64_t limit = static_cast<int64_t>(c.GBOptionParam.PlaybackNumLimit);
    r(y::GetInt(s, "playback_num_limit", "gb_option_param", limit));
    c.GBOptionParam.PlaybackNumLimit = limit < 0 ? 0 : static_cast<uint64_t>(limit);
    r(y::Section(root, "gb_option_func", "", s));
    r(y::GetBool(s, "support_billing", "gb_option_func", c.GBoptionFunc.SupportBilling));
    y::ReadApolloSection(r, root, c.Apollo);
    y::ReadLoginSection(r, root, "rabbitmq", c.Mq);
    // The shared section readers work from `root` and do not touch `s`, so the section is fetched
    // again for the key that only this service reads. The same holds for mysql and log below.
    r(y::Section(root, "rabbitmq", "", s));
    r(y::GetInt(s, "msg_handlers_max", "rabbitmq", c.Mq.MsgHandlersMax));
    y::ReadLoginSection(r, root, "mysql", c.Database);
    r(y::Section(root, "mysql", "", s));
    r(y::GetString(s, "dbname", "mysql", c.Database.Name));
    y::ReadRedisSection(r, root, "redis", c.RedisGBSIGNAL);
    r(y::Section(root, "jwt", "", s));
    r(y::GetString(s, "secret", "jwt", c.JWT.JWTSecret));
    r(y::Section(root, "keld_agent", "", s));
    r(y::GetString(s, "sock", "keld_agent", c.KeldAgent.Sock));
    y::ReadLogSection(r, root, c.Log);
    r(y::Section(root, "log", "", s));
    r(y::GetInt(s, "debug", "log", c.Log.Debug));
    r(y::Section(root, "api_service", "", s));
    r(y::GetInt(s, "listening_port", "api_service", c.APIService.ListeningPort));
    r(y::GetString(s, "cert_path", "api_service", c.APIService.CertPath));
    r(y::GetString(s, "key_path", "api_service", c.APIService.KeyPath));
    r(y::GetString(s, "key_passwd", "api_service", c.APIService.KeyPasswd));
    r(y::Section(root, "access_ability", "", s));
    r(y::GetBool(s, "support_gb28181", "access_ability", c.AccessAbility.SupportGB28181));
    r(y::GetString(root, "paas_elb_addr", "", c.PaasELBAddr));
    r(y::Section(root, "network", "", s));
    r(y::GetString(s, "idc_id", "network", c.NetworkInfo.IdcId));
    r(y::GetString(s, "cidr", "network", c.NetworkInfo.CIDR));
    r(y::GetString(s, "excludes", "network", c.NetworkInfo.Excludes));
    r(y::GetString(s, "listening_ip", "network", c.NetworkInfo.ListeningIPs));
    r(y::GetString(s, "lan_addr", "network", c.NetworkInfo.LanAddr));
    r(y::GetString(s, "wan_addr", "network", c.NetworkInfo.WanAddr));
    r(y::GetString(root, "configuration_center", "", c.ConfigurationCenter));
    return r.err;
}

// Changes only values outside their range, so a second run alters nothing. PlaybackNumLimit is not
// adjusted here.
void ApplyOptionDefaults(gbOptionParam &p)
{
    if (p.DeviceStatusTimeout <= 0) p.DeviceStatusTimeout = kDefaultDeviceStatusTimeout;
    if (p.RequestTimeout <= 0) p.RequestTimeout = kDefaultRequestTimeout;
    // Absent and too small are treated differently: 0 or -1 becomes 30, 4 is raised to 10, and 45
    // stays.
    if (p.ReportPayloadInterval <= 0)
        p.ReportPayloadInterval = kDefaultReportPayloadInterval;
    else if (p.ReportPayloadInterval < kMinReportPayloadInterval)
        p.ReportPayloadInterval = kMinReportPayloadInterval;
    if (p.MediaSessionTimeout <= 0) p.MediaSessionTimeout = kDefaultMediaSessionTimeout;
    // Zero is a valid setting here, so only negative values are replaced.
    if (p.AlarmReportInterval < 0) p.AlarmReportInterval = 0;
}

std::string DescribeOptionParam(const gbOptionParam &p)
{
    // The casts match the arguments to %lld and %llu on platforms where int64_t is long rather
    // than long long.
    return svc::Sprintf("{DeviceStatusTimeout:%lld RequestTimeout:%lld ReportPayloadInterval:%lld "
                        "MediaSessionTimeout:%lld AlarmReportInterval:%lld PlaybackNumLimit:%llu}",
                        (long long)p.DeviceStatusTimeout, (long long)p.RequestTimeout,
                        (long long)p.ReportPayloadInterval, (long long)p.MediaSessionTimeout,
                        (long long)p.AlarmReportInterval, (unsigned long long)p.PlaybackNumLimit);
}

// Parses into the live record without a Reset, so keys absent from a second file keep the first
// file's values. Defaults are applied after parsing, which lets them replace an explicit 0 as well
// as a missing key.
Error LoadConfigFromLocal(const std::string &path)
{
    std::string text;
    Error err = svc::config::ReadWholeFile(path, text);
    if (err.failed()) return err;
    ServiceConfig &c = GetConfig();
    err = UnmarshalServiceConfig(text, c);
    if (err.failed()) return err;
    ApplyOptionDefaults(c.GBOptionParam);
    return fillDefaultConfigFromLocal();
}

Error fillDefaultConfigFromLocal()
{
    ServiceConfig &c = GetConfig();
    // Any other mode is success with nothing changed; the secrets then still hold the file's text.
    if (!c.Local()) return Error();
    svc::config::KeldAgentClient &agent = svc::config::GetKeldAgentClient();
    agent.SetSocketFileName(c.KeldAgent.Sock);
    // The broker and Redis passwords are the agent's answer alone (empty
    // when it names none); the JWT field keeps the file's text.
    std::string mq, redis, jwt;
    // The entries point at the record and at the three local strings, so both must outlive the
    // DecryptFields call. The first three name a separate place for the answer; the key password
    // added below names none.
    std::vector<svc::config::SecretField> fields = {
        {"rabbitmq.password", &c.Mq.Password, &mq},
        {"redis.password", &c.RedisGBSIGNAL.Password, &redis},
        {"jwt.secret", &c.JWT.JWTSecret, &jwt},
    };
    if (!c.APIService.KeyPasswd.empty()) fields.push_back({"cert.key.password", &c.APIService.KeyPasswd});
    Error err = svc::config::DecryptFields(agent, fields);
    // Returning here skips the assignments below, so the passwords, addresses and interface keys
    // are set only after a successful decryption.
    if (err.failed()) {
        svc::log::Plainf("%s keldAgentClient.DecryptApolloProperties failed,sock:%s, err:%s",
                         "[config] fillDefaultConfigFromLocal", c.KeldAgent.Sock.c_str(), err.c_str());
        return err;
    }
    c.Mq.Password = mq;
    c.RedisGBSIGNAL.Password = redis;
    c.FLEETREGAddr = c.PaasELBAddr;
    c.ALERTDESKAddr = c.PaasELBAddr;
    // One secret fills all three slots, so a token signed with the current key also matches both
    // verifying keys.
    c.JWTKeyInterface.SetAll(jwt, jwt, jwt);
    c.JWTKeyInterface.Expire = 60;
    return Error();
}

// ---- configuration centre ----

namespace {

using svc::config::ApolloNamespace;
using svc::config::NamespaceKey;

// Holds the function rather than a record; the setters below receive the record as their argument.
const svc::config::RecordSetters<ServiceConfig> kSet{&GetConfig};

// The pattern of most handlers: a tag, the namespace, and a list pairing each key with a setter
// for one field. The lambdas do no locking of their own.
Error apiService(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceAPIService", ns,
        {NamespaceKey::Number("listening_port", kSet.number([](ServiceConfig &c, int64_t v) { c.APIService.ListeningPort = v; }))});
}

// Writes the same token lifetime that local mode sets to 60.
Error common(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceCommon", ns,
        {NamespaceKey::Number("jwt_interface_expire", kSet.number([](ServiceConfig &c, int64_t v) { c.JWTKeyInterface.Expire = v; }))});
}

// The database settings come from two namespaces: the name from this one, the login keys from
// "paas.mysql".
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

Error jwtInterface(const ApolloNamespace &ns)
{
    return svc::config::HandleGlobalJWTInterfaceNamespace(ns, GetConfig().JWTKeyInterface);
}

Error paasRedis(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace("[config] handleNamespacePaasRedis", ns,
                                       kSet.auth_keys("paas.redis", &ServiceConfig::RedisGBSIGNAL));
}

// Accepts the namespace and changes nothing, so its table entry is a successful no-op.
Error collectorCommon(const ApolloNamespace &) { return Error(); }

// Here the registry and the alarm service can have different addresses, while local mode gives
// both the same one.
Error elbInside(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceGlobalELBInside", ns,
        {NamespaceKey::Text("global.elb.inside.fleetreg", kSet.text([](ServiceConfig &c, const std::string &v) { c.FLEETREGAddr = v; })),
         NamespaceKey::Text("global.elb.inside.alertdesk", kSet.text([](ServiceConfig &c, const std::string &v) { c.ALERTDESKAddr = v; }))});
}

Error rabbitmqDevice(const ApolloNamespace &ns)
{
    // The key agent is asked only when the namespace carries a password.
    return svc::config::ApplyNamespace("[config] handleNamespaceGlobalRabbitmqDevice", ns,
                                       kSet.login_keys("global.rabbitmq.device", &ServiceConfig::Mq, &ns));
}

}  // namespace

void InstallNamespaceHandlers()
{
    svc::config::SetNamespaceHandlerTable({
        {"api_service", apiService},
        {"common", common},
        {"mysql", mysql},
        {"paas.mysql", paasMysql},
        {"global.jwt.interface", jwtInterface},
        {"paas.redis", paasRedis},
        {"collector.common", collectorCommon},
        {"global.elb.inside", elbInside},
        {"global.rabbitmq.device", rabbitmqDevice},
    });
}

// The local file must be loaded first, as the socket and centre settings come from it. The handler
// table is installed before the centre starts, so it is in place for the first namespace.
Error LoadConfigFromApollo()
{
    ServiceConfig &c = GetConfig();
    InstallNamespaceHandlers();
    return svc::config::StartConfigCentre(c.KeldAgent.Sock, c.Apollo);
}

// ---- monitor ----

Error ParseLogLevel(const std::string &text, int64_t &level)
{
    return svc::config::ParseLevelAs(text, level, UnmarshalServiceConfig);
}

// Call after the configuration is loaded: the log line prints the option values held at that
// moment, defaults included.
void StartConfigMonitor(const std::string &path)
{
    svc::log::Infof("%s configDebug,optionParam:%s", "[configMonitorWrapper]Start",
                    DescribeOptionParam(GetConfig().GBOptionParam).c_str());
    svc::config::StartLevelMonitor(svc::config::GetConfigMonitor(), path, GetConfig, UnmarshalServiceConfig);
}

}  // namespace gbsignal::config
