// The record-plan service's configuration record and its YAML file.
//
// One record per process (GetConfig): the "-c" file, then either the local
// completion (the key agent opens the encrypted fields; the register-centre
// Redis is the `redis` section; the interface key is `jwt.secret` with a
// token lifetime of 120 s) or the configuration-centre namespaces.
//
// Threads: written on the main thread during start-up; the namespace
// handlers change fields at run time under `lock`; the interface keys have
// their own lock (JWTKeyConfig).
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/jwt_key_config.h"
#include "utils/error.h"

namespace rotaplan::config {

inline constexpr const char *kVersion = "1.0.3";
inline constexpr const char *kBuild = "20240531";
inline constexpr const char *kServiceWord = "rotaplan";
inline constexpr int64_t kDefaultTokenLifetime = 120;

struct endpoint {
    std::string UserName, Password, Host;
    int64_t Port = 0;
};

struct ServiceConfig {
    struct {
        int64_t Level = 0;
        std::string Path;
        int64_t KeepFiles = 0;  // "keep_files": rolled log files kept (0: the logger's default)
    } Log;
    std::string ConfigurationCenter;
    struct {
        std::string ListeningIP;
        int64_t ListeningPort = 0;
        std::string LanAddr, CertPath, KeyPath, KeyPassword;
    } APIService;
    struct {
        std::string Sock;
    } KeldAgent;
    struct {
        std::string Secret;
    } JWT;
    struct {
        std::string AppID, Cluster;
        std::vector<std::string> Namespaces;
        std::string CacheDir, MetaAddr;
    } Apollo;
    endpoint Database;
    std::string DatabaseName;
    int64_t MaxConnections = 0;  // 0 becomes 100
    endpoint Rabbitmq;
    int64_t MsgHandlersMax = 0;  // 0 becomes 2
    endpoint Redis;
    endpoint RegisterCenter;  // "redis_global_register_center"
    std::string PaasELBAddr;

    svc::config::JWTKeyConfig JWTKeyInterface;
    mutable std::shared_mutex lock;

    bool Local() const { return ConfigurationCenter == "local"; }
    void Reset();
};

ServiceConfig &GetConfig();
svc::Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &cfg);
svc::Error LoadConfigFromLocal(const std::string &path);
svc::Error fillDefaultConfigFromLocal();
svc::Error LoadConfigFromApollo();
void StartConfigMonitor(const std::string &path);

}  // namespace rotaplan::config
