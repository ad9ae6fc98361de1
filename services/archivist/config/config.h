// The recording service's configuration: the control-service framework's
// record (services/framework/config/service_config.h), whose sections are
// this service's, plus the service's own constants and the few derived
// values its parts read.
//
// Threads: filled on the main thread during start-up (LoadConfigFromLocal,
// then the configuration centre); read afterwards as the framework's record
// says (fields changed at run time under its lock).
#pragma once

#include <cstdint>
#include <string>

#include "config/service_config.h"
#include "utils/error.h"

namespace archivist::config {

inline constexpr const char *kServiceWord = "archivist";
inline constexpr const char *kVersion = "1.0.2.20240531";
inline constexpr const char *kBaseline = "1.0.22.20220810";

using svc::config::ServiceConfig;
using svc::config::GetConfig;

// The YAML file, its defaults and (local mode) its secrets opened by the key
// agent.
svc::Error LoadConfigFromLocal(const std::string &path);

// "host:port" of unitdesk: the centre's address when one was given, else the
// `unitdesk` section's ip and port.
std::string UnitdeskAddr(const ServiceConfig &cfg);

}  // namespace archivist::config
