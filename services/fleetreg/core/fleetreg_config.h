// fleetreg's own configuration keys, beside the framework's ServiceConfig
// (log, api_service, keld_agent, jwt, apollo, mysql, rabbitmq, redis,
// configuration_center), and the loaders of the process start.
//
//   access_ability:   third_device, third_platform, gb_cascaded_platform,
//                     access_controller (booleans)
//   function_option:  enable_data_migration, enable_service_cluster
//   master_key_namespace_name: namespace of the master keys at the key agent
//   gateway_ca_file:  CA the gateways' HTTPS certificates are checked with
//
// Threads: filled on the main thread before any task starts; read-only
// afterwards (the framework record has its own lock for what changes).
#pragma once

#include <chrono>
#include <string>

#include "config/apollo_client.h"
#include "utils/error.h"

namespace fleetreg::config {

struct AccessAbility {
    bool ThirdDevice = false;
    bool ThirdPlatform = false;
    bool GbCascadedPlatform = false;
    bool AccessController = false;
};

struct FunctionOption {
    bool EnableDataMigration = false;
    bool EnableServiceCluster = false;
};

struct FleetregConfig {
    AccessAbility Ability;
    FunctionOption Function;
    std::string MasterKeyNamespace;  // "config" when the file names none
    std::string GatewayCAFile;
};

FleetregConfig &Get();

// The registry reads its master keys again every 10 s (the framework's
// default is 3 s); both loaders set it before the first load.
inline constexpr std::chrono::seconds kMasterKeyRefresh{10};

// The YAML text into `out` (absent keys keep their values).
svc::Error Parse(const std::string &yaml_text, FleetregConfig &out);

// The framework's local load, then the keys above, then (local mode) the
// master keys of the registry's namespace.
svc::Error LoadConfigFromLocal(const std::string &path);
// Centre mode: the registry's namespace handlers and the centre's load
// (port, token lifetime, MySQL, Redis, interface keys), then, with
// migration on, the file's broker password opened by the key agent.
svc::Error LoadConfigFromApollo();

// "paas.redis": address, port and password (a key-agent field) of the
// registry's Redis, the "redis" section.
svc::Error handleNamespacePaasRedis(const svc::config::ApolloNamespace &ns);

}  // namespace fleetreg::config
