// Choice of the media servers of one URL request.
//
// The selection policies pick servers from the register centre's living
// instances:
//   - mixSelectPolicy (local mode): first and second level on the
//     consistent-hash ring of the request's IDC ("idc_id"; empty: "CENTER"),
//     keyed by the device id, so every channel of a device lands on one
//     server; P2P: up to `duv_max_assigned` servers of that IDC.
//   - publicCloudSelectPolicy (centre mode): P2P transports by the device's
//     configured IDCs, else by the province of its address and the living
//     regions, with the addresses of the device's carrier first.  First and
//     second level and the by-address lookup choose as the mix policy does.
// The selectors map the request to a kind: the first level by access
// protocol ("P2P" -> "DUV", "PublicCloud" -> "DEVGATE", "T28181" ->
// "PSGATE", then the configured pairs), the second level by the player's
// protocol type (configured pairs only), and start one registry monitor per
// kind they name.
//
// Threads: the policies and selectors are built and started on the main
// thread before the API opens; afterwards their tables are only read, by
// any number of request tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "urlsmith/config/config.h"
#include "urlsmith/register_center/monitors.h"
#include "utils/error.h"
#include "utils/play_mode.h"

namespace urlsmith::selector {

using register_center::DUVHostNode;
using register_center::HostPtr;
using register_center::HostTable;
using register_center::RegisterCenterWrapper;
using OptionMap = std::map<std::string, std::string>;
using HostList = std::vector<HostPtr>;

// The value of `key` in the options ("" when absent).
std::string Opt(const OptionMap &options, const std::string &key);

// Province and carrier of an address (the ipdb city database in service).
class Geolocation {
public:
    virtual ~Geolocation() = default;
    virtual svc::Error GetProvince(const std::string &ip, std::string &province) = 0;
    // The carrier word of the registrations ("mobile", "telecom", "unicom"),
    // or the database's ISP name when it has no word for it.
    virtual svc::Error GetOperator(const std::string &ip, std::string &carrier) = 0;
};

class duvSelectPolicyInterface {
public:
    virtual ~duvSelectPolicyInterface() = default;
    virtual void Init() = 0;
    virtual svc::Error SelectFirstLevelDUV(const std::string &kind, const std::string &deviceID, int64_t channelID,
                                           const OptionMap &options, HostList &out) = 0;
    virtual svc::Error SelectDUVByIP(const std::string &ip, const std::string &kind, const std::string &accessProtocol,
                                     const OptionMap &options, HostList &out) = 0;
    virtual svc::Error SelectP2PMTS(const std::string &kind, const std::string &deviceID, const OptionMap &options,
                                    HostList &out) = 0;
    virtual svc::Error SelectSecondLevelDUV(const std::string &kind, const std::string &deviceID, int64_t channelID,
                                            const OptionMap &options, HostList &out) = 0;
};

// The server of `table` on the ring for `key`, as a one-element list.
svc::Error SelectDUVByConsistent(const HostTable &table, const std::string &key, HostList &out);
// Up to `maxAssigned` fresh P2P records (a negative limit takes all).
HostList SelectP2PMTSByLoad(const HostTable &table, int64_t maxAssigned);

class mixSelectPolicy : public duvSelectPolicyInterface {
public:
    explicit mixSelectPolicy(RegisterCenterWrapper &rc) : m_rc(rc) {}
    void Init() override {}
    svc::Error SelectFirstLevelDUV(const std::string &kind, const std::string &deviceID, int64_t channelID,
                                   const OptionMap &options, HostList &out) override;
    svc::Error SelectDUVByIP(const std::string &ip, const std::string &kind, const std::string &accessProtocol,
                             const OptionMap &options, HostList &out) override;
    svc::Error SelectP2PMTS(const std::string &kind, const std::string &deviceID, const OptionMap &options,
                            HostList &out) override;
    svc::Error SelectSecondLevelDUV(const std::string &kind, const std::string &deviceID, int64_t channelID,
                                    const OptionMap &options, HostList &out) override;

protected:
    svc::Error doSelectDUV(const std::string &kind, const std::string &deviceID, int64_t channelID,
                           const OptionMap &options, HostList &out);
    RegisterCenterWrapper &m_rc;
};

class publicCloudSelectPolicy : public mixSelectPolicy {
public:
    publicCloudSelectPolicy(RegisterCenterWrapper &rc, std::shared_ptr<Geolocation> geo)
        : mixSelectPolicy(rc), m_geo(std::move(geo))
    {
    }
    // The IDC tables from the configuration, once.
    void Init() override;
    svc::Error SelectP2PMTS(const std::string &kind, const std::string &deviceID, const OptionMap &options,
                            HostList &out) override;

    // The region of a device's P2P transports; `centre` when no configured
    // IDC of its own or of its province was found living.
    svc::Error selectRegion(const std::string &kind, const std::string &deviceID, const std::string &deviceIP,
                            std::string &region, bool &centre);
    // Per record, the first address of the device's carrier moved to the front.
    void sortP2PMTSByOperator(HostList &list, const std::string &deviceIP);

private:
    std::shared_ptr<Geolocation> m_geo;
    std::map<std::string, std::vector<std::string>> idcProvinceLookupTable;
    std::map<std::string, std::vector<std::string>> idcDeviceLookupTable;
};

// The second level's refusal of a protocol type that no row names: the
// caller asked for a player protocol this deployment does not serve (the
// routes answer it as the caller's mistake, not as ours).
inline constexpr const char kErrPlayProtocolNotSupported[] = "play protocol not supported, no duv configured";
// The first-level selection's error for an access protocol it has no server
// kind for (and no server address named).
inline constexpr const char kErrAccessProtocolNotSupported[] =
    "access protocol not supported, no duv configured and no duv ip";

class LevelSelector {
public:
    // `first`: the first-level selector (built-in rows, inner_ip, P2P).
    LevelSelector(bool first, RegisterCenterWrapper &rc) : m_first(first), m_rc(rc) {}
    // Stores the policy, fills the table (configured rows never replace a
    // row already there) and starts the monitor of every kind once.
    void Start(std::shared_ptr<duvSelectPolicyInterface> policy, const std::vector<config::protocolDUV> &configured);
    svc::Error SelectDUV(const std::string &deviceID, int64_t channelID, svc::PlayMode mode,
                         const OptionMap &options, HostList &out);
    const std::map<std::string, std::string> &Table() const { return duvLookupTable; }

private:
    bool m_first;
    RegisterCenterWrapper &m_rc;
    std::shared_ptr<duvSelectPolicyInterface> selectPolicy;
    std::map<std::string, std::string> duvLookupTable;
};

LevelSelector &FirstLevelSelector();
LevelSelector &SecondLevelSelector();

// The policy by mode and both selectors, on the process-wide register
// centre; `geo` serves the public-cloud policy (nullptr: no database).
void Start(std::shared_ptr<Geolocation> geo);

}  // namespace urlsmith::selector
