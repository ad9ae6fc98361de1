#include "config/service_config.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "config/keld_agent_client.h"
#include "config/yaml_fields.h"
#include "log/log.h"

namespace svc::config {

namespace {

using namespace svc::config::yaml;

void read_log(const YAML::Node &n, const std::string &p, logConfig &c, Reader &r)
{
    r(GetInt(n, "level", p, c.Level));
    r(GetString(n, "path", p, c.Path));
    r(GetInt(n, "keep_files", p, c.KeepFiles));
}

void read_api(const YAML::Node &n, const std::string &p, apiServiceConfig &c, Reader &r)
{
    r(GetString(n, "listening_ip", p, c.ListeningIP));
    r(GetInt(n, "listening_port", p, c.ListeningPort));
    r(GetString(n, "lan_addr", p, c.LanAddr));
    r(GetString(n, "wan_addr", p, c.WanAddr));
    r(GetString(n, "cert_path", p, c.CertPath));
    r(GetString(n, "key_path", p, c.KeyPath));
    r(GetString(n, "key_password", p, c.KeyPassword));
}

void read_gateway(const YAML::Node &n, const std::string &p, deviceStreamGatewayConfig &c, Reader &r)
{
    r(GetString(n, "listening_ip", p, c.ListeningIP));
    r(GetInt(n, "listening_port", p, c.ListeningPort));
    r(GetString(n, "external_ip", p, c.ExternalIP));
}

void read_addr(const YAML::Node &n, const std::string &p, urlsmithConfig &c, Reader &r)
{
    r(GetString(n, "ip", p, c.ListeningIP));
    r(GetInt(n, "port", p, c.ListeningPort));
}

void read_apollo(const YAML::Node &n, const std::string &p, apolloConfig &c, Reader &r) { ReadApolloFields(n, p, c, r); }

void read_mysql(const YAML::Node &n, const std::string &p, databaseConfig &c, Reader &r)
{
    r(GetString(n, "username", p, c.UserName));
    r(GetString(n, "password", p, c.Password));
    r(GetString(n, "ip", p, c.Host));
    r(GetInt(n, "port", p, c.Port));
    r(GetString(n, "dbname", p, c.Name));
    r(GetInt(n, "max_connections", p, c.MaxConnections));
}

void read_rabbitmq(const YAML::Node &n, const std::string &p, rabbitmqConfig &c, Reader &r)
{
    r(GetString(n, "username", p, c.UserName));
    r(GetString(n, "password", p, c.Password));
    r(GetString(n, "ip", p, c.Host));
    r(GetInt(n, "port", p, c.Port));
    r(GetInt(n, "msg_handlers_max", p, c.MsgHandlersMax));
}

void read_redis(const YAML::Node &n, const std::string &p, redisConfig &c, Reader &r)
{
    r(GetString(n, "password", p, c.Password));
    r(GetString(n, "ip", p, c.Host));
    r(GetInt(n, "port", p, c.Port));
}

void read_vosq(const YAML::Node &n, const std::string &p, VosqConfig &c, Reader &r)
{
    r(GetString(n, "provider", p, c.VosqProvider));
    r(GetString(n, "ak", p, c.Ak));
    r(GetString(n, "sk", p, c.Sk));
    r(GetString(n, "endpoint", p, c.Endpoint));
    r(GetString(n, "bucket", p, c.BucketName));
    r(GetString(n, "region", p, c.VosqRegion));
    r(GetString(n, "iam_account", p, c.IAMAccount));
    r(GetString(n, "iam_username", p, c.IAMUserName));
    r(GetString(n, "iam_password", p, c.IAMPassword));
    r(GetString(n, "iam_endpint", p, c.IAMEndpoint));
    r(GetStringMap(n, "buckets", p, c.Buckets));
}

template <class T, class F> void section(const YAML::Node &root, const char *key, T &target, F reader, Reader &r)
{
    YAML::Node n;
    Error e = Section(root, key, "", n);
    if (!e.ok()) {
        r(e);
        return;
    }
    if (n) reader(n, key, target, r);
}

}  // namespace

void ServiceConfig::Reset()
{
    std::unique_lock<std::shared_mutex> g(lock);
    Log = {};
    ConfigurationCenter.clear();
    Record = {};
    APIService = {};
    DeviceStreamGateway = {};
    GCInterval = 0;
    TracePort = 0;
    TolmPullerRole = 0;
    RecordingStorageMode.clear();
    DeviceRecorMaxConcurrentConnections = 0;
    IDCID.clear();
    KeldAgent = {};
    PaasELBAddr.clear();
    Urlsmith = {};
    Unitdesk = {};
    JWT = {};
    for (JWTKeyConfig *k : {&JWTKeyPaasCloudstorage, &JWTKeyPaasStream, &JWTKeyInterface}) {
        std::unique_lock<std::shared_mutex> kg(k->updateLock);
        k->Key.clear();
        k->KeyCurrent.clear();
        k->KeyOld.clear();
        k->effectiveTimestamp = 0;
        k->Expire.store(0);
    }
    Apollo = {};
    Database = {};
    Rabbitmq = {};
    MasterRabbitmq = {};
    RabbitmqBilling = {};
    Redis = {};
    MasterRedis = {};
    RedisDevice = {};
    GlobalRegisterCenter = {};
    Vosq = {};
    {
        std::unique_lock<std::shared_mutex> tg(MasterKeyLookupTable.lock);
        MasterKeyLookupTable.keyTable = std::make_shared<const MasterKeyMap>();
        MasterKeyLookupTable.lastestKeyId.clear();
    }
    ConfigDir.clear();
}

ServiceConfig &GetConfig()
{
    static ServiceConfig *cfg = new ServiceConfig();  // lives until the process ends
    return *cfg;
}

Error UnmarshalServiceConfig(const std::string &yaml_text, ServiceConfig &cfg)
{
    YAML::Node root;
    Error err = Parse(yaml_text, root);
    if (!err.ok()) return err;
    if (!root || root.IsNull()) return Error();
    if (!root.IsMap()) return Errorf("yaml: cannot unmarshal %s into the service configuration",
                                     root.IsSequence() ? "!!seq" : "!!str");
    Reader r;
    section(root, "log", cfg.Log, read_log, r);
    r(GetString(root, "configuration_center", "", cfg.ConfigurationCenter));
    section(root, "record", cfg.Record, [](const YAML::Node &n, const std::string &p, recordConfig &c, Reader &rr) {
        rr(GetInt(n, "max", p, c.Max));
    }, r);
    section(root, "api_service", cfg.APIService, read_api, r);
    section(root, "device_stream_gateway", cfg.DeviceStreamGateway, read_gateway, r);
    r(GetInt(root, "gc_interval", "", cfg.GCInterval));
    r(GetInt(root, "trace_port", "", cfg.TracePort));
    r(GetInt(root, "tolm_puller_role", "", cfg.TolmPullerRole));
    r(GetString(root, "recording_storage_mode", "", cfg.RecordingStorageMode));
    r(GetInt(root, "device_record_max_concurrent_connections", "", cfg.DeviceRecorMaxConcurrentConnections));
    r(GetInt(root, "splice_max_concurrent_pulls", "", cfg.SpliceMaxConcurrentPulls));
    r(GetString(root, "idc_id", "", cfg.IDCID));
    section(root, "keld_agent", cfg.KeldAgent, [](const YAML::Node &n, const std::string &p, keldAgentConfig &c, Reader &rr) {
        rr(GetString(n, "sock", p, c.Sock));
    }, r);
    r(GetString(root, "paas_elb_addr", "", cfg.PaasELBAddr));
    section(root, "urlsmith", cfg.Urlsmith, read_addr, r);
    section(root, "unitdesk", cfg.Unitdesk, read_addr, r);
    section(root, "jwt", cfg.JWT, [](const YAML::Node &n, const std::string &p, jwtConfig &c, Reader &rr) {
        rr(GetString(n, "secret", p, c.Secret));
    }, r);
    section(root, "apollo", cfg.Apollo, read_apollo, r);
    section(root, "mysql", cfg.Database, read_mysql, r);
    section(root, "rabbitmq", cfg.Rabbitmq, read_rabbitmq, r);
    section(root, "master_rabbitmq", cfg.MasterRabbitmq, read_rabbitmq, r);
    section(root, "rabbitmq_billing", cfg.RabbitmqBilling, read_rabbitmq, r);
    section(root, "redis", cfg.Redis, read_redis, r);
    section(root, "master_redis", cfg.MasterRedis, read_redis, r);
    section(root, "redis_device", cfg.RedisDevice, read_redis, r);
    section(root, "redis_global_register_center", cfg.GlobalRegisterCenter, read_redis, r);
    section(root, "vosq", cfg.Vosq, read_vosq, r);
    return r.err;
}

std::string ConfigDirOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Error ReadWholeFile(const std::string &path, std::string &out)
{
    out.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return Errorf("open %s: %s", path.c_str(), strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Errorf("read %s: %s", path.c_str(), strerror(errno));
    out = ss.str();
    return Error();
}

Error LoadConfigFromLocal(const std::string &path)
{
    ServiceConfig &cfg = GetConfig();
    cfg.TolmPullerRole = 3;
    cfg.ConfigDir = ConfigDirOf(path);

    std::string text;
    Error err = ReadWholeFile(path, text);
    if (!err.ok()) return err;
    err = UnmarshalServiceConfig(text, cfg);
    if (!err.ok()) return err;

    if (cfg.Rabbitmq.MsgHandlersMax == 0) cfg.Rabbitmq.MsgHandlersMax = 2;
    if (cfg.GCInterval < 1) cfg.GCInterval = 30;
    if (cfg.Database.MaxConnections == 0) cfg.Database.MaxConnections = 100;

    return fillDefaultConfigFromLocal();
}

Error fillDefaultConfigFromLocal()
{
    ServiceConfig &cfg = GetConfig();
    if (cfg.ConfigurationCenter != "local") return Error();

    log::Plain("[config] fillConfigDefaultFromLocal", "VosqProvider", cfg.Vosq.VosqProvider);
    if (cfg.Vosq.VosqProvider.empty()) cfg.Vosq.VosqProvider = "local";

    GetKeldAgentClient().SetSocketFileName(cfg.KeldAgent.Sock);

    Error err = loadMasterKeyListFromAgent("config");
    if (!err.ok()) {
        log::Plain("fillDefaultConfigFromLocal loadMasterKeyListFromAgent", err);
        return err;
    }

    if (cfg.MasterRabbitmq.Host.empty()) {
        log::Plain("master rabbitmq use lcoal");
        cfg.MasterRabbitmq.UserName = cfg.Rabbitmq.UserName;
        cfg.MasterRabbitmq.Password = cfg.Rabbitmq.Password;
        cfg.MasterRabbitmq.Host = cfg.Rabbitmq.Host;
        cfg.MasterRabbitmq.Port = cfg.Rabbitmq.Port;
    }
    if (cfg.MasterRedis.Host.empty()) {
        log::Plain("master redis use local");
        cfg.MasterRedis.Password = cfg.Redis.Password;
        cfg.MasterRedis.Host = cfg.Redis.Host;
        cfg.MasterRedis.Port = cfg.Redis.Port;
    }

    std::string jwt_secret;
    std::vector<SecretField> fields = {
        {"mysql.password", &cfg.Database.Password},
        {"rabbitmq.password", &cfg.Rabbitmq.Password},
        {"redis.password", &cfg.Redis.Password},
        {"master_rabbitmq.password", &cfg.MasterRabbitmq.Password},
        {"master_redis.password", &cfg.MasterRedis.Password},
        {"jwt.secret", &cfg.JWT.Secret, &jwt_secret},
    };
    if (cfg.Vosq.VosqProvider != "local") {
        if (!cfg.Vosq.Ak.empty()) fields.push_back({"vosq.ak", &cfg.Vosq.Ak});
        if (!cfg.Vosq.Sk.empty()) fields.push_back({"vosq.sk", &cfg.Vosq.Sk});
        if (!cfg.Vosq.IAMPassword.empty()) fields.push_back({"vosq.iam_password", &cfg.Vosq.IAMPassword});
    }
    if (!cfg.APIService.KeyPassword.empty()) fields.push_back({"api.key.password", &cfg.APIService.KeyPassword});

    err = DecryptFields(GetKeldAgentClient(), fields);
    if (!err.ok()) {
        log::Plain("[config] fillConfigDefaultFromLocal", "keldAgentClient.DecryptApolloProperties failed,", err);
        return err;
    }

    cfg.GlobalRegisterCenter.Host = cfg.MasterRedis.Host;
    cfg.GlobalRegisterCenter.Port = cfg.MasterRedis.Port;
    cfg.GlobalRegisterCenter.Password = cfg.MasterRedis.Password;
    cfg.RedisDevice.Host = cfg.MasterRedis.Host;
    cfg.RedisDevice.Port = cfg.MasterRedis.Port;
    cfg.RedisDevice.Password = cfg.MasterRedis.Password;

    cfg.Urlsmith.FullAddr = cfg.PaasELBAddr;
    cfg.Unitdesk.FullAddr = cfg.PaasELBAddr;

    cfg.JWTKeyInterface.SetAll(jwt_secret, jwt_secret, jwt_secret);
    cfg.JWTKeyPaasStream.SetAll(jwt_secret, jwt_secret, jwt_secret);
    cfg.JWTKeyPaasCloudstorage.SetAll(jwt_secret, jwt_secret, jwt_secret);
    cfg.JWTKeyInterface.Expire.store(60);
    return Error();
}

}  // namespace svc::config
