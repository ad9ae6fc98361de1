/*
 * Hands file loading to the framework and works out unitdesk's address within one locked read,
 * giving an empty string when neither source is set.
 */
#include "config/config.h"

namespace archivist::config {

svc::Error LoadConfigFromLocal(const std::string &path) { return svc::config::LoadConfigFromLocal(path); }

std::string UnitdeskAddr(const ServiceConfig &cfg)
{
    return cfg.ReadLocked([](const ServiceConfig &c) {
        if (!c.Unitdesk.FullAddr.empty()) return c.Unitdesk.FullAddr;
        if (c.Unitdesk.ListeningIP.empty()) return std::string();
        return c.Unitdesk.ListeningIP + ":" + std::to_string(c.Unitdesk.ListeningPort);
    });
}

}  // namespace archivist::config
