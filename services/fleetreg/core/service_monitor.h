// The table of living gateway instances, rebuilt from their Redis service
// records ("PAAS:GBSIGNAL:*", "PAAS:FEDERATOR:*") on every cycle (15 s in
// production), and the lookups the registry assigns devices with.
//
// With data migration on, each cycle also refreshes the bookkeeping row of
// every living instance of a migratable access protocol, so that the
// migration worker can tell dead instances by the age of their row.
//
// Threads: the rebuild task is the only writer; it publishes a new table
// whole under the lock, and a published table and its records are never
// changed, so readers on any task keep what they got.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/redis_pool.h"
#include "utils/error.h"

namespace fleetreg {

namespace store {
class Store;
}

struct AccessServerInfo {
    std::string ServerName;
    std::string IdcId;  // "CENTER" when the record names none
    std::string InnerOnlineIP;
    std::string OnlineIP;
    int64_t OnlinePort = 0;
    std::string AccessProtocol;
    std::string LocalHTTPIP;
    int64_t LocalHTTPPort = 0;
    std::string SIPServerID;
    std::string SIPServerDomain;
    int64_t payloadDevice = 0;
    int64_t updateTime = 0;  // Unix seconds
};

using LivingServiceMap = std::map<std::string, AccessServerInfo>;

// The server name of a record key (the ONVIF/Dahua rewrite included);
// false when a rewritten key does not have four parts.
bool ServerNameOfKey(const std::string &key, const std::string &localHttpPort, std::string &name);

// One record value into an instance; false (and `why`) when it is not a
// living instance (bad JSON, a number or time that does not convert).
bool ParseServerInfo(const std::string &key, const std::string &value, AccessServerInfo &out, std::string &why);

class ServiceMonitor {
public:
    ServiceMonitor() = default;
    ~ServiceMonitor();
    ServiceMonitor(const ServiceMonitor &) = delete;
    ServiceMonitor &operator=(const ServiceMonitor &) = delete;

    // `store` (may be null) receives the bookkeeping rows when
    // `recordMigration` is on.  The first cycle runs at once.
    void Start(std::shared_ptr<svc::database::RedisPool> pool, std::shared_ptr<store::Store> store,
               bool recordMigration, std::chrono::milliseconds interval = std::chrono::seconds(15));
    void Stop();
    // The pause between scan pages and before each record read (2 ms), which
    // spreads a cycle's load on Redis; call before Start.
    void SetScanPause(std::chrono::milliseconds pause) { m_pause = pause; }

    // One rebuild, on the caller's thread (tests; the task runs the same).
    void RefreshOnce();
    uint64_t Cycles() const { return m_cycles.load(); }

    svc::Error GetMinPayloadGBSIGNAL(const std::string &accessProtocol, AccessServerInfo &out) const;
    svc::Error GetGbsignalByIdcId(const std::string &accessProtocol, const std::string &idcId,
                                  AccessServerInfo &out) const;
    svc::Error GetServerLanAddr(const std::string &accessProtocol, const std::string &serverName, std::string &ip,
                                int64_t &port) const;
    std::vector<AccessServerInfo> GetServiceList(const std::string &accessProtocol) const;
    // Gives the living instance `serverName` a new SIP identity (an empty
    // domain keeps the old one) by publishing a changed copy of the table;
    // false when the instance is not living.  The next rebuild reads the
    // gateway's own record again.
    bool RenameSipServer(const std::string &serverName, const std::string &newId, const std::string &newDomain,
                         std::string &oldDomain);
    // Undoes a rename the gateway did not take: the instance gets `id` and
    // `domain` back, unless its identity is no longer `renamedTo` (a rebuild
    // already read the gateway's own record).
    void RestoreSipServer(const std::string &serverName, const std::string &renamedTo, const std::string &id,
                          const std::string &domain);

    // The monitored prefixes ("PAAS:GBSIGNAL:T28181:" ...): the six kinds of
    // gateway records plus those of the access-controller and grid gateways
    // ("PAAS:GBSIGNAL:ACCESSCTRL:", "PAAS:GBSIGNAL:GDW517GRID:").
    static const std::vector<std::string> &ServiceKeyPrefixes();

private:
    void loadServiceList(svc::database::RedisConn &conn, const std::string &pattern, LivingServiceMap &table);
    void saveNeedMigrationServicesToDatabase(const LivingServiceMap &table);
    void run();

    mutable std::shared_mutex m_lock;
    std::shared_ptr<const LivingServiceMap> m_living = std::make_shared<const LivingServiceMap>();
    std::shared_ptr<svc::database::RedisPool> m_pool;
    std::shared_ptr<store::Store> m_store;
    bool m_recordMigration = false;
    std::chrono::milliseconds m_interval{15000};
    std::chrono::milliseconds m_pause{2};
    std::atomic<uint64_t> m_cycles{0};
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace fleetreg
