// KeldAgent's configuration record and its YAML file.
//
// One record for the whole process (GetConfig), filled by LoadConfig before
// any task starts.  Every key is optional: an absent key leaves the default
// (the zero value unless said otherwise), unknown keys are ignored, a value
// of the wrong kind (a text where an integer is expected) fails the load.
//
//   log:            level (0 DEBUG .. 4 FATAL), path
//   rpc_service:    sock; allowed_users, allowed_groups (names or numeric
//                   ids of the local callers allowed on the socket besides
//                   root and the agent's own user); read_timeout_ms (5000);
//                   max_connections (32, connections served at once)
//   api_service:    listening_ip, listening_port; media_server_kinds (the
//                   service words a registration may name; by default the
//                   media servers of the platform)
//   configuration_center, startup_mode ("OFFLINE" in any case, otherwise
//                   "ONLINE"), idc_id
//   root_key:       component1, salt (the site's root-key component and
//                   salt); components_file (the file holding components 2
//                   and 3, by default /etc/keld/root_key_components)
//   master_key:     master_key_id, master_key_value (offline operation)
//   idc_agent:      idc_agent_ip, idc_agent_port
//   tallydesk:      ip, port (the collection service, when the
//                   configuration centre does not name it)
//   apollo:         app_id, cluster, default_namespace, cache_dir, meta_addr
//   redis, master_redis: password (an encrypted field), ip, port; a
//                   master_redis with an ip replaces the whole redis section
//   jwt:            secret (an encrypted field): the interface key when the
//                   configuration centre publishes none
//
// Threads: the file sections are written by LoadConfig on the main thread
// before any other task runs and only read afterwards (the opened Redis
// password is stored once by the API start, also before its server runs).
// The run-time members are shared: the token keys sit behind their own
// read/write lock; the collection service's address and the Nacos settings
// are replaced whole under a mutex, so a reader sees the old or the new value.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "config/jwt_key_config.h"
#include "utils/error.h"

namespace keld::config {

inline constexpr const char *kVersion = "1.0.7.20240531";
// Lifetime of the tokens the agent signs, seconds.
inline constexpr int64_t kTokenExpireSeconds = 60;

struct logConfig {
    int64_t Level = 0;  // "level"
    std::string Path;   // "path"
    int64_t KeepFiles = 0;  // "keep_files": rolled log files kept (0: the logger's default)
};

struct rpcServiceConfig {
    std::string SocketFileName;              // "sock"
    std::vector<std::string> AllowedUsers;   // "allowed_users"
    std::vector<std::string> AllowedGroups;  // "allowed_groups"
    int64_t ReadTimeoutMs = 5000;            // "read_timeout_ms"
    int64_t MaxConnections = 32;             // "max_connections"
};

// The service words the registration routes accept by default.
std::vector<std::string> DefaultMediaServerKinds();

struct apiServiceConfig {
    std::string ListeningIP;                    // "listening_ip"
    int64_t ListeningPort = 0;                  // "listening_port"
    std::vector<std::string> MediaServerKinds;  // "media_server_kinds", upper case
};

struct RootKeyComponets {
    std::string Component1;      // "component1"
    std::string Salt;            // "salt"
    std::string ComponentsFile;  // "components_file"
};

struct masterKeyConfig {
    std::string MasterKeyID;     // "master_key_id"
    std::string MasterKeyValue;  // "master_key_value"
};

struct idcAgentConfig {
    std::string IP;   // "idc_agent_ip"
    int64_t Port = 0; // "idc_agent_port"
};

struct serviceAddrConfig {
    std::string ListeningIP;    // "ip"
    int64_t ListeningPort = 0;  // "port"
};

struct apolloConfig {
    std::string AppID;             // "app_id"
    std::string Cluster;           // "cluster"
    std::string DefaultNamespace;  // "default_namespace"
    std::string CacheDir;          // "cache_dir"
    std::string MetaAddr;          // "meta_addr"
};

struct redisConfig {
    std::string Password;  // "password"
    std::string Host;      // "ip"
    int64_t Port = 0;      // "port"
};

struct jwtConfig {
    std::string Secret;  // "secret"
};

// The Nacos registry settings, filled from the configuration centre.
struct nacosConfig {
    std::string IP;
    int64_t Port = 0;
    std::string Scheme;
    std::string Username;
    std::string Password;
    std::string NamesapceID;
    std::string DataID;
    std::string Group;
};

class ServiceConfig {
public:
    ServiceConfig();
    ServiceConfig(const ServiceConfig &) = delete;
    ServiceConfig &operator=(const ServiceConfig &) = delete;

    // ---- from the file ----
    logConfig Log;
    rpcServiceConfig RPCService;
    apiServiceConfig APIService;
    std::string ConfigurationCenter;  // "configuration_center"
    std::string StartupMode;          // "startup_mode", "ONLINE" or "OFFLINE" (any case)
    RootKeyComponets RootKey;         // "root_key"
    masterKeyConfig MasterKey;        // "master_key"
    std::string IdcID;                // "idc_id"
    idcAgentConfig IdcAgent;          // "idc_agent"
    serviceAddrConfig Tallydesk;      // "tallydesk"
    apolloConfig Apollo;              // "apollo"
    redisConfig Redis;                // "redis" (or "master_redis")
    jwtConfig JWT;                    // "jwt"

    // ---- run time ----
    // The interface token keys: Key signs outgoing tokens, KeyCurrent and
    // KeyOld verify incoming ones.
    svc::config::JWTKeyConfig JWTKeyInterface;

    // The collection service's address ("host:port").
    std::string TallydeskFullAddr() const;
    void SetTallydeskFullAddr(const std::string &addr);
    nacosConfig NacosRegister() const;
    void SetNacosRegister(const nacosConfig &nacos);

    // startup_mode upper-cased is "ONLINE" (everything but "OFFLINE").
    bool Online() const;
    // idc_id upper-cased is "CENTER".
    bool CenterIDC() const;

private:
    mutable std::mutex m_mu;
    std::string m_fullAddr;
    nacosConfig m_nacos;
};

// The process-wide record.
ServiceConfig &GetConfig();

// The text of a YAML file into `cfg` (its file sections), with the rules of
// LoadConfig after the read: token lifetime, start-up mode, master_redis.
svc::Error ParseConfig(const std::string &text, ServiceConfig &cfg);
// Reads and parses the file into the process-wide record.  A read error is
// returned unchanged; nothing of the file's values is ever part of an error.
svc::Error LoadConfig(const std::string &path);
// The log level of a YAML text (for the configuration monitor).
svc::Error ParseLogLevel(const std::string &text, int64_t &level);

std::string ToUpper(const std::string &s);

}  // namespace keld::config
