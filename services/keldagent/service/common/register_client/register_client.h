// The registry that keeps the media servers' registrations: the Redis
// records read by the play-URL scheduler ("PAAS:" + service + ":" + IP,
// 15 s of life per write), or a Nacos registry.
//
// Threads: one client per process, shared by every request task; each
// implementation is safe for concurrent use once Init has returned.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "utils/error.h"

namespace keld::register_client {

using Options = std::map<std::string, std::string>;
using Metadata = std::map<std::string, std::string>;

class RegisterClientInterface {
public:
    virtual ~RegisterClientInterface() = default;
    virtual svc::Error Init(const Options &options) = 0;
    virtual svc::Error RegisterInstance(const std::string &cluster, const std::string &service, const std::string &ip,
                                        int64_t port, const Metadata &metadata) = 0;
    virtual svc::Error SendHeartbeat(const std::string &cluster, const std::string &service, const std::string &ip,
                                     int64_t port, const Metadata &metadata) = 0;
    virtual svc::Error UpdateMetadata(const std::string &cluster, const std::string &service, const std::string &ip,
                                      int64_t port, const Metadata &metadata) = 0;
};

}  // namespace keld::register_client
