// Lower GB28181 platforms registered under the registry: the digest check of
// their REGISTER (asked by federator), add, update, read and delete, and the
// re-read of a platform's resources through its federator instance.
//
// Threads: stateless; called from the HTTP tasks at once.  Notices run on
// the registry's notice queue.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fleetreg/core/content_crypto.h"
#include "fleetreg/core/error_code.h"
#include "fleetreg/core/records.h"
#include "fleetreg/core/registry.h"

namespace fleetreg {

struct CascadedPlatformRow {
    std::string DeviceId, PlatformIP;
    int64_t PlatformPort = 0;
    bool EnableAuth = false;
    std::string PlatformType, StreamTransportMode, PlatformOwnerIP;
    crypto::SealedSecret Password;
    std::string SipServerId, SipServerDomain, SipServerIp;
    int64_t SipServerPort = 0;
    std::string FederatorLanIp;
    int64_t FederatorLanPort = 0;
};

class GbDownCascaded {
public:
    explicit GbDownCascaded(Registry &r) : m_r(r) {}

    ErrorRef OnlineAuth(const std::string &id, const GBOnlineAuthReq &req);
    ErrorRef AddPlatform(const std::string &id, const AddGbDownPlatformReq &req, nlohmann::ordered_json &resp);
    ErrorRef UpdatePlatform(const std::string &id, const UpdateGbDownPlatformReq &req);
    void GetPlatform(const std::vector<std::string> &ids, nlohmann::ordered_json &resp);
    ErrorRef DeletePlatform(const std::vector<std::string> &ids, nlohmann::ordered_json &resp);
    ErrorRef UpdateResource(const std::string &id, const UpdatePlatformResourceReq &req);

    svc::Error getPlatformInfoFromDatabase(const std::string &id, CascadedPlatformRow &out, bool &found);

private:
    // federator's Redis record of a platform: the id twice, "_" between.
    svc::Error federatorOf(const std::string &id, std::string &ip, int64_t &port);
    Registry &m_r;
};

}  // namespace fleetreg
