#include "config/config.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "config/config_monitor.h"
#include "config/keld_agent_client.h"
#include "config/namespace_handlers.h"
#include "config/service_config.h"
#include "config/yaml_fields.h"
#include "log/log.h"

namespace vodserve::config {

namespace y = svc::config::yaml;
using svc::Error;

ServiceConfig &GetConfig()
{
    static ServiceConfig *c = new ServiceConfig();  // lives until the process ends
    return *c;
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

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::toupper(ch); });
    return s;
}

}  // namespace

bool IsCenterRegion(const std::string &idc) { return upper(idc) == "CENTER"; }

void ServiceConfig::Reset()
{
    std::unique_lock<std::shared_mutex> g(lock);
    Log = {};
    ConfigurationCenter.clear();
    EnableReportBandwidth = EnableURLShortToken = EnableFullFrameOnHighSpeed = false;
    TracePort = 0;
    IDCID.clear();
    VodTokenExpireTime = 0;
    PaasELBAddr.clear();
    MaxTolmConnections = 0;
    APIService = {};
    WebsocketService = {};
    TolmService = {};
    KeldAgent.Sock.clear();
    AgentAPIService = {};
    Archivist = {};
    JWT.Secret.clear();
    Apollo = {};
    Mysql = {};
    Rabbitmq = {};
    MasterRabbitmq = {};
    Redis = {};
    MasterRedis = {};
    RedisGlobalRegisterCenter = {};
    Vosq = {};
    HardwareAddrList.clear();
    resetKeys(JWTKeyPaasStream);
    resetKeys(JWTKeyInterface);
}

Settings Snapshot()
{
    const ServiceConfig &c = GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    Settings s;
    s.ConfigurationCenter = c.ConfigurationCenter;
    s.EnableReportBandwidth = c.EnableReportBandwidth;
    s.EnableURLShortToken = c.EnableURLShortToken;
    s.EnableFullFrameOnHighSpeed = c.EnableFullFrameOnHighSpeed;
    s.IDCID = c.IDCID;
    s.VodTokenExpireTime = c.VodTokenExpireTime > 0 ? c.VodTokenExpireTime : 60;
    s.MaxTolmConnections = c.MaxTolmConnections > 0 ? c.MaxTolmConnections : 4096;
    s.APIService = c.APIService;
    s.WebsocketService = c.WebsocketService;
    s.TolmService = c.TolmService;
    s.AgentAPIService = c.AgentAPIService;
    s.Archivist = c.Archivist;
    s.Rabbitmq = c.Rabbitmq;
    s.Redis = c.Redis;
    s.RedisGlobalRegisterCenter = c.RedisGlobalRegisterCenter;
    s.Vosq = c.Vosq;
    s.HardwareAddrList = c.HardwareAddrList;
    return s;
}

// ---- YAML ----

namespace {

void readRabbit(y::Reader &r, const YAML::Node &root, const char *name, rabbitmqConfig &c)
{
    y::ReadLoginSection(r, root, name, c);
    YAML::Node s;
    r(y::Section(root, name, "", s));
    r(y::GetInt(s, "msg_handlers_max", name, c.MsgHandlersMax));
}

void readHostPort(y::Reader &r, const YAML::Node &root, const char *name, hostPortConfig &c)
{
    YAML::Node s;
    r(y::Section(root, name, "", s));
    r(y::GetString(s, "listening_ip", name, c.ListeningIP));
    r(y::GetInt(s, "listening_port", name, c.ListeningPort));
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
        r(y::GetBool(root, "enable_report_bandwidth", "", c.EnableReportBandwidth));
        r(y::GetBool(root, "enable_url_short_token", "", c.EnableURLShortToken));
        r(y::GetBool(root, "enable_full_frame_on_high_speed", "", c.EnableFullFrameOnHighSpeed));
        r(y::GetInt(root, "trace_port", "", c.TracePort));
        r(y::GetString(root, "idc_id", "", c.IDCID));
        r(y::GetInt(root, "vod_token_expire_time", "", c.VodTokenExpireTime));
        r(y::GetString(root, "paas_elb_addr", "", c.PaasELBAddr));
        r(y::GetInt(root, "max_tolm_connections", "", c.MaxTolmConnections));
        y::ReadApiServiceSection(r, root, c.APIService);
        r(y::Section(root, "websocket_service", "", s));
        r(y::GetString(s, "listening_ip", "websocket_service", c.WebsocketService.ListeningIP));
        r(y::GetInt(s, "listening_port", "websocket_service", c.WebsocketService.ListeningPort));
        r(y::GetInt(s, "ws_listening_port", "websocket_service", c.WebsocketService.WsListeningPort));
        r(y::GetString(s, "external_ip", "websocket_service", c.WebsocketService.ExternalIP));
        r(y::GetString(s, "lan_addr", "websocket_service", c.WebsocketService.LanAddr));
        r(y::GetString(s, "wan_addr", "websocket_service", c.WebsocketService.WanAddr));
        r(y::GetString(s, "cert_path", "websocket_service", c.WebsocketService.CertPath));
        r(y::GetString(s, "key_path", "websocket_service", c.WebsocketService.KeyPath));
        r(y::GetString(s, "key_password", "websocket_service", c.WebsocketService.KeyPassword));
        r(y::Section(root, "tolm_service", "", s));
        r(y::GetString(s, "listening_ip", "tolm_service", c.TolmService.ListeningIP));
        r(y::GetInt(s, "listening_port", "tolm_service", c.TolmService.ListeningPort));
        r(y::GetString(s, "external_ip", "tolm_service", c.TolmService.ExternalIP));
        r(y::GetString(s, "lan_addr", "tolm_service", c.TolmService.LanAddr));
        r(y::GetString(s, "wan_addr", "tolm_service", c.TolmService.WanAddr));
        r(y::Section(root, "keld_agent", "", s));
        r(y::GetString(s, "sock", "keld_agent", c.KeldAgent.Sock));
        readHostPort(r, root, "agent_api_service", c.AgentAPIService);
        readHostPort(r, root, "archivist", c.Archivist);
        r(y::Section(root, "jwt", "", s));
        r(y::GetString(s, "secret", "jwt", c.JWT.Secret));
        y::ReadApolloSection(r, root, c.Apollo);
        y::ReadLoginSection(r, root, "mysql", c.Mysql);
        r(y::Section(root, "mysql", "", s));
        r(y::GetString(s, "dbname", "mysql", c.Mysql.Name));
        readRabbit(r, root, "rabbitmq", c.Rabbitmq);
        readRabbit(r, root, "master_rabbitmq", c.MasterRabbitmq);
        y::ReadRedisSection(r, root, "redis", c.Redis);
        y::ReadRedisSection(r, root, "master_redis", c.MasterRedis);
        y::ReadRedisSection(r, root, "redis_global_register_center", c.RedisGlobalRegisterCenter);
        r(y::Section(root, "vosq", "", s));
        r(y::GetString(s, "ak", "vosq", c.Vosq.Ak));
        r(y::GetString(s, "sk", "vosq", c.Vosq.Sk));
        r(y::GetString(s, "endpoint", "vosq", c.Vosq.Endpoint));
        r(y::GetString(s, "bucket", "vosq", c.Vosq.Bucket));
        r(y::GetString(s, "provider", "vosq", c.Vosq.Provider));
        r(y::GetString(s, "region", "vosq", c.Vosq.Region));
        r(y::GetBool(s, "enable_bucket_name_use_path_style", "vosq", c.Vosq.EnableBucketNameUsePathStyle));
        return r.err;
    } catch (const std::exception &e) {
        return svc::Errorf("yaml: %s", e.what());
    }
}

Error ListHardwareAddrs(std::vector<std::string> &out)
{
    out.clear();
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return svc::Errorf("route ip+net: netlinkrib: %s", strerror(errno));
    std::map<int, std::pair<std::string, std::string>> byIndex;  // index -> name, address
    for (struct ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
        const auto *ll = reinterpret_cast<const struct sockaddr_ll *>(a->ifa_addr);
        std::string text;
        for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
            char b[4];
            snprintf(b, sizeof b, "%s%02x", i ? ":" : "", ll->sll_addr[i]);
            text += b;
        }
        bool allZero = true;
        for (int i = 0; i < ll->sll_halen && i < 8; ++i) allZero = allZero && ll->sll_addr[i] == 0;
        if (allZero) text.clear();
        byIndex[ll->sll_ifindex] = {a->ifa_name ? a->ifa_name : "", text};
    }
    freeifaddrs(list);
    for (const auto &[idx, entry] : byIndex) {
        svc::log::Info("mac", idx, entry.first, entry.second);
        if (!entry.second.empty()) out.push_back(entry.second);
    }
    return Error();
}

namespace {

Error buildListeningLists(ServiceConfig &c)
{
    c.TolmService.ListeningIPList = parseListeningIP(c.TolmService.ListeningIP);
    c.WebsocketService.ListeningIPList = parseListeningIP(c.WebsocketService.ListeningIP);
    std::string t, w;
    for (const auto &a : c.TolmService.ListeningIPList) t += (t.empty() ? "" : ",") + a;
    for (const auto &a : c.WebsocketService.ListeningIPList) w += (w.empty() ? "" : ",") + a;
    svc::log::Info("TolmService.ListeningIPList", "[" + t + "]");
    svc::log::Info("WebsocketService.ListeningIPList", "[" + w + "]");
    if (c.TolmService.ListeningIPList.empty() || c.WebsocketService.ListeningIPList.empty())
        return Error::New("listening_ip is empty");
    return Error();
}

}  // namespace

Error LoadConfigFromLocal(const std::string &path)
{
    std::string text;
    Error err = svc::config::ReadWholeFile(path, text);
    if (err.failed()) return err;
    ServiceConfig &c = GetConfig();
    err = UnmarshalServiceConfig(text, c);
    if (err.failed()) return err;
    if (c.Rabbitmq.MsgHandlersMax == 0) c.Rabbitmq.MsgHandlersMax = 2;
    if (c.VodTokenExpireTime == 0) c.VodTokenExpireTime = 60;
    err = ListHardwareAddrs(c.HardwareAddrList);
    if (err.failed()) return err;
    // A host with loopback only (a container's own network namespace) has no
    // hardware address; the service runs there all the same.
    if (c.HardwareAddrList.empty())
        svc::log::Plain("[config] LoadConfigFromLocal", "no mac, usage reports name the host by its tolm wan_addr");
    err = fillDefaultConfigFromLocal();
    if (err.failed()) return err;
    return buildListeningLists(c);
}

Error fillDefaultConfigFromLocal()
{
    ServiceConfig &c = GetConfig();
    if (!c.IsExactlyLocal()) return Error();
    if (c.Vosq.Provider.empty()) c.Vosq.Provider = "local";
    svc::config::KeldAgentClient &agent = svc::config::GetKeldAgentClient();
    agent.SetSocketFileName(c.KeldAgent.Sock);
    Error err = svc::config::loadMasterKeyListFromAgent("config");
    if (err.failed()) {
        svc::log::Plain("fillDefaultConfigFromLocal loadMasterKeyListFromAgent", err);
        return err;
    }
    if (c.MasterRabbitmq.Host.empty()) {
        svc::log::Plain("master rabbitmq use lcoal");
        c.MasterRabbitmq.UserName = c.Rabbitmq.UserName;
        c.MasterRabbitmq.Password = c.Rabbitmq.Password;
        c.MasterRabbitmq.Host = c.Rabbitmq.Host;
        c.MasterRabbitmq.Port = c.Rabbitmq.Port;
    }
    if (c.MasterRedis.Host.empty()) {
        svc::log::Plain("master redis use local");
        c.MasterRedis = c.Redis;
    }
    // An empty field has nothing to open (a site without a broker has no
    // broker password); the agent would refuse it and with it the start.
    std::string jwt;
    std::vector<svc::config::SecretField> fields;
    for (const svc::config::SecretField &f : std::vector<svc::config::SecretField>{
             {"rabbitmq.password", &c.Rabbitmq.Password},
             {"redis.password", &c.Redis.Password},
             {"master_rabbitmq.password", &c.MasterRabbitmq.Password},
             {"master_redis.password", &c.MasterRedis.Password},
             {"jwt.secret", &c.JWT.Secret, &jwt}})
        if (!f.field->empty()) fields.push_back(f);
    if (c.Vosq.Provider != "local") {
        if (!c.Vosq.Ak.empty()) fields.push_back({"vosq.ak", &c.Vosq.Ak});
        if (!c.Vosq.Sk.empty()) fields.push_back({"vosq.sk", &c.Vosq.Sk});
    }
    if (!c.WebsocketService.CertPath.empty() && !c.WebsocketService.KeyPassword.empty())
        fields.push_back({"key.password", &c.WebsocketService.KeyPassword});
    if (!c.APIService.KeyPassword.empty()) fields.push_back({"api.key.password", &c.APIService.KeyPassword});
    err = svc::config::DecryptFields(agent, fields);
    if (err.failed()) {
        svc::log::Plain("[config] fillConfigDefaultFromLocal", "keldAgentClient.DecryptApolloProperties failed,", err);
        return err;
    }
    c.JWTKeyPaasStream.SetAll(jwt, jwt, jwt);
    c.JWTKeyInterface.SetAll(jwt, jwt, jwt);
    c.RedisGlobalRegisterCenter = c.MasterRedis;
    c.Archivist.FullAddr = c.Archivist.ListeningIP + ":" + std::to_string(c.Archivist.ListeningPort);
    c.JWTKeyInterface.Expire = 120;
    return Error();
}

// ---- configuration centre ----

namespace {

using svc::config::ApolloNamespace;
using svc::config::NamespaceKey;

const svc::config::RecordSetters<ServiceConfig> kSet{&GetConfig};

bool central()
{
    std::shared_lock<std::shared_mutex> g(GetConfig().lock);
    return IsCenterRegion(GetConfig().IDCID);
}

Error regional(const char *tag, const ApolloNamespace &ns, const std::vector<NamespaceKey> &keys)
{
    if (!central()) {
        svc::log::Info(std::string(tag) + " non-center region need use local middleware services");
        return Error();
    }
    return svc::config::ApplyNamespace(tag, ns, keys);
}

using Str = const std::string &;

Error apiService(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceAPIService", ns,
        {NamespaceKey::Number("listening_port", kSet.number([](ServiceConfig &c, int64_t v) { c.APIService.ListeningPort = v; }))});
}

Error websocketService(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceWebsocketService", ns,
        {NamespaceKey::Number("listening_port",
                              kSet.number([](ServiceConfig &c, int64_t v) { c.WebsocketService.ListeningPort = v; })),
         NamespaceKey::Text("cert_path", kSet.text([](ServiceConfig &c, Str v) { c.WebsocketService.CertPath = v; })),
         NamespaceKey::Text("key_path", kSet.text([](ServiceConfig &c, Str v) { c.WebsocketService.KeyPath = v; })),
         NamespaceKey::Text("wan_addr", kSet.text([](ServiceConfig &c, Str v) { c.WebsocketService.ExternalIP = v; })),
         NamespaceKey::Secret("key_password",
                              kSet.text([](ServiceConfig &c, Str v) { c.WebsocketService.KeyPassword = v; }))});
}

Error tolmService(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceTolmService", ns,
        {NamespaceKey::Number("listening_port", kSet.number([](ServiceConfig &c, int64_t v) { c.TolmService.ListeningPort = v; }))});
}

Error common(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceCommon", ns,
        {NamespaceKey::Number("jwt_interface_expire",
                              kSet.number([](ServiceConfig &c, int64_t v) { c.JWTKeyInterface.Expire = v; }))});
}

Error mysql(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceMysql", ns,
        {NamespaceKey::Text("dbname", kSet.text([](ServiceConfig &c, Str v) { c.Mysql.Name = v; }))});
}

Error vosq(const ApolloNamespace &ns)
{
    return svc::config::ApplyNamespace(
        "[config] handleNamespaceVosq", ns,
        {NamespaceKey::Text("endpoint", kSet.text([](ServiceConfig &c, Str v) { c.Vosq.Endpoint = v; })),
         NamespaceKey::Text("bucketName", kSet.text([](ServiceConfig &c, Str v) { c.Vosq.Bucket = v; })),
         NamespaceKey::Text("vosq_provider", kSet.text([](ServiceConfig &c, Str v) { c.Vosq.Provider = v; })),
         NamespaceKey::Text("vosq_region", kSet.text([](ServiceConfig &c, Str v) { c.Vosq.Region = v; })),
         NamespaceKey::Secret("ak", kSet.text([](ServiceConfig &c, Str v) { c.Vosq.Ak = v; })),
         NamespaceKey::Secret("sk", kSet.text([](ServiceConfig &c, Str v) { c.Vosq.Sk = v; }))});
}

Error paasMysql(const ApolloNamespace &ns)
{
    return regional("[config] handleNamespacePaasMysql", ns, kSet.login_keys("paas.mysql", &ServiceConfig::Mysql));
}

Error registerCenter(const ApolloNamespace &ns)
{
    return regional("[config] handleNamespaceGlobalRegisterCenter", ns,
                    kSet.auth_keys("global.register.center", &ServiceConfig::RedisGlobalRegisterCenter));
}

Error paasRabbitmq(const ApolloNamespace &ns)
{
    // The key agent is asked only when the namespace carries the password.
    return regional("[config] handleNamespacePaasRabbitmq", ns,
                    kSet.login_keys("paas.rabbitmq", &ServiceConfig::Rabbitmq, &ns));
}

Error paasRedis(const ApolloNamespace &ns)
{
    return regional("[config] handleNamespacePaasRedis", ns, kSet.auth_keys("paas.redis", &ServiceConfig::Redis));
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
        {NamespaceKey::Text("global.elb.inside.archivist",
                            kSet.text([](ServiceConfig &c, Str v) { c.Archivist.FullAddr = v; }))});
}

}  // namespace

void InstallNamespaceHandlers()
{
    svc::config::SetNamespaceHandlerTable({
        {"api_service", apiService},
        {"websocket_service", websocketService},
        {"tolm_service", tolmService},
        {"common", common},
        {"mysql", mysql},
        {"vosq", vosq},
        {"paas.mysql", paasMysql},
        {"global.register.center", registerCenter},
        {"paas.jwt.stream", paasJWTStream},
        {"global.jwt.interface", jwtInterface},
        {"global.elb.inside", elbInside},
        {"paas.rabbitmq", paasRabbitmq},
        {"paas.redis", paasRedis},
    });
}

Error openFileSecretsAfterCentre(const FileSecrets &file)
{
    ServiceConfig &c = GetConfig();
    std::vector<svc::config::ApolloProperty> list;
    std::string redisPw, apiPw, rcPw, ak, sk;
    bool central_ = false;
    {
        std::shared_lock<std::shared_mutex> g(c.lock);
        central_ = IsCenterRegion(c.IDCID);
        redisPw = c.Redis.Password;
        apiPw = c.APIService.KeyPassword;
        rcPw = c.RedisGlobalRegisterCenter.Password;
        ak = c.Vosq.Ak;
        sk = c.Vosq.Sk;
    }
    if (!central_ && !redisPw.empty()) list.push_back({"redis.password", redisPw});
    // The file's own secrets are stored encrypted like every other one; a
    // value the centre supplied (already clear) is left alone.
    if (!apiPw.empty()) list.push_back({"api.key.password", apiPw});
    if (!central_ && !rcPw.empty() && rcPw == file.registerCenterPassword)
        list.push_back({"redis_global_register_center.password", rcPw});
    if (!ak.empty() && ak == file.vosqAk) list.push_back({"vosq.ak", ak});
    if (!sk.empty() && sk == file.vosqSk) list.push_back({"vosq.sk", sk});
    if (list.empty()) return Error();
    std::vector<svc::config::ApolloProperty> clear;
    Error err = svc::config::GetKeldAgentClient().DecryptApolloProperties(list, clear);
    if (err.failed()) {
        svc::log::Plain("[config] onAfterLoadedConfigFromApollo", "keldAgentClient.DecryptApolloProperties failed,", err);
        return err;
    }
    std::unique_lock<std::shared_mutex> g(c.lock);
    for (const auto &p : clear) {
        if (p.Key == "redis.password") c.Redis.Password = p.Value;
        else if (p.Key == "api.key.password") c.APIService.KeyPassword = p.Value;
        else if (p.Key == "redis_global_register_center.password") c.RedisGlobalRegisterCenter.Password = p.Value;
        else if (p.Key == "vosq.ak") c.Vosq.Ak = p.Value;
        else if (p.Key == "vosq.sk") c.Vosq.Sk = p.Value;
    }
    return Error();
}

Error LoadConfigFromApollo()
{
    ServiceConfig &c = GetConfig();
    const FileSecrets file{c.RedisGlobalRegisterCenter.Password, c.Vosq.Ak, c.Vosq.Sk};
    svc::config::GetKeldAgentClient().SetSocketFileName(c.KeldAgent.Sock);
    Error err = svc::config::loadMasterKeyListFromAgent("orvane");
    if (err.failed()) {
        svc::log::Plain("LoadConfigFromApollo loadMasterKeyListFromAgent", err);
        return err;
    }
    InstallNamespaceHandlers();
    err = svc::config::StartConfigCentre(c.KeldAgent.Sock, c.Apollo);
    if (err.failed()) {
        svc::log::Plain("LoadConfigFromApollo apolloClient.Init", err);
        return err;
    }
    {
        std::unique_lock<std::shared_mutex> g(c.lock);
        err = buildListeningLists(c);
    }
    if (err.failed()) return err;
    return openFileSecretsAfterCentre(file);
}

void StartConfigMonitor(const std::string &path)
{
    svc::config::StartLevelMonitor(svc::config::GetConfigMonitor(), path, GetConfig, UnmarshalServiceConfig);
}

}  // namespace vodserve::config
