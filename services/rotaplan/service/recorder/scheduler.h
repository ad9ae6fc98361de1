// The record-plan scheduler: on the one instance that holds the master lock
// it carries out the queued plan actions against the living recording
// nodes, places each started plan on the least-loaded node of its IDC that
// still has room (`max`, when a node declares one), and moves the plans of
// nodes whose load record disappeared.
//
// Master election uses the framework's Redis lock on "PAAS:ROTAPLAN:MASTER_LOCK"
// with a value unique to this run (address plus a random part), so two
// instances never both hold it.  Losing the lock calls the exit callback
// (in the service: SIGTERM to itself); a master never steps back.
//
// A failing action stays queued and is retried after a growing pause (1 s,
// doubling, at most kMaxRetryPause), so an IDC without a node or a node that
// refuses does not cost a database pass and a node call every second.
//
// Threads: Start/Stop on the owner's thread; the election task, the queue
// consumer (with one task per action of a page), the node monitor and the
// health checker are threads of their own.  `m_nodes_lock` guards the
// living-node table and every load count.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "database/redis_pool.h"
#include "rotaplan/service/recorder/nodes.h"
#include "rotaplan/service/recorder/plan_store.h"
#include "utils/redis_lock.h"

namespace rotaplan::recorder {

inline constexpr const char *kMasterLockKey = "PAAS:ROTAPLAN:MASTER_LOCK";

struct SchedulerOptions {
    std::chrono::milliseconds scanPeriod{5000};
    std::chrono::milliseconds passPause{1000};
    std::chrono::milliseconds lockRetry{500};
    std::chrono::milliseconds firstRetryPause{1000};
    std::chrono::milliseconds maxRetryPause{60000};
    svc::utils::RedisLockTiming lockTiming;
};

class RecordPlanScheduler {
public:
    RecordPlanScheduler(PlanStore *store, std::shared_ptr<svc::database::RedisPool> pool, std::string lan_addr,
                        SchedulerOptions options = SchedulerOptions());
    ~RecordPlanScheduler();

    void SetExitCallback(std::function<void()> cb) { m_on_exit = std::move(cb); }
    void Start();
    void Stop();

    bool IsMaster() const { return m_master.load(); }
    const std::string &MasterValue() const { return masterValue; }
    // The first living node of the IDC (splice tasks); null when none.
    std::shared_ptr<archivistHostNode> findArchivistNodeByIDC(const std::string &idc) const;
    bool checkCanToHandleRecordPlan() const;
    svc::Error handleScheduleRecordPlan(const std::string &device, int64_t channel, const std::string &action);
    void handleUpdateLivingArchivistNodes(NodeTable snapshot);
    // Load count of a living node (-1 when not living); for tests and logs.
    int64_t Payload(const std::string &key) const;

private:
    void checkMaster();
    void startScheduling();
    void stopScheduling();
    void consume();
    void healthChecker();
    svc::Error startRecordPlan(const std::string &device, int64_t channel);
    svc::Error stopRecordPlan(const std::string &device, int64_t channel);
    svc::Error moveRecordPlan(const std::string &device);
    std::shared_ptr<archivistHostNode> selectNewArchivistNodeToStartRecordPlanByIDC(const std::string &idc);
    void adjust(const std::shared_ptr<archivistHostNode> &n, int64_t delta);
    svc::Error handleDeadArchivist(const std::string &key);
    bool sleepFor(std::chrono::milliseconds d);

    PlanStore *m_store;
    std::shared_ptr<svc::database::RedisPool> m_pool;
    std::string masterValue;
    SchedulerOptions m_opt;
    std::function<void()> m_on_exit;

    std::atomic<bool> stopped{false};
    std::atomic<bool> m_master{false};
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::thread m_election, m_consumer, m_health;

    mutable std::shared_mutex m_nodes_lock;
    NodeTable livingArchivistNodes;
    bool checkDatabaseArchivistHealthFinished = false;
    ArchivistMonitor archivistMonitor;

    std::mutex m_health_mu;
    std::condition_variable m_health_cv;
    std::deque<NodeTable> checkArchivistHealthChan;  // at most 100
    bool m_health_stop = false;

    // Retry pauses of failing actions: device "-" channel -> (version, failures, next try).
    struct Retry {
        int64_t version = 0;
        int failures = 0;
        std::chrono::steady_clock::time_point next;
    };
    std::mutex m_retry_mu;
    std::map<std::string, Retry> m_retry;
};

}  // namespace rotaplan::recorder
