// urlsmith's configuration record and its YAML file.
//
// One record per process (GetConfig).  LoadConfigFromLocal fills it from the
// "-c" file; in "local" mode (exactly that text) the key agent then opens the
// file's secrets and the local defaults are applied (the register-centre
// Redis is the `redis` section, both token-key sets hold `jwt.secret`,
// outgoing tokens live 60 s, play URLs at least 180 s).  In centre mode the
// configuration-centre namespaces overlay the record afterwards, one handler
// per namespace (InstallNamespaceHandlers).
//
// Every mode decision but two upper-cases `configuration_center` and
// compares it with "LOCAL" (IsLocalMode); whether to load the centre and
// whether to open the file's secrets test for exactly "local"
// (IsExactlyLocal).
//
// Threads: written on the main thread during start-up, before any request or
// background task exists.  At run time the namespace handlers (the centre's
// watch thread) and the configuration monitor change members under `lock`
// (exclusive); request and background tasks read the members that can change
// through Snapshot(), which copies them under the shared lock.  The two
// token-key sets carry their own locks (JWTKeyConfig).
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/jwt_key_config.h"
#include "utils/error.h"

namespace urlsmith::config {

inline constexpr const char *kVersion = "2.0.3.20240531(baseline-2.0.3.20240110)";

// The least lifetime of play URLs in local mode (seconds).
inline constexpr int64_t kLocalMinURLExpireSeconds = 180;
// The lifetime of the bearer tokens this service signs, in local mode.
inline constexpr int64_t kLocalInterfaceTokenExpire = 60;

struct logConfig {
    int64_t Level = 0;  // "level"
    std::string Path;   // "path"
    int64_t KeepFiles = 0;  // "keep_files": rolled log files kept (0: the logger's default)
};

struct apiServiceConfig {
    std::string ListeningIP;    // "listening_ip"
    int64_t ListeningPort = 0;  // "listening_port"
    std::string CertPath;       // "cert_path" (read, not used)
    std::string KeyPath;        // "key_path" (read, not used)
    std::string KeyPassword;    // "key_password" (encrypted in the file)
};

struct redisConfig {
    std::string Host;      // "ip"
    int64_t Port = 0;      // "port"
    std::string Password;  // "password" (encrypted in the file)
};

struct rabbitmqConfig {
    std::string UserName;        // "username"
    std::string Password;        // "password" (encrypted in the file)
    std::string Host;            // "ip"
    int64_t Port = 0;            // "port"
    int64_t MsgHandlersMax = 0;  // "msg_handlers_max" (read, not used)
};

struct apolloConfig {
    std::string AppID, Cluster;           // "app_id", "cluster"
    std::vector<std::string> Namespaces;  // "namespaces"
    std::string CacheDir, MetaAddr;       // "cache_dir", "meta_addr"
};

struct urlConfig {
    int64_t ExpireSeconds = 0;          // "expire_seconds"
    bool EnableShortToken = false;      // "enable_short_token"
    bool EnableOnce = false;            // "enable_once"
    bool EnableLocalCreateURL = false;  // "enable_local_create_url"
};

// Access protocol (or play protocol type) to media-server kind.
struct protocolDUV {
    std::string Protocol;  // "protocol"
    std::string DUV;       // "duv"
};

struct nacosConfig {
    std::string Host;         // "host"
    int64_t Port = 0;         // "port"
    std::string Username;     // "username"
    std::string Password;     // "password" (secret)
    std::string NamespaceID;  // "namespaceid"
    std::string Group;        // "group"
};

struct siblingConfig {
    std::string FullAddr;  // "fulladdr": base address of the service
};

struct ipipConfig {
    std::string IPDBPath;     // "ipdbpath"
    std::string IPDBVersion;  // "ipdbversion"
};

struct idcProvinceConfig {
    std::string IDCID;                 // "idcId"
    std::vector<std::string> Provices;  // "provinceList"
    int64_t Weight = 0;                // "weight"
};

struct idcDeviceConfig {
    std::string IDCID;     // "idcId"
    std::string DeviceID;  // "deviceSn"
};

struct ServiceConfig {
    logConfig Log;                                       // "log"
    std::string ConfigurationCenter;                     // "configuration_center"
    apiServiceConfig APIService;                         // "api_service"
    struct {
        std::string Sock;                                // "sock"
    } KeldAgent;                                         // "keld_agent"
    redisConfig Redis;                                   // "redis" (local mode)
    struct {
        std::string Secret;                              // "secret" (encrypted)
    } JWT;                                               // "jwt" (local mode)
    int64_t DUVMaxAssigned = 0;                          // "duv_max_assigned"
    bool EnableTolmUseFirstLevelDUV = false;             // "enable_tolm_use_first_level_duv"
    std::vector<protocolDUV> AssignFirstLevelProtocols;  // "assign_first_level_protocols"
    std::vector<protocolDUV> AssignSecondLevelProtocols; // "assign_second_level_protocols"
    apolloConfig Apollo;                                 // "apollo"
    redisConfig RedisDUV;                                // "redis_duv"
    rabbitmqConfig Rabbitmq;                             // "rabbitmq"
    urlConfig URL;                                       // "url"
    std::string JWTKeyMedia;                             // "jwt_key_media" (encrypted)
    nacosConfig Nacos;                                   // "nacos"
    siblingConfig EXTUNITDESK, UNITDESK, VODSERVE;       // "extunitdesk", "unitdesk", "vodserve"
    ipipConfig IPIP;                                     // "ipip"
    std::vector<idcProvinceConfig> IDCProvinces;         // "idcprovinces"
    std::vector<idcDeviceConfig> IDCDevices;             // "idcdevices"
    struct {
        std::string Addr;                                // "addr"
    } IDCProxy;                                          // "idcproxy"

    // Stream set: Key signs play tokens.  Interface set: KeyCurrent/KeyOld
    // verify the bearer tokens of callers, Key signs outgoing calls, Expire
    // (file key "jwtkeyinterfaceexpire") is their lifetime in seconds.
    svc::config::JWTKeyConfig JWTKeyPaasStream;
    svc::config::JWTKeyConfig JWTKeyInterface;

    mutable std::shared_mutex lock;

    // "local" in any letter case.
    bool IsLocalMode() const;
    // Exactly "local".
    bool IsExactlyLocal() const { return ConfigurationCenter == "local"; }

    // Every data field back to zero (tests that load several files).
    void Reset();
};

// The members that namespace changes replace, copied whole under the lock.
struct Settings {
    std::string ConfigurationCenter;
    bool LocalMode = false;
    int64_t DUVMaxAssigned = 0;
    bool EnableTolmUseFirstLevelDUV = false;
    std::vector<protocolDUV> AssignFirstLevelProtocols, AssignSecondLevelProtocols;
    redisConfig RedisDUV;
    rabbitmqConfig Rabbitmq;
    urlConfig URL;
    nacosConfig Nacos;
    siblingConfig EXTUNITDESK, UNITDESK, VODSERVE;
    ipipConfig IPIP;
    std::vector<idcProvinceConfig> IDCProvinces;
    std::vector<idcDeviceConfig> IDCDevices;
    std::string IDCProxyAddr;
    std::string LogPath;
};
Settings Snapshot();

// The few members a URL request reads, copied under the lock without the
// rest of the record (every request reads these; a whole Snapshot copies
// every list and text of the configuration).
struct RequestSettings {
    bool LocalMode = false;
    bool EnableTolmUseFirstLevelDUV = false;
    urlConfig URL;
};
RequestSettings RequestSnapshot();
// The extunitdesk address ("host:port").
std::string ExtunitdeskAddr();

ServiceConfig &GetConfig();

// The YAML text into `cfg` (absent keys leave fields as they are; a value of
// the wrong kind fails).
svc::Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &cfg);

// Reads the file into the process-wide record and completes local mode.
svc::Error LoadConfigFromLocal(const std::string &path);
// The local-mode completion (does nothing unless exactly "local").
svc::Error fillDefaultConfigFromLocal();
// Centre mode: this service's namespace handlers, then the centre; returns
// once every listed namespace was applied once.
svc::Error LoadConfigFromApollo();
// The handler table of the twelve namespaces this service reads.
void InstallNamespaceHandlers();

// The configuration monitor on the "-c" path (log level only).
void StartConfigMonitor(const std::string &path);

inline RequestSettings RequestSnapshot()
{
    const ServiceConfig &c = GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    return RequestSettings{c.IsLocalMode(), c.EnableTolmUseFirstLevelDUV, c.URL};
}

inline std::string ExtunitdeskAddr()
{
    const ServiceConfig &c = GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    return c.EXTUNITDESK.FullAddr;
}

}  // namespace urlsmith::config
