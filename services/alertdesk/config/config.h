// The alarm service's configuration record and its YAML file.
//
// One record per process (GetConfig), filled from the "-c" file and then
// either completed from the file alone ("local": the key agent opens the
// encrypted fields, both token keys become `jwt.secret`, both internal
// addresses `paas_elb_addr`) or overlaid by the configuration-centre
// namespaces, which keep changing some fields at run time.
//
// Threads: written on the main thread during start-up.  At run time the
// namespace handlers (centre watch thread) change fields under `lock`
// (exclusive); request tasks read them through Snapshot (shared).  The token
// keys sit behind their own locks (JWTKeyConfig); the collector settings are
// in service/metrics.h.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/jwt_key_config.h"
#include "utils/error.h"

namespace alertdesk::config {

inline constexpr const char *kVersion = "1.0.1.20240531";
inline constexpr const char *kServiceWord = "alertdesk";
// Lifetime of outgoing bearer tokens until "common" says otherwise.
inline constexpr int64_t kDefaultTokenLifetime = 60;

struct apolloConfig {
    std::string AppID, Cluster;
    std::vector<std::string> Namespaces;
    std::string CacheDir, MetaAddr;
};

struct databaseConfig {
    std::string UserName, Password, Host;
    int64_t Port = 0;
    std::string Name;
    int64_t MaxConnections = 0;  // 0 becomes 100
};

struct rabbitmqConfig {
    std::string UserName, Password, Host;
    int64_t Port = 0;
    bool TLS = false;  // "tls": amqps; a setting, not guessed from the port
};

struct apiServiceConfig {
    std::string ListeningIP;
    int64_t ListeningPort = 0;
    std::string CertPath, KeyPath;  // both paths set: HTTPS
    std::string KeyPassword;        // the key's pass phrase: encrypted in the file, opened at start
};

// The values request tasks read, copied at once.
struct RuntimeValues {
    int64_t AlarmExpiredHours = 0;
    std::string ArchivistAddr;   // record.addr given to devices
    std::string ArchivistInner;  // internal address of the recording service
    std::string OrvaneInner;     // internal address of the picture service
    std::string ListeningIP;
};

struct ServiceConfig {
    struct {
        int64_t Level = 0;
        std::string Path;
        int64_t KeepFiles = 0;  // "keep_files": rolled log files kept (0: the logger's default)
    } Log;
    std::string ConfigurationCenter;
    apiServiceConfig APIService;
    int64_t AlarmExpiredHours = 0;
    struct {
        std::string Sock;
    } KeldAgent;
    std::string PaasELBAddr;
    std::string ArchivistAddr;
    struct {
        std::string Secret;
    } JWT;
    apolloConfig Apollo;
    databaseConfig Database;
    rabbitmqConfig Rabbitmq;

    // In memory.
    std::string ArchivistInner;
    std::string OrvaneInner;
    svc::config::JWTKeyConfig JWTKeyInterface;      // verifies callers, signs calls
    svc::config::JWTKeyConfig JWTKeyCloudstorage;   // signs recording tokens

    mutable std::shared_mutex lock;

    bool Local() const { return ConfigurationCenter == "local"; }
    RuntimeValues Snapshot() const;
    void Reset();
};

ServiceConfig &GetConfig();

svc::Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &cfg);
// Reads and completes the process-wide record (max_connections default,
// then the local completion).
svc::Error LoadConfigFromLocal(const std::string &path);
// Local mode only: one decryption call for mysql.password,
// rabbitmq.password, jwt.secret and (when set) api_service.key_password;
// the addresses and keys that follow.
svc::Error fillDefaultConfigFromLocal();
// Centre mode: master keys of "orvane", this service's handlers, the
// centre, then the file's encrypted api_service.key_password (when set).
svc::Error LoadConfigFromApollo();
void InstallNamespaceHandlers();
void StartConfigMonitor(const std::string &path);

// The broker URI: user and password percent-encoded, amqps when `tls`.
std::string BrokerURI(const rabbitmqConfig &mq);

}  // namespace alertdesk::config
