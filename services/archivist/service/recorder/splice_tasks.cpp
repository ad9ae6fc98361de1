#include "service/recorder/splice_tasks.h"

#include "log/log.h"
#include "utils/crypto.h"

namespace archivist::recorder {

using svc::database::SqlArg;
using svc::database::SqlRows;

nlohmann::ordered_json SpliceTaskParamsJSON(const SpliceTaskParams &p)
{
    nlohmann::ordered_json j;
    j["task_name"] = p.TaskName;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &r : p.RecordList)
        list.push_back({{"device_id", r.DeviceID},
                        {"channel_id", r.ChannelID},
                        {"start_time", r.StartTime},
                        {"end_time", r.EndTime}});
    j["record_list"] = list;
    j["storage_days"] = p.StorageDays;
    j["storage_threshold"] = p.StorageThreshold;
    return j;
}

std::string createSpliceTaskID()
{
    std::string bytes;
    if (svc::utils::GenRandStringBytes(16, bytes).failed() || bytes.size() != 16) {
        bytes.assign(16, '\0');
        auto n = std::chrono::steady_clock::now().time_since_epoch().count();
        for (int i = 0; i < 16; i++) bytes[i] = (char)((n >> ((i % 8) * 8)) ^ (i * 37));
    }
    bytes[6] = (char)((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = (char)((bytes[8] & 0x3f) | 0x80);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string convertUnixMsToDateTime(int64_t ms)
{
    return LocalDateTime(std::chrono::system_clock::time_point(std::chrono::seconds(ms / 1000)));
}

// ---- pull permits ----

uint64_t SplicePullLimiter::Acquire(std::function<void(uint64_t)> granted)
{
    std::vector<std::pair<uint64_t, std::function<void(uint64_t)>>> run;
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> g(m_mu);
        ticket = m_next++;
        m_waiters.emplace_back(ticket, std::move(granted));
        grantLocked(run);
    }
    for (auto &r : run) std::thread([r = std::move(r)]() mutable { r.second(r.first); }).detach();
    return ticket;
}

bool SplicePullLimiter::Cancel(uint64_t ticket)
{
    std::lock_guard<std::mutex> g(m_mu);
    for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
        if (it->first != ticket) continue;
        m_waiters.erase(it);
        return true;
    }
    return false;
}

void SplicePullLimiter::Release()
{
    std::vector<std::pair<uint64_t, std::function<void(uint64_t)>>> run;
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (m_inUse > 0) m_inUse--;
        grantLocked(run);
    }
    for (auto &r : run) std::thread([r = std::move(r)]() mutable { r.second(r.first); }).detach();
}

void SplicePullLimiter::grantLocked(std::vector<std::pair<uint64_t, std::function<void(uint64_t)>>> &out)
{
    while (m_inUse < m_max && !m_waiters.empty()) {
        m_inUse++;
        out.push_back(std::move(m_waiters.front()));
        m_waiters.pop_front();
    }
}

int64_t SplicePullLimiter::InUse() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_inUse;
}

size_t SplicePullLimiter::Waiting() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_waiters.size();
}

// ---- worker ----

deviceRecordSpliceWorker::deviceRecordSpliceWorker(std::string taskID, std::string taskName, std::string deviceID,
                                                   int64_t maxConcurrent, std::shared_ptr<const RecorderContext> ctx,
                                                   RecordingSpliceTaskTable *table)
    : m_workerName(taskID + "-" + deviceID), m_taskID(std::move(taskID)), m_taskName(std::move(taskName)),
      m_deviceID(std::move(deviceID)), m_ctx(std::move(ctx)), m_table(table), m_limiter(table->Limiter()),
      m_maxConcurrent(maxConcurrent)
{
}

void deviceRecordSpliceWorker::run(std::function<void(const std::string &)> ok,
                                   std::function<void(const std::string &, const Error &)> err)
{
    m_notifySuccess = std::move(ok);
    m_notifyError = std::move(err);
    int64_t slots;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // A limit below 1 would start no slot and the task would never end.
        if (m_maxConcurrent < 1) m_maxConcurrent = 1;
        if ((int64_t)m_recordList.size() < m_maxConcurrent) m_maxConcurrent = (int64_t)m_recordList.size();
        slots = m_maxConcurrent;
    }
    svc::log::Info("[deviceRecordSpliceWorker]run", m_workerName, "maxConcurrentPullCount", slots);
    auto self = shared_from_this();
    for (int64_t i = 0; i < slots; i++) std::thread([self] { self->doNextRecord(); }).detach();
}

void deviceRecordSpliceWorker::doNotify(const Error *err)
{
    std::lock_guard<std::mutex> g(m_notifyLock);
    if (m_notified) {
        svc::log::Debug("[deviceRecordSpliceWorker]doNotify", m_workerName, "already notified, so ignore");
        return;
    }
    m_notified = true;
    if (err) {
        if (m_notifyError) m_notifyError(m_deviceID, *err);
    } else if (m_notifySuccess) {
        m_notifySuccess(m_deviceID);
    }
}

void deviceRecordSpliceWorker::doNextRecord()
{
    const char *tag = "[deviceRecordSpliceWorker]doNextRecord";
    std::unique_lock<std::mutex> g(m_lock);
    if (m_stopped) {
        svc::log::Info(tag, m_workerName, "aborted, so exit");
        g.unlock();
        Error e = Error::New("aborted");
        doNotify(&e);
        return;
    }
    if (m_nextRecordIndex >= m_recordList.size()) {
        m_finishedConcurrent++;
        if (m_finishedConcurrent < m_maxConcurrent) {
            svc::log::Info(tag, m_workerName, "no next record, wait other over");
            return;
        }
        svc::log::Info(tag, m_workerName, "no next record, all over");
        g.unlock();
        doNotify(nullptr);
        return;
    }
    size_t index = m_nextRecordIndex++;
    svc::log::Info(tag, m_workerName, "next record index is", index);
    // The pull starts once the node has a permit for it; the slot waits
    // without a thread meanwhile.
    std::weak_ptr<deviceRecordSpliceWorker> weak = weak_from_this();
    std::shared_ptr<SplicePullLimiter> limiter = m_limiter;
    uint64_t ticket = limiter->Acquire([weak, index, limiter](uint64_t t) {
        if (auto self = weak.lock()) self->startPull(t, index);
        else limiter->Release();  // a worker gone has no pull to start
    });
    m_waitingTickets.insert(ticket);
}

void deviceRecordSpliceWorker::startPull(uint64_t ticket, size_t index)
{
    auto permit = std::make_shared<SplicePullPermit>(m_limiter);
    std::unique_lock<std::mutex> g(m_lock);
    m_waitingTickets.erase(ticket);
    if (m_stopped) {
        g.unlock();
        permit->Release();
        svc::log::Info("[deviceRecordSpliceWorker]doNextRecord", m_workerName, "aborted, so exit");
        Error e = Error::New("aborted");
        doNotify(&e);
        return;
    }
    const SpliceTaskRecordParams &r = m_recordList[index];
    std::string name = svc::Sprintf("%s-%lld-%s-%lld", m_taskID.c_str(), (long long)r.index, r.DeviceID.c_str(),
                                    (long long)r.ChannelID);
    tolmVodPullerRecordParams p;
    p.deviceID = r.DeviceID;
    p.channelID = std::to_string(r.ChannelID);
    p.startTime = r.StartTime;
    p.endTime = r.EndTime;
    p.recordType = r.recordType;
    p.storageDays = r.storageDays;
    RecordingSpliceTaskTable *table = m_table;
    auto puller = tolmVodPuller::newTOLMVodPuller(
        name, m_taskID, r.index, p, m_ctx,
        [table](const std::string &t, int64_t i, const std::string &id) {
            return table->spliceOnDatabaseRecordCreated(t, i, id);
        },
        [table](const std::string &t, int64_t i, const std::string &id, int64_t d) {
            return table->spliceOnRecordingPackageDone(t, i, id, d);
        });
    std::weak_ptr<deviceRecordSpliceWorker> weak = weak_from_this();
    // The permit goes back with the puller's one report.
    puller->SetNotify(
        [weak, permit](const std::string &n, const tolmVodPullerRecordParams &) {
            permit->Release();
            if (auto s = weak.lock()) s->pullerNotifySucess(n);
        },
        [weak, permit](const std::string &n, const tolmVodPullerRecordParams &, const Error &e) {
            permit->Release();
            if (auto s = weak.lock()) s->pullerNotifyError(n, e);
        });
    m_vodPullerTable[name] = puller;
    // A failed start reports on this thread, which must not hold the lock
    // the report path takes.
    g.unlock();
    puller->start();
}

void deviceRecordSpliceWorker::pullerNotifySucess(const std::string &name)
{
    svc::log::Info("[deviceRecordSpliceWorker]pullerNotifySucess", name);
    std::shared_ptr<tolmVodPuller> done;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_vodPullerTable.find(name);
        if (it != m_vodPullerTable.end()) {
            done = it->second;
            m_vodPullerTable.erase(it);
        }
    }
    auto self = shared_from_this();
    auto pause = m_ctx->timing.spliceNextPause;
    // The finished puller is let go on the new thread, not on its own
    // receive thread.
    std::thread([self, pause, done]() mutable {
        done.reset();
        std::this_thread::sleep_for(pause);
        self->doNextRecord();
    }).detach();
}

void deviceRecordSpliceWorker::pullerNotifyError(const std::string &name, const Error &err)
{
    svc::log::Warnf("%s %s failed, %s", "[deviceRecordSpliceWorker]pullerNotifyError", name.c_str(), err.c_str());
    doNotify(&err);
}

void deviceRecordSpliceWorker::stop()
{
    std::vector<std::shared_ptr<tolmVodPuller>> pullers;
    std::set<uint64_t> waiting;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_stopped) return;
        m_stopped = true;
        for (auto &kv : m_vodPullerTable) pullers.push_back(kv.second);
        waiting.swap(m_waitingTickets);
    }
    // A slot still waiting for a permit ends without one.
    for (uint64_t t : waiting) {
        if (!m_limiter->Cancel(t)) continue;
        Error e = Error::New("aborted");
        doNotify(&e);
    }
    for (auto &p : pullers) p->stop();
    svc::log::Info("[deviceRecordSpliceWorker]stop", m_workerName);
}

// ---- task ----

recordingSpliceTask::recordingSpliceTask(std::string taskID, SpliceTaskParams params,
                                         std::shared_ptr<const RecorderContext> ctx, RecordingSpliceTaskTable *table)
    : m_taskID(std::move(taskID)), m_params(std::move(params)), m_ctx(std::move(ctx)), m_table(table)
{
}

recordingSpliceTask::~recordingSpliceTask() { Join(); }

void recordingSpliceTask::Join()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

Error recordingSpliceTask::start()
{
    if (m_params.RecordList.empty()) return Error::New("no record");
    if (m_params.StorageDays == 0) m_params.StorageDays = 3650;
    svc::log::Info("[recordingSpliceTask]start", m_params.TaskName, m_taskID);
    std::string content;
    try {
        content = SpliceTaskParamsJSON(m_params).dump();
    } catch (const std::exception &e) {
        return svc::Errorf("json: %s", e.what());
    }
    if (!m_ctx->db) return Error::New("no database");
    Error err = m_ctx->db->Exec(
        "insert into archivist_splice_task (task_id,task_name,task_content,task_status,task_status_desc,archivist_ip) "
        "values (?,?,?,?,?,?)",
        {SqlArg(m_taskID), SqlArg(m_params.TaskName), SqlArg(content), SqlArg(kSpliceStatusRunning), SqlArg(""),
         SqlArg(m_ctx->settings.lanAddr)});
    if (err.failed()) {
        svc::log::Warn("[recordingSpliceTask]start", "spliceOnStart failed", err);
        return err;
    }
    m_thread = std::thread([this] { routine(); });
    return Error();
}

void recordingSpliceTask::routine()
{
    int64_t p = 1;
    for (auto &r : m_params.RecordList) {
        r.index = p++;
        r.recordType = "splice";
        r.storageDays = m_params.StorageDays;
        std::shared_ptr<deviceRecordSpliceWorker> w;
        for (auto &x : m_workers)
            if (x->DeviceID() == r.DeviceID) w = x;
        if (!w) {
            w = std::make_shared<deviceRecordSpliceWorker>(m_taskID, m_params.TaskName, r.DeviceID,
                                                           m_ctx->settings.deviceRecordMaxConcurrentConnections, m_ctx,
                                                           m_table);
            m_workers.push_back(w);
        }
        w->add(r);
    }
    {
        std::lock_guard<std::mutex> g(m_countLock);
        m_remaining = m_workers.size();
    }
    for (auto &w : m_workers)
        w->run(
            [this](const std::string &device) {
                svc::log::Info("[recordingSpliceTask]workerNotifySpliceSucess", m_taskID, device, "success");
                workerFinished();
            },
            [this](const std::string &device, const Error &e) { workerNotifySpliceError(device, e); });
    {
        std::unique_lock<std::mutex> g(m_countLock);
        m_countCv.wait(g, [this] { return m_remaining == 0; });
    }
    bool stopped;
    std::string err;
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        stopped = m_stopped;
        err = m_err;
    }
    if (m_deleted.load()) {
        svc::log::Info("[recordingSpliceTask]routine", m_taskID, "stopped by its deletion, not reported");
    } else if (m_table->ShuttingDown()) {
        svc::log::Info("[recordingSpliceTask]routine", m_taskID, "stopped by the shutdown, left for the restart");
    } else if (stopped) {
        Error e = m_table->spliceDoUpdateStatusToDatabase(m_taskID, kSpliceStatusFailed, err);
        if (e.failed()) svc::log::Warn("[recordingSpliceTask]routine", "spliceOnError failed", e);
    } else {
        Error e = m_table->spliceOnSuccess(m_taskID);
        if (e.failed()) svc::log::Warn("[recordingSpliceTask]routine", "spliceOnSuccess failed", e);
    }
    m_table->remove(m_taskID);
    svc::log::Info("[recordingSpliceTask]routine", m_taskID, "exit");
}

void recordingSpliceTask::stopWorkers()
{
    std::vector<std::shared_ptr<deviceRecordSpliceWorker>> workers;
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        workers = m_workers;
    }
    for (auto &w : workers) w->stop();
}

void recordingSpliceTask::workerFinished()
{
    std::lock_guard<std::mutex> g(m_countLock);
    if (m_remaining > 0) m_remaining--;
    m_countCv.notify_all();
}

void recordingSpliceTask::workerNotifySpliceError(const std::string &device, const Error &e)
{
    svc::log::Warnf("%s %s failed, device %s, %s", "[recordingSpliceTask]workerNotifySpliceError", m_taskID.c_str(),
                    device.c_str(), e.c_str());
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        if (m_stopped) {
            svc::log::Info("[recordingSpliceTask]workerNotifySpliceError", m_taskID, "already stopped, so ignore");
        } else {
            m_stopped = true;
            m_err = svc::Sprintf("error: device %s, %s", device.c_str(), e.c_str());
            svc::log::Info("[recordingSpliceTask]workerNotifySpliceError", m_taskID, "stop all workers");
            for (auto &w : m_workers) std::thread([w] { w->stop(); }).detach();
        }
    }
    workerFinished();
}

// ---- table ----

RecordingSpliceTaskTable::~RecordingSpliceTaskTable()
{
    std::vector<std::shared_ptr<recordingSpliceTask>> all;
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        for (auto &kv : m_tasks) all.push_back(kv.second);
        for (auto &t : m_finished) all.push_back(t);
        m_finished.clear();
    }
    for (auto &t : all) t->Join();
}

Error RecordingSpliceTaskTable::SpliceDeviceRecordStart(const SpliceTaskParams &params, std::string &taskID,
                                                        int64_t &status)
{
    taskID.clear();
    status = 0;
    if (m_shuttingDown.load()) return Error::New("service is stopping");
    for (const auto &r : params.RecordList)
        if (!storage::IsSafePathPart(r.DeviceID)) return Error::New("invalid device id");
    std::string id = createSpliceTaskID();
    auto task = std::make_shared<recordingSpliceTask>(id, params, m_ctx, this);
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        std::vector<std::shared_ptr<recordingSpliceTask>> done;
        done.swap(m_finished);
        g.unlock();
        for (auto &t : done) t->Join();  // tasks that ended: their threads are over or ending
        g.lock();
        m_tasks[id] = task;
    }
    Error err = task->start();
    if (err.failed()) {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_tasks.erase(id);
        return err;
    }
    taskID = id;
    status = kSpliceStatusRunning;
    return Error();
}

void RecordingSpliceTaskTable::remove(const std::string &taskID)
{
    std::unique_lock<std::shared_mutex> g(m_lock);
    auto it = m_tasks.find(taskID);
    if (it != m_tasks.end()) {
        m_finished.push_back(it->second);  // its thread is the caller: joined later
        m_tasks.erase(it);
    }
    m_idle.notify_all();
}

int64_t RecordingSpliceTaskTable::getSize() const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    return (int64_t)m_tasks.size();
}

bool RecordingSpliceTaskTable::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::shared_mutex> g(m_lock);
    return m_idle.wait_for(g, timeout, [this] { return m_tasks.empty(); });
}

void RecordingSpliceTaskTable::StopAll(std::chrono::milliseconds wait)
{
    m_shuttingDown = true;
    std::vector<std::shared_ptr<recordingSpliceTask>> running;
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        for (auto &kv : m_tasks) running.push_back(kv.second);
    }
    for (auto &t : running) t->stopWorkers();
    if (!WaitIdle(wait)) svc::log::Warn("[recorder]Stop", "splice tasks still running after the wait");
}

Error RecordingSpliceTaskTable::StopTask(const std::string &taskID, std::chrono::milliseconds wait)
{
    std::shared_ptr<recordingSpliceTask> task;
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        auto it = m_tasks.find(taskID);
        if (it == m_tasks.end()) return Error();
        task = it->second;
    }
    svc::log::Info("[recordingSpliceTask]stop", taskID, "stopped for its deletion");
    task->markDeleted();
    task->stopWorkers();
    std::unique_lock<std::shared_mutex> g(m_lock);
    if (!m_idle.wait_for(g, wait, [&] { return m_tasks.find(taskID) == m_tasks.end(); })) {
        svc::log::Warnf("%s %s failed, still stopping", "[recordingSpliceTask]stop", taskID.c_str());
        return Error::New("splice task still stopping");
    }
    return Error();
}

Error RecordingSpliceTaskTable::publish(const svc::mq::spliceTaskStatusMessage &m)
{
    Error err = m_ctx->publishSpliceStatus ? m_ctx->publishSpliceStatus(m) : svc::mq::SendSpliceTaskStatus(m);
    if (err.failed())
        svc::log::Warn("syncSpliceStatusToROTAPLAN", "SendSpliceTaskStatus failed", m.task_id, m.task_status, err);
    return err;
}

Error RecordingSpliceTaskTable::spliceDoUpdateStatusToDatabase(const std::string &taskID, int64_t status,
                                                               const std::string &desc)
{
    Error err = m_ctx->db->Exec("update archivist_splice_task set task_status = ?,task_status_desc = ? where task_id = ?",
                                {SqlArg(status), SqlArg(desc), SqlArg(taskID)});
    if (err.failed()) return err;
    svc::mq::spliceTaskStatusMessage m;
    m.task_id = taskID;
    m.task_status = status;
    m.task_status_desc = desc;
    return publish(m);
}

Error RecordingSpliceTaskTable::spliceOnServiceRestart()
{
    svc::log::Info("[recorder]spliceOnServiceRestart", kSpliceStatusFailed, "error: service restarted",
                   m_ctx->settings.lanAddr, kSpliceStatusRunning);
    if (!m_ctx->db) return Error::New("no database");
    Error err = m_ctx->db->Exec(
        "update archivist_splice_task set task_status = ?,task_status_desc = ? where archivist_ip = ? and "
        "task_status = ?",
        {SqlArg(kSpliceStatusFailed), SqlArg("error: service restarted"), SqlArg(m_ctx->settings.lanAddr),
         SqlArg(kSpliceStatusRunning)});
    if (err.failed()) return err;
    svc::mq::spliceTaskStatusMessage m;
    m.task_status = kSpliceStatusFailed;
    m.task_status_desc = "error: service restarted";
    m.archivist_restarted = true;
    m.archivist_ip = m_ctx->settings.lanAddr;
    m.last_task_status = kSpliceStatusRunning;
    return publish(m);
}

Error RecordingSpliceTaskTable::spliceOnDatabaseRecordCreated(const std::string &taskID, int64_t index,
                                                              const std::string &recordID)
{
    if (recordID.empty()) return Error();
    return m_ctx->db->Exec("update archivist_splice_recording set splice_task_id = ?,splice_task_index = ? where id = ?",
                           {SqlArg(taskID), SqlArg(index), SqlArg(recordID)});
}

Error RecordingSpliceTaskTable::spliceOnRecordingPackageDone(const std::string &, int64_t, const std::string &recordID,
                                                             int64_t durationMs)
{
    if (recordID.empty()) return Error();
    return m_ctx->db->Exec("update archivist_splice_recording set duration = ? where id = ?",
                           {SqlArg(durationMs), SqlArg(recordID)});
}

Error RecordingSpliceTaskTable::spliceOnSuccess(const std::string &taskID)
{
    SqlRows rows;
    Error err = m_ctx->db->Query(
        "select id,splice_task_index,file_path,qdf_file_name,duration from archivist_splice_recording where "
        "splice_task_id = ? order by splice_task_index asc, id asc",
        {SqlArg(taskID)}, rows);
    if (err.failed()) {
        svc::log::Warn("[recordingSpliceTask]spliceOnSuccess", "spliceOnSuccessSelectRecordings failed", err);
        return err;
    }
    std::unique_ptr<svc::database::MysqlTx> tx;
    err = m_ctx->db->Begin(tx);
    if (err.failed()) return err;
    int64_t offset = 0;
    for (size_t i = 0; i < rows.Rows.size(); i++) {
        int64_t duration = std::stoll(rows.Get(i, "duration").value_or("0"));
        int64_t start = kSpliceTimeLineStartMs + offset;
        // Each recording row is placed by its own id: a span that made two
        // recordings gets two places on the time line.
        err = tx->Exec(
            "update archivist_splice_recording set splice_start_time = ?,splice_end_time = ?,splice_start_time_ms = ? "
            "where splice_task_id = ? and id = ?",
            {SqlArg(convertUnixMsToDateTime(start)), SqlArg(convertUnixMsToDateTime(start + duration)), SqlArg(start),
             SqlArg(taskID), SqlArg(rows.Get(i, "id").value_or("0"))});
        if (err.failed()) {
            tx->Rollback();
            svc::log::Warn("[recordingSpliceTask]spliceOnSuccess", "spliceOnSuccessResetRecordingTimeToDatabase failed",
                           err);
            return err;
        }
        offset += duration + 40;
    }
    err = tx->Commit();
    if (err.failed()) {
        svc::log::Warn("[recordingSpliceTask]spliceOnSuccess", "spliceOnSuccessResetRecordingTimeToDatabase failed",
                       err);
        return err;
    }
    err = spliceDoUpdateStatusToDatabase(taskID, kSpliceStatusSucceeded, "success");
    if (err.failed()) svc::log::Warn("[recordingSpliceTask]spliceOnSuccess", "spliceDoUpdateStatusToDatabase failed", err);
    return err;
}

}  // namespace archivist::recorder
