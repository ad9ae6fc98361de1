// The living recording nodes and the calls to one node.
//
// Every `archivist` node keeps a load record in the register-centre Redis
// under "PAAS:ARCHIVIST:RECORDER:" + address + "-" + start stamp (fourteen
// digits of its start time, then its millisecond count).  A scan keeps the
// newest record per address: the address is everything before the last "-"
// (host names may hold "-"), and stamps compare as numbers (seconds part,
// then milliseconds), not as text.  A record that expires between the SCAN
// and its GET is left out; any other read failure gives no snapshot.
//
// The node client POSTs JSON to a node with a bearer token under this
// service's interface key, issued as "sockgate" (the name recording nodes
// know the scheduling side's calls by, whichever service makes them), over
// https when the service has a certificate.
//
// Threads: the monitor is one task of its own that calls the callback on
// that task; Stop from any thread.  Client calls run on the caller's task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "rotaplan/service/recorder/plan_store.h"
#include "utils/error.h"

namespace rotaplan::recorder {

inline constexpr const char *kRecorderKeyPrefix = "PAAS:ARCHIVIST:RECORDER:";
inline constexpr const char *kNodeCallIssuer = "sockgate";

struct archivistHostNode {
    std::string keyName, internalAddr, externalAddr, idcID, addr;
    int64_t internalPort = 0, externalPort = 0, payload = 0, max = 0;
};

using NodeTable = std::map<std::string, std::shared_ptr<archivistHostNode>>;

// The newest key per node address among `keys` (the rest dropped).
std::vector<std::string> filterUnexpiredAndDeadArchivist(const std::vector<std::string> &keys);

class ArchivistMonitor {
public:
    ~ArchivistMonitor() { Stop(); }
    void Start(std::shared_ptr<svc::database::RedisPool> pool, std::function<void(NodeTable)> callback,
               std::chrono::milliseconds period = std::chrono::seconds(5));
    void Stop();
    // One scan: true with a table, false when the scan failed.
    static bool doLoadArchivistStatus(svc::database::RedisPool &pool, NodeTable &out);

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_task;
};

namespace ArchivistClient {

svc::Error StartRecordPlan(const std::string &addr, const std::vector<RecordPlan> &plans);
svc::Error StopRecordPlan(const std::string &addr, const std::vector<DeviceChannel> &channels);
svc::Error CheckRecordPlanIsExists(const std::string &addr, std::vector<DeviceChannel> &channels);
svc::Error SpliceDeviceRecordStart(const std::string &addr, const nlohmann::ordered_json &params,
                                   nlohmann::json &reply);
svc::Error SpliceDeviceRecordDelete(const std::string &addr, const std::string &task_id, nlohmann::json &reply);

}  // namespace ArchivistClient

}  // namespace rotaplan::recorder
