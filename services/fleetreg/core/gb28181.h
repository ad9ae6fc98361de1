// The GB28181 devices and channels of the registry: the digest check of a
// REGISTER, the device record gbsignal reads after it, add, update and
// delete of devices, add and update of channels.  Every write goes to MySQL
// first; the device's gbsignal instance is told afterwards by a notice task
// whose failure is only logged.
//
// Threads: stateless; called from the HTTP tasks at once.  The channel
// checks and writes of one device run under that device's row lock, so two
// requests cannot store a duplicate index or id between check and write.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fleetreg/core/content_crypto.h"
#include "fleetreg/core/error_code.h"
#include "fleetreg/core/records.h"
#include "fleetreg/core/registry.h"

namespace fleetreg {

struct GbDeviceRow {
    std::string DeviceId;
    crypto::SealedSecret Password;
    std::string SipServerId, SipServerDomain, SipServerIp;
    int64_t SipServerPort = 0;
    std::string GbsignalIp;
    int64_t GbsignalPort = 0;
    int64_t ChannelNum = 0;
    std::string StreamTransportMode;
    bool EnableAuth = true;
};

struct GBDeviceInfo {
    GbDeviceRow device;
    std::vector<ChannelPair> channels;
};

class GB28181 {
public:
    explicit GB28181(Registry &r) : m_r(r) {}

    ErrorRef OnlineAuth(const std::string &id, const GBOnlineAuthReq &req);
    // Existence test, password rule and insert of device and channels, in
    // one transaction under the id lock.
    ErrorRef AddDevice(const std::string &id, AddDeviceReq req, nlohmann::ordered_json &resp);
    ErrorRef DeleteDevice(const std::vector<std::string> &ids, nlohmann::ordered_json &resp);
    ErrorRef UpdateDevice(const std::string &id, const Update28181DeviceReq &req);
    ErrorRef GetDeviceInfo(const std::string &id, nlohmann::ordered_json &resp);
    ErrorRef AddChannel(const std::string &id, const GBChannelReq &req, nlohmann::ordered_json &resp);
    ErrorRef UpdateChannel(const std::string &id, const GBChannelReq &req, nlohmann::ordered_json &resp);

    // The device and its channels; `found` false when there is no row.  A
    // failed query is an error.
    svc::Error getDeviceInfoFromDatabase(const std::string &id, GBDeviceInfo &out, bool &found);
    // The fields the digest check reads (id, enable_auth, the sealed
    // password); the others stay empty.
    svc::Error getDeviceRow(const std::string &id, GbDeviceRow &out, bool &found);

private:
    ErrorRef channelOp(const std::string &id, const GBChannelReq &req, bool add, nlohmann::ordered_json &resp);
    void notify(const GbDeviceRow &row, const std::string &method, nlohmann::ordered_json param,
                bool preferRedis);
    Registry &m_r;
};

// "sip_server_ip" of a row split into the public and the inner address.
void SplitSipServerIp(const std::string &stored, std::string &publicIp, std::string &lanIp);

}  // namespace fleetreg
