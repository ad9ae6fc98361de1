// vodserve's configuration record and its YAML file.
//
// One record per process (GetConfig).  LoadConfigFromLocal fills it from the
// "-c" file, fills the defaults, lists the host's hardware addresses and, in
// "local" mode (exactly that text), has the key agent open the file's
// encrypted fields: the clear `jwt.secret` becomes both token-key sets, the
// register-centre Redis is `master_redis` (or `redis` when that is empty).
// Otherwise LoadConfigFromApollo overlays the record with the configuration
// centre's namespaces (InstallNamespaceHandlers) and follows their changes;
// the secrets that then still come from the file are opened through the key
// agent as well (openFileSecretsAfterCentre): no secret is used as written.
//
// A host without any hardware address (a network namespace with loopback
// only) still starts: the list stays empty and a warning is logged; the
// usage reports then name the host by its Tolm WAN address.
//
// Threads: written on the main thread during start-up, before any request
// or background task exists.  At run time the namespace handlers and the
// configuration monitor change members under `lock` (exclusive); request
// handlers, sessions and background tasks read through Snapshot(), which
// copies under the shared lock.  The two token-key sets carry their own locks.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/jwt_key_config.h"
#include "config/master_key_table.h"
#include "config/yaml_fields.h"
#include "utils/error.h"

namespace vodserve::config {

inline constexpr const char *kVersion = "1.0.13.20240315";
inline constexpr const char *kBaseline = "1.0.1.20240612";

struct logConfig {
    int64_t Level = 0;  // "level"
    std::string Path;   // "path"
    int64_t KeepFiles = 0;  // "keep_files": rolled log files kept (0: the logger's default)
};

struct apiServiceConfig {
    std::string ListeningIP;    // "listening_ip"
    int64_t ListeningPort = 0;  // "listening_port"
    std::string LanAddr;        // "lan_addr"
    std::string CertPath;       // "cert_path"
    std::string KeyPath;        // "key_path"
    std::string KeyPassword;    // "key_password" (encrypted in the file)
};

struct websocketServiceConfig {
    std::string ListeningIP;       // "listening_ip"
    int64_t ListeningPort = 0;     // "listening_port"
    int64_t WsListeningPort = 0;   // "ws_listening_port"
    std::string ExternalIP;        // "external_ip"
    std::string LanAddr;           // "lan_addr"
    std::string WanAddr;           // "wan_addr"
    std::string CertPath;          // "cert_path"
    std::string KeyPath;           // "key_path"
    std::string KeyPassword;       // "key_password" (encrypted in the file)
    std::vector<std::string> ListeningIPList;
};

struct tolmServiceConfig {
    std::string ListeningIP;    // "listening_ip"
    int64_t ListeningPort = 0;  // "listening_port"
    std::string ExternalIP;     // "external_ip"
    std::string LanAddr;        // "lan_addr"
    std::string WanAddr;        // "wan_addr"
    std::vector<std::string> ListeningIPList;
};

struct hostPortConfig {
    std::string ListeningIP;    // "listening_ip"
    int64_t ListeningPort = 0;  // "listening_port"
    std::string FullAddr;       // archivist only: host ":" port
};

struct apolloConfig {
    std::string AppID, Cluster;           // "app_id", "cluster"
    std::vector<std::string> Namespaces;  // "namespaces"
    std::string CacheDir, MetaAddr;       // "cache_dir", "meta_addr"
};

struct databaseConfig {
    std::string UserName, Password, Host, Name;  // "username", "password", "ip", "dbname"
    int64_t Port = 0;                            // "port"
};

struct rabbitmqConfig {
    std::string UserName, Password, Host;  // "username", "password" (encrypted), "ip"
    int64_t Port = 0;                      // "port"
    int64_t MsgHandlersMax = 0;            // "msg_handlers_max" (0 becomes 2)
};

struct redisConfig {
    std::string Password;  // "password" (encrypted)
    std::string Host;      // "ip"
    int64_t Port = 0;      // "port"
};

struct VosqConfig {
    std::string Ak, Sk;  // "ak", "sk" (encrypted)
    std::string Endpoint, Bucket, Provider, Region;
    bool EnableBucketNameUsePathStyle = false;
};

struct ServiceConfig {
    logConfig Log;
    std::string ConfigurationCenter;
    bool EnableReportBandwidth = false;
    bool EnableURLShortToken = false;
    bool EnableFullFrameOnHighSpeed = false;
    int64_t TracePort = 0;
    std::string IDCID;
    int64_t VodTokenExpireTime = 0;  // 0 or absent becomes 60
    std::string PaasELBAddr;
    // Longest number of Tolm connections at once (0 becomes 4096).
    int64_t MaxTolmConnections = 0;
    apiServiceConfig APIService;
    websocketServiceConfig WebsocketService;
    tolmServiceConfig TolmService;
    struct {
        std::string Sock;
    } KeldAgent;
    hostPortConfig AgentAPIService;  // "agent_api_service"
    hostPortConfig Archivist;        // "archivist"
    struct {
        std::string Secret;
    } JWT;
    apolloConfig Apollo;
    databaseConfig Mysql;
    rabbitmqConfig Rabbitmq, MasterRabbitmq;
    redisConfig Redis, MasterRedis, RedisGlobalRegisterCenter;
    VosqConfig Vosq;

    svc::config::JWTKeyConfig JWTKeyPaasStream;
    svc::config::JWTKeyConfig JWTKeyInterface;
    std::vector<std::string> HardwareAddrList;

    mutable std::shared_mutex lock;

    bool IsExactlyLocal() const { return ConfigurationCenter == "local"; }
    void Reset();
};

ServiceConfig &GetConfig();

// A copy of everything but the locked key sets, taken under the shared lock.
struct Settings {
    std::string ConfigurationCenter;
    bool EnableReportBandwidth = false, EnableURLShortToken = false, EnableFullFrameOnHighSpeed = false;
    std::string IDCID;
    int64_t VodTokenExpireTime = 60;
    int64_t MaxTolmConnections = 4096;
    apiServiceConfig APIService;
    websocketServiceConfig WebsocketService;
    tolmServiceConfig TolmService;
    hostPortConfig AgentAPIService, Archivist;
    rabbitmqConfig Rabbitmq;
    redisConfig Redis, RedisGlobalRegisterCenter;
    VosqConfig Vosq;
    std::vector<std::string> HardwareAddrList;
};
Settings Snapshot();

svc::Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &cfg);
svc::Error LoadConfigFromLocal(const std::string &path);
svc::Error fillDefaultConfigFromLocal();
svc::Error LoadConfigFromApollo();
// After the centre's first load: the secrets that still come from the file
// are opened through the key agent like every other one: `redis.password`
// outside the central region, `api_service.key_password`, and (when the
// centre did not replace them) the register-centre password outside the
// central region and the `vosq` keys.
struct FileSecrets {
    std::string registerCenterPassword, vosqAk, vosqSk;
};
svc::Error openFileSecretsAfterCentre(const FileSecrets &file);
void InstallNamespaceHandlers();
void StartConfigMonitor(const std::string &path);

// Splits at ",", drops empty pieces, trims the rest (shared with the
// platform gateway, which reads its SIP addresses alike).
using svc::config::yaml::parseListeningIP;
// The hardware addresses of the host's interfaces ("aa:bb:..."), in
// interface order; interfaces without one are skipped.
svc::Error ListHardwareAddrs(std::vector<std::string> &out);

// The central region: `idc_id` in upper case is "CENTER".
bool IsCenterRegion(const std::string &idc);

}  // namespace vodserve::config
