/*
 * Runs an election thread that tries for the master lock and, once it has it, starts a consumer, a
 * node monitor and a health checker, then sleeps until a stop or the loss of the lock. Monitor
 * snapshots refresh the living-node table and are queued for the checker, which hands the plans of
 * vanished nodes back to the store. The consumer takes pages of actions from the same store and
 * turns them into node calls. Both sides meet in the node table, whose load counts steer placement
 * and are changed by the start and stop actions.
 */
#include "rotaplan/service/recorder/scheduler.h"

#include <set>

#include "log/log.h"
#include <optional>
#include <random>

namespace rotaplan::recorder {

using svc::Error;

namespace {

std::string randomPart()
{
    static const char *hex = "0123456789abcdef";
    std::string s;
    std::random_device rd;
    for (int i = 0; i < 16; ++i) s += hex[rd() % 16];
    return s;
}

// Identifies one channel in m_retry: device "cam" and channel 2 give "cam-2".
std::string retryKey(const std::string &d, int64_t c) { return d + "-" + std::to_string(c); }

}  // namespace

RecordPlanScheduler::RecordPlanScheduler(PlanStore *store, std::shared_ptr<svc::database::RedisPool> pool,
                                         std::string lan_addr, SchedulerOptions options)
    : m_store(store), m_pool(std::move(pool)), masterValue(lan_addr + ":" + randomPart()), m_opt(options)
{
}

RecordPlanScheduler::~RecordPlanScheduler() { Stop(); }

// Returns true when woken by a stop and false when the time ran out. The predicate looks only at
// stopped, so losing mastership does not cut the pause short; callers test m_master themselves
// afterwards.
bool RecordPlanScheduler::sleepFor(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> g(m_mu);
    return m_cv.wait_for(g, d, [this] { return stopped.load(); });
}

// Each Start needs a Stop before the next one: the election thread stays joinable even after
// checkMaster has returned, and assigning over a joinable std::thread ends the process.
void RecordPlanScheduler::Start()
{
    stopped = false;
    m_election = std::thread([this] { checkMaster(); });
}

void RecordPlanScheduler::Stop()
{
    {
        // The flag changes under m_mu so that a waiter that has just tested its predicate cannot
        // miss the notification that follows.
        std::lock_guard<std::mutex> g(m_mu);
        stopped = true;
    }
    m_cv.notify_all();
    if (m_election.joinable()) m_election.join();
}

void RecordPlanScheduler::checkMaster()
{
    while (!stopped) {
        auto lock = svc::utils::NewRedisDistributedLock(m_pool, kMasterLockKey, masterValue, m_opt.lockTiming);
        lock->SetCallbackOnExitLock([this] {
            svc::log::Error("[recorder]checkMaster master lock lost");
            // Stop handling actions at once: another instance may take the
            // lock before this process has ended.
            m_master = false;
            m_cv.notify_all();
            // m_on_exit is read without a lock, so SetExitCallback has to be called before Start.
            if (m_on_exit) m_on_exit();
        });
        if (lock->GetLock(true).failed()) {
            lock.reset();
            if (sleepFor(m_opt.lockRetry)) break;
            continue;
        }
        svc::log::Info("get master lock and become master, start working");
        // Must be set before startScheduling, because consume() returns at once when it finds
        // m_master false.
        m_master = true;
        startScheduling();
        {
            std::unique_lock<std::mutex> g(m_mu);
            m_cv.wait(g, [this] { return stopped.load() || !m_master.load(); });
        }
        // The workers are joined before the lock is released, so the consumer's actions have ended
        // by the time another instance can become master.
        stopScheduling();
        m_master = false;
        if (lock->CheckLockSuccess().ok()) lock->ReleaseLock();
        else svc::log::Warn("[recorder]checkMaster the lock is no longer ours, not released");
        // One term as master ends the election thread, whether through Stop or a lost lock; only
        // another Start makes this instance a candidate again.
        break;
    }
}

void RecordPlanScheduler::startScheduling()
{
    {
        std::lock_guard<std::mutex> g(m_health_mu);
        m_health_stop = false;
    }
    // The start order is free of races: until the first snapshot arrives the consumer sees an
    // empty node table and only pauses, and snapshots that come before the checker runs wait in
    // its queue.
    m_consumer = std::thread([this] { consume(); });
    archivistMonitor.Start(m_pool, [this](NodeTable t) { handleUpdateLivingArchivistNodes(std::move(t)); },
                           m_opt.scanPeriod);
    m_health = std::thread([this] { healthChecker(); });
}

void RecordPlanScheduler::stopScheduling()
{
    // The checker is still running at this point, so a monitor callback that waits for room in the
    // queue can still get it.
    archivistMonitor.Stop();
    {
        std::lock_guard<std::mutex> g(m_health_mu);
        m_health_stop = true;
    }
    m_health_cv.notify_all();
    if (m_health.joinable()) m_health.join();
    if (m_consumer.joinable()) m_consumer.join();
}

// ---- queue consumer ----

void RecordPlanScheduler::consume()
{
    while (!stopped && m_master) {
        for (;;) {
            if (stopped || !m_master) return;
            if (!checkCanToHandleRecordPlan()) {
                svc::log::Debug("has not any archivist to to handle record plan");
                break;
            }
            std::vector<RecordPlanUnhandled> page;
            Error err = m_store->Pop(10, page);
            // A failed Pop is treated like an empty queue: the pass ends and the outer loop tries
            // again after passPause.
            if (err.failed() || page.empty()) break;
            const auto now = std::chrono::steady_clock::now();
            std::vector<RecordPlanUnhandled> due;
            {
                std::lock_guard<std::mutex> g(m_retry_mu);
                for (auto &a : page) {
                    auto it = m_retry.find(retryKey(a.DeviceID, a.ChannelID));
                    // A newer version of the row is a new request: no pause.
                    if (it != m_retry.end() && it->second.version == a.ActionVersion && now < it->second.next) continue;
                    due.push_back(a);
                }
            }
            // Carries out one action and settles its outcome. On success the row leaves the store
            // and its retry entry goes too; on failure the row stays and only the time of its next
            // try is set. It may run on several threads at once, hence m_retry_mu around the map,
            // which is not held during the node calls.
            auto handle = [this](const RecordPlanUnhandled &a) {
                Error e = handleScheduleRecordPlan(a.DeviceID, a.ChannelID, a.Action);
                const std::string key = retryKey(a.DeviceID, a.ChannelID);
                if (e.ok()) {
                    m_store->Delete({a});
                    std::lock_guard<std::mutex> g(m_retry_mu);
                    m_retry.erase(key);
                    return;
                }
                std::lock_guard<std::mutex> g(m_retry_mu);
                Retry &r = m_retry[key];
                if (r.version != a.ActionVersion) r = Retry{a.ActionVersion, 0, {}};
                // With the default options the pauses are 1, 2, 4, 8, 16 and 32 s, and the
                // seventh, 64 s, is cut to 60 s. The shift stops at 20 so that a long run of
                // failures cannot overflow the product.
                const auto pause = std::min<std::chrono::milliseconds>(m_opt.maxRetryPause, m_opt.firstRetryPause * (1L << std::min(r.failures, 20)));
                ++r.failures;
                r.next = std::chrono::steady_clock::now() + pause;
                svc::log::Warnf("%s failed, %s-%lld %s, %s, retry in %lld ms", "[recorder]handleScheduleRecordPlan",
                                a.DeviceID.c_str(), (long long)a.ChannelID, a.Action.c_str(), e.c_str(),
                                (long long)pause.count());
            };
            if (due.size() == 1) {
                handle(due[0]);
            } else {
                std::vector<std::thread> tasks;
                // Each thread gets its own copy of the action. All are joined before the next Pop,
                // so one page is finished before another is read and at most one page of tasks
                // runs at a time.
                for (auto &a : due) tasks.emplace_back(handle, a);
                for (auto &t : tasks) t.join();
            }
        }
        if (sleepFor(m_opt.passPause)) return;
    }
}

Error RecordPlanScheduler::handleScheduleRecordPlan(const std::string &device, int64_t channel,
                                                    const std::string &action)
{
    if (action == "start") return startRecordPlan(device, channel);
    if (action == "stop") return stopRecordPlan(device, channel);
    if (action == "move") return moveRecordPlan(device);
    // An unknown action counts as success, so consume() deletes its row instead of retrying it.
    return Error();
}

void RecordPlanScheduler::adjust(const std::shared_ptr<archivistHostNode> &n, int64_t delta)
{
    std::unique_lock<std::shared_mutex> g(m_nodes_lock);
    n->payload += delta;
}

// Keeps the channel on its recorded node if that node is alive and in the right IDC; otherwise
// picks a new one. The node is called first and written to the database second, so the stored key
// names a node that has accepted the plan.
Error RecordPlanScheduler::startRecordPlan(const std::string &device, int64_t channel)
{
    std::string idc, recorded;
    Error err = m_store->QueryArchivistByRecordPlan(device, channel, idc, recorded);
    if (err.failed()) return err;
    if (idc.empty()) idc = "CENTER";
    std::shared_ptr<archivistHostNode> node;
    if (!recorded.empty()) {
        std::shared_ptr<archivistHostNode> n;
        {
            std::shared_lock<std::shared_mutex> g(m_nodes_lock);
            auto it = livingArchivistNodes.find(recorded);
            if (it != livingArchivistNodes.end()) n = it->second;
        }
        if (n && n->idcID == idc) {
            std::vector<DeviceChannel> ch = {{device, channel, false}};
            Error e = ArchivistClient::CheckRecordPlanIsExists(n->addr, ch);
            if (e.failed()) svc::log::Warnf("%s failed, %s, still use this archivist", "[recorder]startRecordPlan", e.c_str());
            // A task the node already has is in its load count, so only a missing one adds 1. If
            // the check itself fails, the task is taken as missing.
            if (e.failed() || !ch[0].exists) adjust(n, 1);
            node = n;
        } else if (n) {
            // The recorded node belongs to another IDC, so the channel is stopped there before a
            // new node is chosen, or two nodes would record it. An error at either step returns
            // before the count changes, and the retry repeats both.
            err = ArchivistClient::StopRecordPlan(n->addr, {{device, channel, false}});
            if (err.failed()) return err;
            err = m_store->UpdateArchivistOfRecordPlanToDatabase(device, channel, "");
            if (err.failed()) return err;
            adjust(n, -1);
        }
    }
    if (!node) node = selectNewArchivistNodeToStartRecordPlanByIDC(idc);
    if (!node) return svc::Errorf("idcid %s no archivist", idc.c_str());
    std::vector<RecordPlan> plans;
    err = m_store->QueryRecordPlanByChannel({{device, channel, false}}, plans);
    if (err.failed()) {
        adjust(node, -1);
        return err;
    }
    // A plan deleted while its start was queued is no error; success lets the action leave the
    // queue.
    if (plans.empty()) {
        svc::log::Info("record plan is emtpy or has been deleted ", device, "-", channel);
        adjust(node, -1);
        return Error();
    }
    err = ArchivistClient::StartRecordPlan(node->addr, plans);
    if (err.ok()) err = m_store->UpdateArchivistOfRecordPlanToDatabase(device, channel, node->keyName);
    if (err.failed()) adjust(node, -1);
    return err;
}

Error RecordPlanScheduler::stopRecordPlan(const std::string &device, int64_t channel)
{
    std::string idc, recorded;
    Error err = m_store->QueryArchivistByRecordPlan(device, channel, idc, recorded);
    if (err.failed()) return err;
    if (recorded.empty()) {
        svc::log::Info("not started or archivist is dead, not need to stop ", device, "-", channel);
        return Error();
    }
    std::shared_ptr<archivistHostNode> n;
    {
        std::shared_lock<std::shared_mutex> g(m_nodes_lock);
        auto it = livingArchivistNodes.find(recorded);
        if (it != livingArchivistNodes.end()) n = it->second;
    }
    if (!n) {
        svc::log::Info("archivist is dead, not need to stop ", device, "-", channel);
        return Error();
    }
    err = ArchivistClient::StopRecordPlan(n->addr, {{device, channel, false}});
    if (err.ok()) adjust(n, -1);
    return err;
}

// Queues a start for every started channel of the device instead of moving it here.
// startRecordPlan then compares IDCs and leaves a node only where they differ.
Error RecordPlanScheduler::moveRecordPlan(const std::string &device)
{
    std::vector<DeviceChannel> started;
    Error err = m_store->queryStartedRecordPlanByDevice(device, started);
    if (err.failed()) return err;
    std::vector<RecordPlanUnhandled> actions;
    for (auto &c : started) actions.push_back({c.device_id, c.channel_id, "start"});
    if (actions.empty()) return Error();
    return m_store->Push(nullptr, actions);
}

std::shared_ptr<archivistHostNode> RecordPlanScheduler::selectNewArchivistNodeToStartRecordPlanByIDC(
    const std::string &idc)
{
    std::unique_lock<std::shared_mutex> g(m_nodes_lock);
    std::shared_ptr<archivistHostNode> best;
    for (auto &[k, n] : livingArchivistNodes) {
        if (n->idcID != idc) continue;
        // A max of 0 or less means no limit. With loads 2 of 5, 1 of 1 and 3 without limit, the
        // second is full and the first wins with 2.
        if (n->max > 0 && n->payload >= n->max) continue;  // full
        if (!best || n->payload < best->payload) best = n;
    }
    // The place is counted under the same lock as the comparison, so parallel start tasks see each
    // other's choices instead of all picking the same idle node.
    if (best) ++best->payload;
    return best;
}

// Ignores load and max and takes no place on the node, unlike the selection for record plans.
std::shared_ptr<archivistHostNode> RecordPlanScheduler::findArchivistNodeByIDC(const std::string &idc) const
{
    std::shared_lock<std::shared_mutex> g(m_nodes_lock);
    for (auto &[k, n] : livingArchivistNodes)
        if (n->idcID == idc) return n;
    return nullptr;
}

bool RecordPlanScheduler::checkCanToHandleRecordPlan() const
{
    std::shared_lock<std::shared_mutex> g(m_nodes_lock);
    return !livingArchivistNodes.empty();
}

int64_t RecordPlanScheduler::Payload(const std::string &key) const
{
    std::shared_lock<std::shared_mutex> g(m_nodes_lock);
    auto it = livingArchivistNodes.find(key);
    return it == livingArchivistNodes.end() ? -1 : it->second->payload;
}

// ---- snapshots and dead nodes ----

Error RecordPlanScheduler::handleDeadArchivist(const std::string &key)
{
    return m_store->RescheduleArchivistRecordPlan(key);
}

void RecordPlanScheduler::handleUpdateLivingArchivistNodes(NodeTable snapshot)
{
    std::unique_lock<std::shared_mutex> g(m_nodes_lock);
    for (auto &[k, n] : snapshot) {
        auto it = livingArchivistNodes.find(k);
        // A node already in the table keeps its old object, and with it the load counted here, in
        // place of the payload in the new snapshot. Tasks that still hold the pointer thus go on
        // adjusting the live count.
        if (it != livingArchivistNodes.end()) n = it->second;
    }
    livingArchivistNodes = snapshot;
    // Nodes that died before this instance became master appear in no snapshot, so the database is
    // asked once which nodes hold started plans. If the query or any rescheduling fails, the whole
    // check runs again with the next snapshot.
    if (!checkDatabaseArchivistHealthFinished) {
        std::vector<std::string> ids;
        bool ok = m_store->LoadAllArchivistOfStartedRecordPlanFromDatabase(ids).ok();
        if (ok) {
            for (const auto &id : ids) {
                if (livingArchivistNodes.count(id)) continue;
                svc::log::Info("find dead archivist in database, so need to reschedule record plans of archivist ", id);
                if (handleDeadArchivist(id).failed()) ok = false;
            }
        }
        checkDatabaseArchivistHealthFinished = ok;
    }
    std::unique_lock<std::mutex> hg(m_health_mu);
    // A checker 100 snapshots behind holds the monitor up, as the queue is full.
    m_health_cv.wait(hg, [this] { return checkArchivistHealthChan.size() < 100 || m_health_stop; });
    checkArchivistHealthChan.push_back(std::move(snapshot));
    m_health_cv.notify_all();
}

// Compares each snapshot with the one before. After {a, b} and then {b}, node a is rescheduled
// once; a further {b} finds nothing. The first snapshot has no predecessor and only becomes the
// baseline.
void RecordPlanScheduler::healthChecker()
{
    std::optional<NodeTable> previous;
    for (;;) {
        NodeTable next;
        {
            std::unique_lock<std::mutex> g(m_health_mu);
            m_health_cv.wait(g, [this] { return m_health_stop || !checkArchivistHealthChan.empty(); });
            if (m_health_stop) return;
            next = std::move(checkArchivistHealthChan.front());
            checkArchivistHealthChan.pop_front();
            // Wakes a monitor callback waiting for room. The rescheduling below runs without
            // m_health_mu, so slow database work does not block new snapshots from being queued.
            m_health_cv.notify_all();
        }
        if (previous) {
            for (auto &[k, n] : *previous) {
                if (next.count(k)) continue;
                svc::log::Info("find dead archivist by comparing with last registration, so need to reschedule record "
                               "plans of archivist ",
                               k);
                Error err = handleDeadArchivist(k);
                if (err.failed()) svc::log::Warnf("%s failed, %s, %s", "[recorder]handleDeadArchivist", k.c_str(), err.c_str());
            }
        }
        previous = std::move(next);
    }
}

}  // namespace rotaplan::recorder
