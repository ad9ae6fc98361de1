// The in-memory pictures of the registered media servers, one monitor per
// kind, grouped by region (the IDC id; "CENTER" for a registration without
// one), and the register centre that runs them.
//
//   - sdmtsMonitor: first-level transports and second-level player-facing
//     servers; one record per registration, ports by kind;
//   - p2pDUVMonitor: the P2P transports ("DUV"); registrations of one
//     `service_id` merge into one record listing every address and carrier,
//     each region's records in ascending order of load;
//   - thirdDUVMonitor: the foreign-device gateways' media servers, read from
//     the registry on each lookup.
// A load replaces the table whole; a failed load keeps the previous one.  A
// registration that does not decode (a listed member that is not a text) is
// skipped with a warning and does not affect the others.
//
// Threads: each monitor is written by its one load task (RegisterCenter
// starts one per kind, every 15 s) and read by any number of request tasks.
// A load builds its table without a lock and swaps it in under the write
// lock; published records are never changed (shared_ptr<const>), so callers
// may keep and read them without a lock.  The monitor table of the register
// centre is written only during start-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "urlsmith/register_center/register_client.h"
#include "utils/error.h"

namespace urlsmith::register_center {

struct NetcardInfo {
    std::string Addr;
    std::string Operator;
    bool operator==(const NetcardInfo &o) const { return Addr == o.Addr && Operator == o.Operator; }
};

// A registered media server as the registry hands it out.
struct DUVHostNode {
    std::string Region;
    std::string KeyName;
    std::string ServiceName;
    struct {
        int64_t UDPPort = 0;
        std::vector<NetcardInfo> Addr;
    } P2P;
    struct {
        int64_t RTMPPort = 0, RTSPPort = 0;
    } PLAYHUB;
    struct {
        int64_t TOLMPort = 0;
    } WS;
    struct {
        int64_t WSTCPPort = 0, WSSTCPPort = 0;
    } FLV;
    struct {
        int64_t RTMPPort = 0;
    } DEVGATE;
    std::string Addr;
    std::string LanAddr;
    int64_t TCPPort = 0;
    int64_t TLSPort = 0;
    std::string HTTPAddr;
    int64_t HTTPPort = 0;
    int64_t AddrType = 0;
    int64_t NodeType = 0;
    double Payload = 0;
    std::string Operator;
};

using HostPtr = std::shared_ptr<const DUVHostNode>;
using HostTable = std::map<std::string, HostPtr>;  // key name -> record

inline constexpr const char *kCenterRegion = "CENTER";

class DUVMonitorInterface {
public:
    virtual ~DUVMonitorInterface() = default;
    virtual svc::Error GetAllRegions(std::vector<std::string> &out) = 0;
    virtual svc::Error GetDUVByIP(const std::string &ip, HostPtr &out) = 0;
    virtual svc::Error GetRegionDUVList(const std::string &region, HostTable &out) = 0;
    virtual void LoadDUVStatus() = 0;
};

// One registration decoded into a host record by kind (upper-cased here);
// the error of an undecodable one.
svc::Error ParseHostRecord(const std::string &kind, const std::string &metadata, DUVHostNode &out);

class sdmtsMonitor : public DUVMonitorInterface {
public:
    sdmtsMonitor(std::string kind, std::shared_ptr<RegisterClientInterface> client)
        : serviceName(std::move(kind)), client(std::move(client))
    {
    }
    svc::Error GetAllRegions(std::vector<std::string> &out) override;
    svc::Error GetDUVByIP(const std::string &ip, HostPtr &out) override;
    svc::Error GetRegionDUVList(const std::string &region, HostTable &out) override;
    void LoadDUVStatus() override;

private:
    std::string serviceName;
    std::map<std::string, HostTable> duvTable;
    mutable std::shared_mutex duvListLock;
    std::shared_ptr<RegisterClientInterface> client;
};

class p2pDUVMonitor : public DUVMonitorInterface {
public:
    p2pDUVMonitor(std::string kind, std::shared_ptr<RegisterClientInterface> client)
        : serviceName(std::move(kind)), client(std::move(client))
    {
    }
    svc::Error GetAllRegions(std::vector<std::string> &out) override;
    // Always "not support".
    svc::Error GetDUVByIP(const std::string &ip, HostPtr &out) override;
    svc::Error GetRegionDUVList(const std::string &region, HostTable &out) override;
    void LoadDUVStatus() override;
    // A region's records in load order (ascending), for callers that want it.
    svc::Error GetRegionDUVListOrdered(const std::string &region, std::vector<HostPtr> &out);

private:
    std::string serviceName;
    std::map<std::string, std::vector<HostPtr>> duvList;  // region -> records by ascending load
    mutable std::shared_mutex duvListLock;
    std::shared_ptr<RegisterClientInterface> client;
};

// The foreign-device gateways' lookup: no table, one registry read per call.
class thirdDUVMonitor {
public:
    thirdDUVMonitor(std::string accessProtocol, std::shared_ptr<RegisterClientInterface> client)
        : m_protocol(std::move(accessProtocol)), m_client(std::move(client))
    {
    }
    svc::Error GetDUVByIP(const std::string &ip, HostPtr &out);

private:
    std::string m_protocol;
    std::shared_ptr<RegisterClientInterface> m_client;
};

// The process-wide entry to the registry.
class RegisterCenterWrapper {
public:
    RegisterCenterWrapper() = default;
    ~RegisterCenterWrapper();
    // Upper-cased "LOCAL": the Redis client over `pool`; otherwise the
    // client `centre` (the Nacos client) with the centre options.  Its
    // failure is returned (the shell ends the process).
    svc::Error Init(bool localMode, std::shared_ptr<svc::database::RedisPool> pool,
                    std::shared_ptr<RegisterClientInterface> centre = nullptr, const Options &centreOptions = {});
    // Tests: a client of their own.
    void SetClient(std::shared_ptr<RegisterClientInterface> client) { m_client = std::move(client); }

    // The monitor of `kind` ("DUV": P2P), loaded before this returns and
    // then every period.
    void StartLoadDUV(const std::string &kind);
    svc::Error GetRegionDUVList(const std::string &region, const std::string &kind, HostTable &out);
    svc::Error GetDUV(const std::string &ip, const std::string &region, const std::string &kind,
                      const std::string &accessProtocol, HostPtr &out);
    svc::Error GetRegionList(const std::string &kind, std::vector<std::string> &out);

    // The load period (15 s; tests shorten it) and one load of every
    // monitor now (tests).
    void SetLoadPeriodForTest(std::chrono::milliseconds period) { m_period = period; }
    void LoadAllNowForTest();
    void Stop();

private:
    std::shared_ptr<RegisterClientInterface> m_client;
    std::map<std::string, std::shared_ptr<DUVMonitorInterface>> monitorTable;
    std::chrono::milliseconds m_period{15000};
    std::vector<std::thread> m_tasks;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
};

RegisterCenterWrapper &GetRegisterCenter();

}  // namespace urlsmith::register_center
