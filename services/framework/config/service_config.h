// The configuration record of a control service and its local YAML file.
//
// One `ServiceConfig` exists per process (GetConfig()).  LoadConfigFromLocal
// fills it from the file named by "-c", completes it with defaults, and in
// "local" mode has the key agent open its encrypted fields; in centre mode
// the configuration-centre handlers overlay it afterwards.  The sections are
// the framework's (log, api_service, keld_agent, jwt, apollo, mysql,
// rabbitmq, redis, paas_elb_addr, trace_port, configuration_center) and the
// recording service's own; each service reads the keys it needs.
//
// Threads: written on the main thread during start-up, before any reader
// task exists.  At run time the configuration-centre handlers and the
// configuration monitor change some fields; they do so under `lock`
// (exclusive), and code that reads such fields after start-up takes `lock`
// shared (see ReadLocked/WriteLocked).  The token keys and the master-key
// table carry their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/jwt_key_config.h"
#include "config/master_key_table.h"
#include "utils/error.h"

namespace svc::config {

struct logConfig {
    int64_t Level = 0;  // "level": 0 DEBUG .. 4 FATAL
    std::string Path;   // "path": directory of the log files
    int64_t KeepFiles = 0;  // "keep_files": rolled log files kept (0: the logger's default)
};

struct recordConfig {
    int64_t Max = 0;  // "max"
};

struct apiServiceConfig {
    std::string ListeningIP;    // "listening_ip"
    int64_t ListeningPort = 0;  // "listening_port"
    std::string LanAddr;        // "lan_addr"
    std::string WanAddr;        // "wan_addr"
    std::string CertPath;       // "cert_path"
    std::string KeyPath;        // "key_path"
    std::string KeyPassword;    // "key_password" (encrypted in the file)
};

struct deviceStreamGatewayConfig {
    std::string ListeningIP;    // "listening_ip"
    int64_t ListeningPort = 0;  // "listening_port"
    std::string ExternalIP;     // "external_ip"
};

struct keldAgentConfig {
    std::string Sock;  // "sock": the key agent's unix socket
};

struct urlsmithConfig {
    std::string ListeningIP;    // "ip"
    int64_t ListeningPort = 0;  // "port"
    std::string FullAddr;       // in memory: the address used to reach the service
};

struct jwtConfig {
    std::string Secret;  // "secret" (encrypted in the file)
};

struct apolloConfig {
    std::string AppID;                    // "app_id"
    std::string Cluster;                  // "cluster"
    std::vector<std::string> Namespaces;  // "namespaces"
    std::string CacheDir;                 // "cache_dir"
    std::string MetaAddr;                 // "meta_addr"
};

struct databaseConfig {
    std::string UserName;        // "username"
    std::string Password;        // "password" (encrypted in the file)
    std::string Host;            // "ip"
    int64_t Port = 0;            // "port"
    std::string Name;            // "dbname"
    int64_t MaxConnections = 0;  // "max_connections" (0 becomes 100)
};

struct rabbitmqConfig {
    std::string UserName;        // "username"
    std::string Password;        // "password" (encrypted in the file)
    std::string Host;            // "ip"
    int64_t Port = 0;            // "port"
    int64_t MsgHandlersMax = 0;  // "msg_handlers_max" (0 becomes 2 in `rabbitmq`)
};

struct redisConfig {
    std::string Password;  // "password" (encrypted in the file)
    std::string Host;      // "ip"
    int64_t Port = 0;      // "port"
};

struct VosqConfig {
    std::string VosqProvider;  // "provider"
    std::string Ak;            // "ak" (encrypted)
    std::string Sk;            // "sk" (encrypted)
    std::string Endpoint;      // "endpoint"
    std::string BucketName;    // "bucket"
    std::string VosqRegion;    // "region"
    std::string IAMAccount;    // "iam_account"
    std::string IAMUserName;   // "iam_username"
    std::string IAMPassword;   // "iam_password" (encrypted)
    std::string IAMEndpoint;   // "iam_endpint"
    std::map<std::string, std::string> Buckets;  // "buckets"
};

struct ServiceConfig {
    logConfig Log;                                       // "log"
    std::string ConfigurationCenter;                     // "configuration_center"
    recordConfig Record;                                 // "record"
    apiServiceConfig APIService;                         // "api_service"
    deviceStreamGatewayConfig DeviceStreamGateway;       // "device_stream_gateway"
    int64_t GCInterval = 0;                              // "gc_interval" (below 1 becomes 30)
    int64_t TracePort = 0;                               // "trace_port"
    int64_t TolmPullerRole = 0;                          // "tolm_puller_role" (3 unless given)
    std::string RecordingStorageMode;                    // "recording_storage_mode"
    int64_t DeviceRecorMaxConcurrentConnections = 0;     // "device_record_max_concurrent_connections"
    int64_t SpliceMaxConcurrentPulls = 64;               // "splice_max_concurrent_pulls" (per node; more wait)
    std::string IDCID;                                   // "idc_id"
    keldAgentConfig KeldAgent;                           // "keld_agent"
    std::string PaasELBAddr;                             // "paas_elb_addr"
    urlsmithConfig Urlsmith;                             // "urlsmith"
    urlsmithConfig Unitdesk;                             // "unitdesk"
    jwtConfig JWT;                                       // "jwt"
    JWTKeyConfig JWTKeyPaasCloudstorage;                 // in memory
    JWTKeyConfig JWTKeyPaasStream;                       // in memory
    JWTKeyConfig JWTKeyInterface;                        // in memory
    apolloConfig Apollo;                                 // "apollo"
    databaseConfig Database;                             // "mysql"
    rabbitmqConfig Rabbitmq;                             // "rabbitmq"
    rabbitmqConfig MasterRabbitmq;                       // "master_rabbitmq"
    rabbitmqConfig RabbitmqBilling;                      // "rabbitmq_billing"
    redisConfig Redis;                                   // "redis"
    redisConfig MasterRedis;                             // "master_redis"
    redisConfig RedisDevice;                             // "redis_device"
    redisConfig GlobalRegisterCenter;                    // "redis_global_register_center"
    VosqConfig Vosq;                                     // "vosq"
    masterKeyTable MasterKeyLookupTable;                 // in memory
    std::string ConfigDir;                               // in memory: directory of the "-c" file

    // Guards the fields that change at run time (see the file comment).
    mutable std::shared_mutex lock;

    template <class F> auto ReadLocked(F &&f) const
    {
        std::shared_lock<std::shared_mutex> g(lock);
        return f(*this);
    }
    template <class F> auto WriteLocked(F &&f)
    {
        std::unique_lock<std::shared_mutex> g(lock);
        return f(*this);
    }

    // Every data field back to its zero value (locks and the master-key
    // table's lock stay).  For tests that load several files in one process.
    void Reset();
};

// The process-wide record.
ServiceConfig &GetConfig();

// Parses YAML text into `cfg`: keys present overwrite fields, absent keys
// leave them, unknown keys are ignored.  A YAML syntax error or a value of
// the wrong kind (text where a number is expected) is returned.
Error UnmarshalServiceConfig(const std::string &yaml_text, ServiceConfig &cfg);

// Fills the process-wide record from the file and completes it: defaults,
// then the local completion (fillDefaultConfigFromLocal).  Returns the file
// error, the YAML error or the completion's error.
Error LoadConfigFromLocal(const std::string &path);

// The completion of "local" mode: master keys of namespace "config" and the
// decryption of the file's secret fields through the key agent.  Does nothing
// unless `configuration_center` is exactly "local".
Error fillDefaultConfigFromLocal();

// The directory part of a "-c" path: up to its last "/" (excluded); "." when
// the path has no "/"; "/" for a file in the root directory.
std::string ConfigDirOf(const std::string &path);

// Reads a whole file; the error names the path and the system's reason.
Error ReadWholeFile(const std::string &path, std::string &out);

}  // namespace svc::config
