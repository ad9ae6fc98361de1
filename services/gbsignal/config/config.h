// The gateway's configuration record and its YAML file.
//
// One record per process (GetConfig), filled from the "-c" file and then
// either completed from the file alone ("local": the key agent opens the
// encrypted fields) or overlaid by the configuration-centre namespaces.
// Absent keys leave the zero value, unknown keys are ignored, a value of the
// wrong kind fails the load.  The gb_option_param times get safe defaults
// when absent or not positive (see ApplyOptionDefaults), so a 0 never drops
// every device or times out every request.
//
// Threads: written on the main thread during start-up, before any request
// or background task exists.  At run time the namespace handlers (centre
// thread) and the monitor change fields under `lock` (exclusive); readers
// after start-up that can race with them take a Snapshot.  The interface
// token keys sit behind their own lock (JWTKeyConfig).
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/jwt_key_config.h"
#include "utils/error.h"

namespace gbsignal::config {

inline constexpr const char *kVersion = "3.3.6.20240531";
inline constexpr const char *kBuildStamp = "2024-06-03 08:45:23";

struct gbSipConfig {
    std::vector<int64_t> SipPorts;  // "sip_listen_port"
    std::string SipId;              // "sip_id"
    std::string SipDomain;          // "sip_domain"
    std::string UserAgent;          // "user_agent"
};

// Defaults taken when a value is absent or not positive.
inline constexpr int64_t kDefaultDeviceStatusTimeout = 180;   // s: three missed 60 s keepalives
inline constexpr int64_t kDefaultRequestTimeout = 10;         // s
inline constexpr int64_t kDefaultReportPayloadInterval = 30;  // s: gateway record lives 60 s
inline constexpr int64_t kMinReportPayloadInterval = 10;      // the record is rewritten every 10 s
inline constexpr int64_t kDefaultMediaSessionTimeout = 120;   // s

struct gbOptionParam {
    int64_t DeviceStatusTimeout = 0;    // "timeout_device_status"
    int64_t RequestTimeout = 0;         // "timeout_request_device"
    int64_t ReportPayloadInterval = 0;  // "interval_report_gbsignal_payload"
    int64_t MediaSessionTimeout = 0;    // "timeout_media_session"
    int64_t AlarmReportInterval = 0;    // "interval_alarm_report" (0: no suppression)
    uint64_t PlaybackNumLimit = 0;      // "playback_num_limit"
};

struct gbOptionFunc {
    bool SupportBilling = false;  // "support_billing"
};

struct apolloConfig {
    std::string AppID, Cluster;
    std::vector<std::string> Namespaces;
    std::string CacheDir, MetaAddr;
};

struct rabbitmqConfig {
    std::string UserName;
    std::string Password;  // encrypted in the file
    std::string Host;
    int64_t Port = 0;
    int64_t MsgHandlersMax = 0;
};

struct databaseConfig {
    std::string UserName, Password, Host;
    int64_t Port = 0;
    std::string Name;
};

struct redisConfig {
    std::string Password;  // encrypted in the file
    std::string Host;
    int64_t Port = 0;
};

struct logConfig {
    int64_t Level = 0;
    std::string Path;
    int64_t KeepFiles = 0;  // "keep_files": rolled log files kept (0: the logger's default)
    int64_t Debug = 0;
};

struct apiServiceConfig {
    int64_t ListeningPort = 0;  // "listening_port"
    std::string CertPath;       // "cert_path"
    std::string KeyPath;        // "key_path"
    std::string KeyPasswd;      // "key_passwd" (encrypted in the file)
};

struct accessAbilityConfig {
    bool SupportGB28181 = false;  // "support_gb28181"
};

struct NetworkConfig {
    std::string IdcId;         // "idc_id"
    std::string CIDR;          // "cidr"
    std::string Excludes;      // "excludes"
    std::string ListeningIPs;  // "listening_ip" (comma separated)
    std::string LanAddr;       // "lan_addr"
    std::string WanAddr;       // "wan_addr"
};

struct ServiceConfig {
    std::string FLEETREGAddr;   // host:port of the device registry
    std::string ALERTDESKAddr;  // host:port of the alarm service
    gbSipConfig GBSip;
    gbOptionParam GBOptionParam;
    gbOptionFunc GBoptionFunc;
    apolloConfig Apollo;
    rabbitmqConfig Mq;
    databaseConfig Database;
    redisConfig RedisGBSIGNAL;
    struct {
        std::string JWTSecret;  // "secret" (encrypted in the file)
    } JWT;
    struct {
        std::string Sock;
    } KeldAgent;
    logConfig Log;
    apiServiceConfig APIService;
    accessAbilityConfig AccessAbility;
    std::string PaasELBAddr;
    NetworkConfig NetworkInfo;
    std::string ConfigurationCenter;

    // Interface token keys: Key signs, KeyCurrent and KeyOld verify; Expire
    // is the lifetime of the tokens this service signs.
    svc::config::JWTKeyConfig JWTKeyInterface;

    mutable std::shared_mutex lock;

    bool Local() const { return ConfigurationCenter == "local"; }
    // Every data field back to zero (tests that load several files).
    void Reset();
};

ServiceConfig &GetConfig();

// The YAML text into `cfg` (absent keys leave fields as they are).
svc::Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &cfg);
// The defaults of the gb_option_param times (absent or not positive).
void ApplyOptionDefaults(gbOptionParam &p);

// Reads, parses and completes the process-wide record.
svc::Error LoadConfigFromLocal(const std::string &path);
// The "local" completion (nothing otherwise): one decryption call for
// rabbitmq.password, redis.password, jwt.secret and, when set,
// api_service.key_passwd; registry and alarm addresses from paas_elb_addr;
// the interface keys from jwt.secret with a token lifetime of 60 s.
svc::Error fillDefaultConfigFromLocal();
// Centre mode: the namespace handlers of this service, then the centre.
svc::Error LoadConfigFromApollo();

// The gateway's namespace handler table (9 namespaces).
void InstallNamespaceHandlers();

// The configuration monitor on the "-c" path (log level only).
void StartConfigMonitor(const std::string &path);
// The log level of a YAML text.
svc::Error ParseLogLevel(const std::string &text, int64_t &level);

// "%+v" of gb_option_param, for the monitor's start line.
std::string DescribeOptionParam(const gbOptionParam &p);

}  // namespace gbsignal::config
