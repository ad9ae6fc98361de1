#include "urlsmith/config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "config/apollo_client.h"
#include "config/config_monitor.h"
#include "config/keld_agent_client.h"
#include "config/namespace_handlers.h"
#include "config/service_config.h"
#include "config/yaml_fields.h"
#include "jsonint/json_int.h"
#include "log/log.h"
#include "utils/json_fields.h"

namespace urlsmith::config {

namespace y = svc::config::yaml;
using svc::Error;

ServiceConfig &GetConfig()
{
    static ServiceConfig *c = new ServiceConfig();  // lives until the process ends
    return *c;
}

bool ServiceConfig::IsLocalMode() const
{
    std::string up = ConfigurationCenter;
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char ch) { return std::toupper(ch); });
    return up == "LOCAL";
}

namespace {

void resetKeys(svc::config::JWTKeyConfig &k)
{
    k.SetAll("", "", "");
    {
        std::unique_lock<std::shared_mutex> g(k.updateLock);
        k.effectiveTimestamp = 0;
    }
    k.Expire = 0;
}

}  // namespace

void ServiceConfig::Reset()
{
    std::unique_lock<std::shared_mutex> g(lock);
    Log = {};
    ConfigurationCenter.clear();
    APIService = {};
    KeldAgent.Sock.clear();
    Redis = {};
    JWT.Secret.clear();
    DUVMaxAssigned = 0;
    EnableTolmUseFirstLevelDUV = false;
    AssignFirstLevelProtocols.clear();
    AssignSecondLevelProtocols.clear();
    Apollo = {};
    RedisDUV = {};
    Rabbitmq = {};
    URL = {};
    JWTKeyMedia.clear();
    Nacos = {};
    EXTUNITDESK = {};
    UNITDESK = {};
    VODSERVE = {};
    IPIP = {};
    IDCProvinces.clear();
    IDCDevices.clear();
    IDCProxy.Addr.clear();
    resetKeys(JWTKeyPaasStream);
    resetKeys(JWTKeyInterface);
}

Settings Snapshot()
{
    const ServiceConfig &c = GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    Settings s;
    s.ConfigurationCenter = c.ConfigurationCenter;
    s.LocalMode = c.IsLocalMode();
    s.DUVMaxAssigned = c.DUVMaxAssigned;
    s.EnableTolmUseFirstLevelDUV = c.EnableTolmUseFirstLevelDUV;
    s.AssignFirstLevelProtocols = c.AssignFirstLevelProtocols;
    s.AssignSecondLevelProtocols = c.AssignSecondLevelProtocols;
    s.RedisDUV = c.RedisDUV;
    s.Rabbitmq = c.Rabbitmq;
    s.URL = c.URL;
    s.Nacos = c.Nacos;
    s.EXTUNITDESK = c.EXTUNITDESK;
    s.UNITDESK = c.UNITDESK;
    s.VODSERVE = c.VODSERVE;
    s.IPIP = c.IPIP;
    s.IDCProvinces = c.IDCProvinces;
    s.IDCDevices = c.IDCDevices;
    s.IDCProxyAddr = c.IDCProxy.Addr;
    s.LogPath = c.Log.Path;
    return s;
}

// ---- YAML ----

namespace {

// A list of mappings under `key`; each element handed to `one`.
template <class T, class F>
Error getRecordList(const YAML::Node &parent, const char *key, std::vector<T> &out, F one)
{
    if (!parent || !parent.IsMap()) return Error();
    YAML::Node n = parent[key];
    if (!n || n.IsNull()) return Error();
    if (!n.IsSequence()) return svc::Errorf("yaml: %s is not a list", key);
    std::vector<T> v;
    for (size_t i = 0; i < n.size(); ++i) {
        if (!n[i].IsMap()) return svc::Errorf("yaml: an element of %s is not a mapping", key);
        T rec;
        Error err = one(n[i], rec);
        if (err.failed()) return err;
        v.push_back(std::move(rec));
    }
    out = std::move(v);
    return Error();
}

Error readProtocolList(const YAML::Node &root, const char *key, std::vector<protocolDUV> &out)
{
    return getRecordList(root, key, out, [key](const YAML::Node &n, protocolDUV &p) {
        y::Reader r;
        r(y::GetString(n, "protocol", key, p.Protocol));
        r(y::GetString(n, "duv", key, p.DUV));
        return r.err;
    });
}

}  // namespace

Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &c)
{
    YAML::Node root;
    Error err = y::ParseMapping(text, root);
    if (err.failed()) return err;
    try {
        y::Reader r;
        YAML::Node s;
        y::ReadLogSection(r, root, c.Log);
        r(y::GetString(root, "configuration_center", "", c.ConfigurationCenter));
        y::ReadApiServiceSection(r, root, c.APIService);
        r(y::Section(root, "keld_agent", "", s));
        r(y::GetString(s, "sock", "keld_agent", c.KeldAgent.Sock));
        y::ReadRedisSection(r, root, "redis", c.Redis);
        r(y::Section(root, "jwt", "", s));
        r(y::GetString(s, "secret", "jwt", c.JWT.Secret));
        r(y::GetInt(root, "duv_max_assigned", "", c.DUVMaxAssigned));
        r(y::GetBool(root, "enable_tolm_use_first_level_duv", "", c.EnableTolmUseFirstLevelDUV));
        r(readProtocolList(root, "assign_first_level_protocols", c.AssignFirstLevelProtocols));
        r(readProtocolList(root, "assign_second_level_protocols", c.AssignSecondLevelProtocols));
        y::ReadApolloSection(r, root, c.Apollo);
        y::ReadRedisSection(r, root, "redis_duv", c.RedisDUV);
        y::ReadLoginSection(r, root, "rabbitmq", c.Rabbitmq);
        r(y::Section(root, "rabbitmq", "", s));
        r(y::GetInt(s, "msg_handlers_max", "rabbitmq", c.Rabbitmq.MsgHandlersMax));
        r(y::Section(root, "url", "", s));
        r(y::GetInt(s, "expire_seconds", "url", c.URL.ExpireSeconds));
        r(y::GetBool(s, "enable_short_token", "url", c.URL.EnableShortToken));
        r(y::GetBool(s, "enable_once", "url", c.URL.EnableOnce));
        r(y::GetBool(s, "enable_local_create_url", "url", c.URL.EnableLocalCreateURL));
        r(y::GetString(root, "jwt_key_media", "", c.JWTKeyMedia));
        // The members the namespaces fill, under their own names in lower case.
        r(y::Section(root, "nacos", "", s));
        r(y::GetString(s, "host", "nacos", c.Nacos.Host));
        r(y::GetInt(s, "port", "nacos", c.Nacos.Port));
        r(y::GetString(s, "username", "nacos", c.Nacos.Username));
        r(y::GetString(s, "password", "nacos", c.Nacos.Password));
        r(y::GetString(s, "namespaceid", "nacos", c.Nacos.NamespaceID));
        r(y::GetString(s, "group", "nacos", c.Nacos.Group));
        r(y::Section(root, "extunitdesk", "", s));
        r(y::GetString(s, "fulladdr", "extunitdesk", c.EXTUNITDESK.FullAddr));
        r(y::Section(root, "unitdesk", "", s));
        r(y::GetString(s, "fulladdr", "unitdesk", c.UNITDESK.FullAddr));
        r(y::Section(root, "vodserve", "", s));
        r(y::GetString(s, "fulladdr", "vodserve", c.VODSERVE.FullAddr));
        r(y::Section(root, "ipip", "", s));
        r(y::GetString(s, "ipdbpath", "ipip", c.IPIP.IPDBPath));
        r(y::GetString(s, "ipdbversion", "ipip", c.IPIP.IPDBVersion));
        r(getRecordList(root, "idcprovinces", c.IDCProvinces, [](const YAML::Node &n, idcProvinceConfig &p) {
            y::Reader rr;
            rr(y::GetString(n, "idcId", "idcprovinces", p.IDCID));
            rr(y::GetStringList(n, "provinceList", "idcprovinces", p.Provices));
            rr(y::GetInt(n, "weight", "idcprovinces", p.Weight));
            return rr.err;
        }));
        r(getRecordList(root, "idcdevices", c.IDCDevices, [](const YAML::Node &n, idcDeviceConfig &d) {
            y::Reader rr;
            rr(y::GetString(n, "idcId", "idcdevices", d.IDCID));
            rr(y::GetString(n, "deviceSn", "idcdevices", d.DeviceID));
            return rr.err;
        }));
        r(y::Section(root, "idcproxy", "", s));
        r(y::GetString(s, "addr", "idcproxy", c.IDCProxy.Addr));
        int64_t expire = c.JWTKeyInterface.Expire.load();
        r(y::GetInt(root, "jwtkeyinterfaceexpire", "", expire));
        c.JWTKeyInterface.Expire = expire;
        return r.err;
    } catch (const std::exception &e) {
        return svc::Errorf("yaml: %s", e.what());
    }
}

Error LoadConfigFromLocal(const std::string &path)
{
    std::string text;
    Error err = svc::config::ReadWholeFile(path, text);
    if (err.failed()) return err;
    err = UnmarshalServiceConfig(text, GetConfig());
    if (err.failed()) return err;
    return fillDefaultConfigFromLocal();
}

Error fillDefaultConfigFromLocal()
{
    ServiceConfig &c = GetConfig();
    if (!c.IsExactlyLocal()) return Error();
    svc::config::KeldAgentClient &agent = svc::config::GetKeldAgentClient();
    agent.SetSocketFileName(c.KeldAgent.Sock);
    // The clear texts replace the fields below, each even when the agent
    // named none for it.
    std::string redis, jwt, keyPassword;
    std::vector<svc::config::SecretField> fields = {
        {"redis.password", &c.Redis.Password, &redis},
        {"jwt.secret", &c.JWT.Secret, &jwt},
    };
    if (!c.APIService.KeyPassword.empty()) fields.push_back({"api.key.password", &c.APIService.KeyPassword, &keyPassword});
    Error err = svc::config::DecryptFields(agent, fields);
    if (err.failed()) {
        svc::log::PlainText(svc::log::Join("[config] fillConfigDefaultFromLocal",
                                           "keldAgentClient.DecryptApolloProperties failed,", err));
        return err;
    }
    std::unique_lock<std::shared_mutex> g(c.lock);
    c.APIService.KeyPassword = keyPassword;
    c.RedisDUV.Host = c.Redis.Host;
    c.RedisDUV.Port = c.Redis.Port;
    c.RedisDUV.Password = redis;
    c.Redis.Password = redis;
    c.JWT.Secret = jwt;
    c.JWTKeyPaasStream.SetAll(jwt, jwt, jwt);
    c.JWTKeyInterface.SetAll(jwt, jwt, jwt);
    c.JWTKeyMedia = jwt;
    c.JWTKeyInterface.Expire = kLocalInterfaceTokenExpire;
    if (c.URL.ExpireSeconds < kLocalMinURLExpireSeconds) c.URL.ExpireSeconds = kLocalMinURLExpireSeconds;
    return Error();
}

// ---- configuration centre ----

namespace {

using svc::config::ApolloNamespace;
using svc::config::NamespaceKey;

const svc::config::RecordSetters<ServiceConfig> kSet{&GetConfig};

// The booleans as the namespaces write them.
Error parseBool(const std::string &v, bool &out)
{
    static const char *const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char *const no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char *t : yes)
        if (v == t) return out = true, Error();
    for (const char *t : no)
        if (v == t) return out = false, Error();
    return svc::Errorf("strconv.ParseBool: parsing \"%s\": invalid syntax", v.c_str());
}

Error fail(const char *tag, const ApolloNamespace &ns, const Error &err)
{
    svc::log::Warnf("%s failed, %s, %s", tag, ns.NamespaceName.c_str(), err.c_str());
    return err;
}

// A JSON member matched without regard to case, as text (absent: empty).
Error jsonText(const nlohmann::json &o, const char *name, std::string &out)
{
    const nlohmann::json *m = svc::utils::FindMember(o, name);
    if (!m || m->is_null()) return Error();
    if (!m->is_string()) return svc::Errorf("json: cannot unmarshal %s into a text member %s", m->type_name(), name);
    out = m->get<std::string>();
    return Error();
}

Error jsonObjects(const std::string &text, std::vector<nlohmann::json> &out)
{
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return Error::New("invalid character in JSON list");
    if (v.is_null()) return Error();
    if (!v.is_array()) return Error::New("json: the value is not a list");
    for (const auto &e : v) {
        if (!e.is_object() && !e.is_null()) return Error::New("json: an element of the list is not an object");
        out.push_back(e.is_null() ? nlohmann::json::object() : e);
    }
    return Error();
}

Error parseProtocols(const std::string &text, std::vector<protocolDUV> &out)
{
    std::vector<nlohmann::json> objs;
    Error err = jsonObjects(text, objs);
    if (err.failed()) return err;
    std::vector<protocolDUV> v;
    for (const auto &o : objs) {
        protocolDUV p;
        if ((err = jsonText(o, "protocol", p.Protocol)).failed()) return err;
        if ((err = jsonText(o, "duv", p.DUV)).failed()) return err;
        v.push_back(p);
    }
    out = std::move(v);
    return Error();
}

Error parseProvinces(const std::string &text, std::vector<idcProvinceConfig> &out)
{
    std::vector<nlohmann::json> objs;
    Error err = jsonObjects(text, objs);
    if (err.failed()) return err;
    std::vector<idcProvinceConfig> v;
    for (const auto &o : objs) {
        idcProvinceConfig p;
        if ((err = jsonText(o, "IDCID", p.IDCID)).failed()) return err;
        if (const nlohmann::json *l = svc::utils::FindMember(o, "Provices"); l && !l->is_null()) {
            if (!l->is_array()) return Error::New("json: Provices is not a list");
            for (const auto &e : *l) {
                if (!e.is_string()) return Error::New("json: a province is not a text");
                p.Provices.push_back(e.get<std::string>());
            }
        }
        if (const nlohmann::json *w = svc::utils::FindMember(o, "Weight"); w && !w->is_null()) {
            if (!qorv::JsonToInt(*w, p.Weight)) return Error::New("json: Weight is not an integer");
        }
        v.push_back(std::move(p));
    }
    out = std::move(v);
    return Error();
}

Error parseDevices(const std::string &text, std::vector<idcDeviceConfig> &out)
{
    std::vector<nlohmann::json> objs;
    Error err = jsonObjects(text, objs);
    if (err.failed()) return err;
    std::vector<idcDeviceConfig> v;
    for (const auto &o : objs) {
        idcDeviceConfig d;
        if ((err = jsonText(o, "IDCID", d.IDCID)).failed()) return err;
        if ((err = jsonText(o, "DeviceID", d.DeviceID)).failed()) return err;
        v.push_back(d);
    }
    out = std::move(v);
    return Error();
}

Error apiService(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceAPIService", ns,
        {NamespaceKey::Number("listening_port", kSet.number([](ServiceConfig &c, int64_t v) { c.APIService.ListeningPort = v; }))});
}

Error common(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceCommon", ns,
        {NamespaceKey::Number("duv_max_assigned", kSet.number([](ServiceConfig &c, int64_t v) { c.DUVMaxAssigned = v; })),
         NamespaceKey::Number("jwt_interface_expire",
                              kSet.number([](ServiceConfig &c, int64_t v) { c.JWTKeyInterface.Expire = v; }))});
}

Error ipip(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceIPIP", ns,
        {NamespaceKey::Text("ipdb_path", kSet.text([](ServiceConfig &c, const std::string &v) { c.IPIP.IPDBPath = v; })),
         NamespaceKey::Text("ipdb_version", kSet.text([](ServiceConfig &c, const std::string &v) { c.IPIP.IPDBVersion = v; }))});
}

// The handlers whose values are JSON lists or booleans walk the properties
// themselves: the first failure stops the walk.
Error idc(const ApolloNamespace &ns)
{
    const char *tag = "[config] handleNamespaceIDC";
    ServiceConfig &c = GetConfig();
    for (const auto &p : ns.Properties) {
        Error err;
        if (p.Key == "idc_proxy") {
            std::unique_lock<std::shared_mutex> g(c.lock);
            c.IDCProxy.Addr = p.Value;
        } else if (p.Key == "idc_provinces") {
            std::vector<idcProvinceConfig> v;
            err = parseProvinces(p.Value, v);
            if (err.ok()) {
                std::unique_lock<std::shared_mutex> g(c.lock);
                c.IDCProvinces = std::move(v);
            }
        } else if (p.Key == "idc_devices") {
            std::vector<idcDeviceConfig> v;
            err = parseDevices(p.Value, v);
            if (err.ok()) {
                std::unique_lock<std::shared_mutex> g(c.lock);
                c.IDCDevices = std::move(v);
            }
        }
        if (err.failed()) return fail(tag, ns, err);
    }
    svc::log::Debug(tag, "ok");
    return Error();
}

Error protocol(const ApolloNamespace &ns)
{
    const char *tag = "[config] handleNamespaceProtocol";
    ServiceConfig &c = GetConfig();
    for (const auto &p : ns.Properties) {
        std::vector<protocolDUV> *target = nullptr;
        if (p.Key == "assign_first_level_protocols") target = &c.AssignFirstLevelProtocols;
        else if (p.Key == "assign_second_level_protocols") target = &c.AssignSecondLevelProtocols;
        if (!target) continue;
        std::vector<protocolDUV> v;
        Error err = parseProtocols(p.Value, v);
        if (err.failed()) return fail(tag, ns, err);
        std::unique_lock<std::shared_mutex> g(c.lock);
        *target = std::move(v);
    }
    svc::log::Debug(tag, "ok");
    return Error();
}

Error url(const ApolloNamespace &ns)
{
    const char *tag = "[config] handleNamespaceURL";
    ServiceConfig &c = GetConfig();
    for (const auto &p : ns.Properties) {
        Error err;
        std::unique_lock<std::shared_mutex> g(c.lock);
        // A value that does not parse leaves the field as it was.
        if (p.Key == "expire_seconds") {
            int64_t seconds = 0;
            err = svc::config::ParseInt64(p.Value, seconds);
            if (err.ok()) c.URL.ExpireSeconds = seconds;
        } else if (p.Key == "enable_short_token") err = parseBool(p.Value, c.URL.EnableShortToken);
        else if (p.Key == "enable_once") err = parseBool(p.Value, c.URL.EnableOnce);
        else if (p.Key == "enable_local_create_url") err = parseBool(p.Value, c.URL.EnableLocalCreateURL);
        g.unlock();
        if (err.failed()) return fail(tag, ns, err);
    }
    svc::log::Debug(tag, "ok");
    return Error();
}

Error registerCenter(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace("[config] handleNamespaceGlobalRegisterCenter", ns,
                                       kSet.auth_keys("global.register.center", &ServiceConfig::RedisDUV));
}

Error nacos(const ApolloNamespace &ns)
{
    // The password key is always listed, so the agent is asked on every run.
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceGlobalNacos", ns,
        {NamespaceKey::Text("global.nacos.user", kSet.text([](ServiceConfig &c, const std::string &v) { c.Nacos.Username = v; })),
         NamespaceKey::Text("global.nacos.addr", kSet.text([](ServiceConfig &c, const std::string &v) { c.Nacos.Host = v; })),
         NamespaceKey::Number("global.nacos.port", kSet.number([](ServiceConfig &c, int64_t v) { c.Nacos.Port = v; })),
         NamespaceKey::Text("global.nacos.namespace_id",
                            kSet.text([](ServiceConfig &c, const std::string &v) { c.Nacos.NamespaceID = v; })),
         NamespaceKey::Text("global.nacos.group", kSet.text([](ServiceConfig &c, const std::string &v) { c.Nacos.Group = v; })),
         NamespaceKey::Secret("global.nacos.password",
                              kSet.text([](ServiceConfig &c, const std::string &v) { c.Nacos.Password = v; }))});
}

Error paasJWTStream(const ApolloNamespace &ns)
{
    return svc::config::HandlePaasJWTStreamNamespace(ns, GetConfig().JWTKeyPaasStream);
}

Error jwtInterface(const ApolloNamespace &ns)
{
    return svc::config::HandleGlobalJWTInterfaceNamespace(ns, GetConfig().JWTKeyInterface);
}

Error elbInside(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceGlobalELBInside", ns,
        {NamespaceKey::Text("global.elb.inside.extunitdesk",
                            kSet.text([](ServiceConfig &c, const std::string &v) { c.EXTUNITDESK.FullAddr = v; })),
         NamespaceKey::Text("global.elb.inside.unitdesk",
                            kSet.text([](ServiceConfig &c, const std::string &v) { c.UNITDESK.FullAddr = v; })),
         NamespaceKey::Text("global.elb.inside.vodserve",
                            kSet.text([](ServiceConfig &c, const std::string &v) { c.VODSERVE.FullAddr = v; }))});
}

Error saasRabbitmq(const ApolloNamespace &ns)
{
    // The key agent is asked only when the namespace carries the password.
    return svc::config::ApplyNamespace("[config] handleNamespaceSaasRabbitmq", ns,
                                       kSet.login_keys("saas.rabbitmq", &ServiceConfig::Rabbitmq, &ns));
}

}  // namespace

void InstallNamespaceHandlers()
{
    svc::config::SetNamespaceHandlerTable({
        {"api_service", apiService},
        {"common", common},
        {"ipip", ipip},
        {"idc", idc},
        {"protocol", protocol},
        {"url", url},
        {"global.register.center", registerCenter},
        {"global.nacos", nacos},
        {"paas.jwt.stream", paasJWTStream},
        {"global.jwt.interface", jwtInterface},
        {"global.elb.inside", elbInside},
        {"saas.rabbitmq", saasRabbitmq},
    });
}

Error LoadConfigFromApollo()
{
    ServiceConfig &c = GetConfig();
    InstallNamespaceHandlers();
    return svc::config::StartConfigCentre(c.KeldAgent.Sock, c.Apollo);
}

// ---- monitor ----

void StartConfigMonitor(const std::string &path)
{
    svc::config::StartLevelMonitor(svc::config::GetConfigMonitor(), path, GetConfig, UnmarshalServiceConfig);
}

}  // namespace urlsmith::config
