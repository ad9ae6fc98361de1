// Splice tasks: a named list of spans of devices' own recordings, each
// pulled once through a playback puller (at most
// `device_record_max_concurrent_connections` at a time per device, the
// devices side by side), recorded as "splice" recordings, and on success
// laid end to end on one time line that starts at 946656000000 ms, 40 ms
// apart.  The task is a row of "archivist_splice_task" (status 2 running,
// 3 succeeded, 4 failed); every change after the start is published as a
// "splice_recording" MQ message, which rotaplan reads.  At the node's start
// the tasks it left running are marked failed ("error: service restarted")
// and one message says so.
//
// A pull succeeds only when it brought its span: more than 1000 ms of video
// and no more than kSpliceShortfallMs less than the span.  Each recording
// stores its own duration (first to last frame of that recording), so a
// span that made two recordings takes its length on the time line once.
// The node runs at most `splice_max_concurrent_pulls` pulls at once over
// every task; a slot beyond waits for a permit in order (SplicePullLimiter).
// Deleting a running task stops it first (StopTask): its pulls end, its
// recordings are finished, and it reports nothing more.
//
// Threads: Start on the caller's task; each task has a routine thread,
// each worker's pull slots run on threads of their own and the pullers'
// reports arrive on their receive threads.  Locks: the table's, a task's
// (stopped, err), a worker's (its spans and pullers), a worker's report
// lock; taken in that order, never the task's while waiting for a worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <set>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/recorder/vod_puller.h"

namespace archivist::recorder {

struct SpliceTaskRecordParams {
    std::string DeviceID;
    int64_t ChannelID = 0;
    std::string StartTime;
    std::string EndTime;
    int64_t index = 0;
    std::string recordType;
    int64_t storageDays = 0;
};

struct SpliceTaskParams {
    std::string TaskName;
    std::vector<SpliceTaskRecordParams> RecordList;
    int64_t StorageDays = 0;
    int64_t StorageThreshold = 0;
};
nlohmann::ordered_json SpliceTaskParamsJSON(const SpliceTaskParams &p);

inline constexpr int64_t kSpliceStatusRunning = 2;
inline constexpr int64_t kSpliceStatusSucceeded = 3;
inline constexpr int64_t kSpliceStatusFailed = 4;
inline constexpr int64_t kSpliceTimeLineStartMs = 946656000000LL;

// 32 lower-case hexadecimal digits from the system's random source.
std::string createSpliceTaskID();
// Local "YYYY-MM-DD hh:mm:ss" of a Unix time in ms (milliseconds dropped).
std::string convertUnixMsToDateTime(int64_t ms);

class RecordingSpliceTaskTable;

// The node's permits for splice pulls.  Threads: any; a grant runs on a
// thread of its own.
class SplicePullLimiter {
public:
    explicit SplicePullLimiter(int64_t max) : m_max(max < 1 ? 1 : max) {}
    // `granted` runs (with the ticket) once a permit is free, in the order
    // the permits were asked for.  The ticket cancels a wait not granted yet.
    uint64_t Acquire(std::function<void(uint64_t ticket)> granted);
    // True when the wait was cancelled before its grant.
    bool Cancel(uint64_t ticket);
    void Release();
    int64_t InUse() const;
    size_t Waiting() const;

private:
    void grantLocked(std::vector<std::pair<uint64_t, std::function<void(uint64_t)>>> &out);
    mutable std::mutex m_mu;
    const int64_t m_max;
    int64_t m_inUse = 0;
    uint64_t m_next = 1;
    std::deque<std::pair<uint64_t, std::function<void(uint64_t)>>> m_waiters;
};

// One permit, given back once: at the report of the puller it was taken
// for, or when the last holder lets go of it.
class SplicePullPermit {
public:
    explicit SplicePullPermit(std::shared_ptr<SplicePullLimiter> l) : m_limiter(std::move(l)) {}
    ~SplicePullPermit() { Release(); }
    void Release()
    {
        if (!m_released.exchange(true)) m_limiter->Release();
    }

private:
    std::shared_ptr<SplicePullLimiter> m_limiter;
    std::atomic<bool> m_released{false};
};

class deviceRecordSpliceWorker : public std::enable_shared_from_this<deviceRecordSpliceWorker> {
public:
    deviceRecordSpliceWorker(std::string taskID, std::string taskName, std::string deviceID, int64_t maxConcurrent,
                             std::shared_ptr<const RecorderContext> ctx, RecordingSpliceTaskTable *table);
    void add(const SpliceTaskRecordParams &r) { m_recordList.push_back(r); }
    void run(std::function<void(const std::string &)> ok, std::function<void(const std::string &, const Error &)> err);
    void stop();
    const std::string &DeviceID() const { return m_deviceID; }

private:
    void doNextRecord();
    // A permit came for the span at `index`.
    void startPull(uint64_t ticket, size_t index);
    void doNotify(const Error *err);
    void pullerNotifySucess(const std::string &name);
    void pullerNotifyError(const std::string &name, const Error &err);

    std::mutex m_lock;
    std::string m_workerName, m_taskID, m_taskName, m_deviceID;
    std::vector<SpliceTaskRecordParams> m_recordList;
    std::shared_ptr<const RecorderContext> m_ctx;
    RecordingSpliceTaskTable *m_table;
    std::shared_ptr<SplicePullLimiter> m_limiter;  // the table's, kept past it
    int64_t m_maxConcurrent;
    int64_t m_finishedConcurrent = 0;
    size_t m_nextRecordIndex = 0;
    bool m_stopped = false;
    std::map<std::string, std::shared_ptr<tolmVodPuller>> m_vodPullerTable;
    std::set<uint64_t> m_waitingTickets;  // slots waiting for a permit
    std::mutex m_notifyLock;
    bool m_notified = false;
    std::function<void(const std::string &)> m_notifySuccess;
    std::function<void(const std::string &, const Error &)> m_notifyError;
};

class recordingSpliceTask {
public:
    recordingSpliceTask(std::string taskID, SpliceTaskParams params, std::shared_ptr<const RecorderContext> ctx,
                        RecordingSpliceTaskTable *table);
    ~recordingSpliceTask();
    Error start();
    void Join();
    // Shutdown: every worker stopped, so that the pulls end and their
    // recordings are finished.
    void stopWorkers();
    // Deletion: the task reports nothing more (no status, no message).
    void markDeleted() { m_deleted.store(true); }
    const std::string &TaskID() const { return m_taskID; }

private:
    void routine();
    void workerNotifySpliceError(const std::string &device, const Error &err);
    void workerFinished();

    std::string m_taskID;
    SpliceTaskParams m_params;
    std::shared_ptr<const RecorderContext> m_ctx;
    RecordingSpliceTaskTable *m_table;
    std::shared_mutex m_lock;
    bool m_stopped = false;
    std::string m_err;
    std::vector<std::shared_ptr<deviceRecordSpliceWorker>> m_workers;
    std::mutex m_countLock;
    std::condition_variable m_countCv;
    size_t m_remaining = 0;
    std::atomic<bool> m_deleted{false};
    std::thread m_thread;
};

class RecordingSpliceTaskTable {
public:
    explicit RecordingSpliceTaskTable(std::shared_ptr<const RecorderContext> ctx)
        : m_ctx(std::move(ctx)),
          m_limiter(std::make_shared<SplicePullLimiter>(m_ctx->settings.spliceMaxConcurrentPulls))
    {
    }
    ~RecordingSpliceTaskTable();

    Error SpliceDeviceRecordStart(const SpliceTaskParams &params, std::string &taskID, int64_t &status);
    Error spliceOnServiceRestart();
    Error spliceOnDatabaseRecordCreated(const std::string &taskID, int64_t index, const std::string &recordID);
    Error spliceOnRecordingPackageDone(const std::string &taskID, int64_t index, const std::string &recordID,
                                       int64_t durationMs);
    Error spliceDoUpdateStatusToDatabase(const std::string &taskID, int64_t status, const std::string &desc);
    Error spliceOnSuccess(const std::string &taskID);
    int64_t getSize() const;
    // Waits until no task runs (tests, orderly shutdown).
    bool WaitIdle(std::chrono::milliseconds timeout);
    // Shutdown: ends every pull (its recording finished) and waits up to
    // `wait` for the tasks to end.  Their rows stay "in progress", so the
    // next start of the node reports them as cut off by the restart and
    // rotaplan may start them again.
    void StopAll(std::chrono::milliseconds wait);
    // Stops a running task before its deletion and waits up to `wait` for
    // its end (its pulls ended, its recordings finished); nothing to do
    // for a task that does not run here.  An error when it has not ended.
    Error StopTask(const std::string &taskID, std::chrono::milliseconds wait);
    const std::shared_ptr<SplicePullLimiter> &Limiter() const { return m_limiter; }
    bool ShuttingDown() const { return m_shuttingDown.load(); }

private:
    friend class recordingSpliceTask;
    void remove(const std::string &taskID);
    Error publish(const svc::mq::spliceTaskStatusMessage &m);

    std::shared_ptr<const RecorderContext> m_ctx;
    std::shared_ptr<SplicePullLimiter> m_limiter;
    mutable std::shared_mutex m_lock;
    std::map<std::string, std::shared_ptr<recordingSpliceTask>> m_tasks;
    std::vector<std::shared_ptr<recordingSpliceTask>> m_finished;  // joined later
    std::condition_variable_any m_idle;
    std::atomic<bool> m_shuttingDown{false};
};

}  // namespace archivist::recorder
