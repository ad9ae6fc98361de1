// The platform gateway's configuration record and its YAML file.
//
// One record per process (GetConfig), filled from the "-c" file and then
// either completed from the file alone ("local": the key agent opens the
// encrypted fields) or overlaid by the configuration-centre namespaces.
// Absent keys leave the zero value, unknown keys are ignored, a value of the
// wrong kind fails the load.  The load also fails when `sip_config.ip` names
// no listening address, and, with a "local" configuration, when the
// interface key (`jwt.secret`) opens to nothing: a gateway without a key
// would sign nothing and accept every caller's token as invalid.
//
// Threads: written on the main thread during start-up.  At run time the
// namespace handlers (centre thread) and the monitor change fields under
// `lock` (exclusive); readers that can race with them take `lock` shared
// (Snapshot).  The interface token keys sit behind their own lock
// (JWTKeyConfig).
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/jwt_key_config.h"
#include "utils/error.h"

namespace federator::config {

inline constexpr const char *kVersion = "3.2.8.20240531";
inline constexpr const char *kBaseline = "3.2.8.20240531";

struct logConfig {
    int64_t Level = 0;
    std::string Path;
    int64_t KeepFiles = 0;
};

struct apolloConfig {
    std::string AppID, Cluster;
    std::vector<std::string> Namespaces;
    std::string CacheDir, MetaAddr;
};

struct loginConfig {  // a broker or a database
    std::string UserName;
    std::string Password;  // encrypted in the file
    std::string Host;
    int64_t Port = 0;
    std::string Name;  // mysql.dbname
};

struct redisConfig {
    std::string Password;  // encrypted in the file
    std::string Host;
    int64_t Port = 0;
};

struct sipConfig {
    std::string GBID;         // "gbid": the gateway's GB28181 server id
    std::string IP;           // "ip": listening addresses, comma separated
    int64_t OnlinePort = 0;   // "online_port"
    int64_t LanPort = 0;      // "lan_port"
    int64_t WanPort = 0;      // "wan_port"
    int64_t RequestTimeout = 0;  // "request_timeout" (s)
    bool EnableGateway = false;  // "enable_gateway"
    std::string APIListeningIP;  // "api_listening_ip"
    int64_t APIListeningPort = 0;  // "api_listening_port"
    std::string RecordSource;    // "record_source"
    bool TalkTCPPassiveEnable = false;  // "talk_tcppassive_enable"
    // "answer_keep_ms": how long the answer of a finished request is kept
    // for its copies over UDP (0 or absent: the SIP default, 32 s).
    int64_t AnswerKeepMs = 0;
};

struct localHostConfig {
    std::string LanIP, WanIP;  // "lan_ip", "wan_ip"
};

struct apiServiceConfig {
    std::string CertPath, KeyPath;
    std::string KeyPasswd;  // encrypted in the file
};

struct serviceParamConfig {
    int64_t ReportFederatorInfoInterval = 0;  // "report_federator_info_interval" (s)
    int64_t CheckPlatformStatusInterval = 0;  // "check_platform_status_interval" (s)
    int64_t MediaSessionTimeout = 0;          // "media_session_timeout" (s)
    int64_t UpdateResourceTimeout = 0;        // "update_resource_timeout" (s)
    int64_t GetRecordlistTimeout = 0;         // "get_recordlist_timeout" (s)
    bool EnableNvxPro = false;                // "enable_nvxpro"
    bool EnableGB28181 = false;               // "enbale_gb28181" (the file's spelling)
    int64_t OrgsTreeSingleSendNum = 0;        // "orgs_tree_single_send_num"
    int64_t OrgsTreeSendInterval = 0;         // "orgs_tree_send_interval" (ms)
    int64_t MaxCatalogItems = 0;              // "max_catalog_items": the most items kept of one catalogue
};

struct networkConfig {
    std::string CIDR, Excludes;
};

struct nvxproConfig {
    std::string APIListeningIP;       // "api_listening_ip"
    int64_t APIListeningPort = 0;     // "api_listening_port"
    int64_t EventListeningPort = 0;   // "event_listening_port"
    bool EventListeningEnableSSL = false;  // "event_listening_enable_ssl"
    int64_t UserKeepaliveInterval = 0;     // "user_keepalive_interval"
    int64_t PerQueryDevicesNum = 0;        // "per_query_devices_num"
    std::string RecordSource;              // "record_source"
    // PEM file of the authorities the platforms' certificates are checked
    // against (empty: the system's trusted roots).
    std::string CACertFile;                // "ca_cert_file"
};

// Defaults taken when a driver time is absent or not positive, so that a 0
// never times out every request or every session at once.
inline constexpr int64_t kDefaultRequestTimeout = 10;            // s
inline constexpr int64_t kDefaultReportInterval = 30;            // s
inline constexpr int64_t kDefaultMediaSessionTimeout = 120;      // s
inline constexpr int64_t kDefaultUpdateResourceTimeout = 300;    // s
inline constexpr int64_t kDefaultCheckPlatformStatusInterval = 30;  // s
inline constexpr int64_t kDefaultOrgsTreeSingleSendNum = 100;
// The most items of one lower platform's catalogue that are published and
// stored, whatever SumNum the platform announces: the largest platforms in
// service list some tens of thousands of devices and nodes.
inline constexpr int64_t kDefaultMaxCatalogItems = 100000;

struct ServiceConfig {
    logConfig Log;
    apolloConfig Apollo;
    struct {
        std::string Sock;
    } KeldAgent;
    struct {
        std::string Addr;
    } Fleetreg;
    // The alarm service: `alertdesk.addr` in the file, the centre's
    // "global.elb.inside.alertdesk"; `paas_elb_addr` when neither gives one.
    struct {
        std::string Addr;
    } Alertdesk;
    loginConfig Rabbitmq;
    sipConfig Sip;
    localHostConfig LocalHost;
    apiServiceConfig APIService;
    serviceParamConfig ServiceParam;
    networkConfig Network;
    loginConfig Mysql;
    redisConfig Redis;
    struct {
        std::string Secret;  // encrypted in the file
    } JWT;
    nvxproConfig NvxPro;
    std::string PaasELBAddr;
    std::string ConfigurationCenter;

    // In memory: `sip_config.ip` split, and the interface keys (Key signs,
    // KeyCurrent and KeyOld verify; Expire is the lifetime of the tokens
    // the gateway signs).
    std::vector<std::string> ListenIPList;
    svc::config::JWTKeyConfig JWTKeyInterface;

    mutable std::shared_mutex lock;

    bool Local() const { return ConfigurationCenter == "local"; }
    void Reset();
};

ServiceConfig &GetConfig();

// A copy of the plain settings taken under the record's lock.
struct Snapshot {
    std::string fleetregAddr, paasELBAddr, certPath, gbid, configurationCenter, alertdeskAddr;
};
Snapshot TakeSnapshot();

// The YAML text into `cfg` (absent keys leave fields as they are).
svc::Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &cfg);
// The defaults of the driver times (absent or not positive).
void ApplyDefaults(ServiceConfig &cfg);

// Reads, parses and completes the process-wide record: the file, the
// "local" completion, the listening addresses ("listen ip empty" when
// none).
svc::Error LoadConfigFromLocal(const std::string &path);
// The "local" completion (nothing otherwise): one decryption call for
// mysql.password, rabbitmq.password, redis.password, jwt.secret and, when
// set, api_service.key_passwd; the registry address from paas_elb_addr;
// the interface keys from jwt.secret ("jwt.secret is empty" when it opens
// to nothing).
svc::Error fillDefaultConfigFromLocal();
// Centre mode: the gateway's namespace handlers, then the centre.
svc::Error LoadConfigFromApollo();
// The gateway's namespace handler table (8 namespaces).
void InstallNamespaceHandlers();




// The shell's part of the start-up (svc::shell::Run): this record loaded
// from `path`, the log, centre and monitor settings handed to the
// framework's record, and the monitor set to follow this record's level.
svc::Error LoadForShell(const std::string &path);

}  // namespace federator::config
