// What the recording API needs of the recording core, and the API server.
//
// TaskControl is the recording core as the routes see it: recording tasks
// per device channel, splice tasks, the unfinished-recording repair of
// device-uploaded recordings, the load report's key and the process-wide
// storage objects.  The core implements it once per process; the API and
// the alarm recordings call it from their request and background tasks.
// Tests hand the API a fake.
//
// Threads: every method may be called from any thread at once; the core
// guards its tables with its own locks.  The objects returned by the
// accessors live as long as the core.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/redis_pool_fwd.h"
#include "utils/error.h"

namespace svc::config {
struct ServiceConfig;
}
namespace svc::database {
class MysqlDB;
}  // namespace svc::database
namespace svc::mq {
class MqSender;
}
namespace archivist::storage {
class Client;
namespace diskmanager {
class LocalDiskManager;
}
namespace ql {
class iamClientWrapper;
}
}  // namespace archivist::storage

namespace archivist::api {

using svc::Error;

// One weekly recording window (JSON "day_of_week", "start_seconds",
// "end_seconds"): day 1 Monday .. 7 Sunday, seconds from local midnight,
// end inclusive.
struct TimeSection {
    int64_t Weekday = 0;
    int64_t Start = 0;
    int64_t End = 0;
};

// One entry of an existence query; the core sets Exists.
struct CheckRecordingTasksExitsReqChannel {
    std::string DeviceID;
    std::string ChannelID;  // decimal
    bool Exists = false;
};

// One span of a splice task (times: fourteen digits, local time).
struct SpliceTaskRecordParams {
    std::string DeviceID;
    int64_t ChannelID = 0;
    std::string StartTime;
    std::string EndTime;
};

// A splice task as the start route received it (already checked: every
// span well formed, end not before start, at most 900 s long).
struct SpliceTaskParams {
    std::string TaskName;
    std::vector<SpliceTaskRecordParams> RecordList;
    int64_t StorageDays = 0;
    int64_t StorageThreshold = 0;
};

// Splice task status values.
inline constexpr int64_t kSpliceTaskRunning = 2;
inline constexpr int64_t kSpliceTaskFinished = 3;
inline constexpr int64_t kSpliceTaskFailed = 4;

class TaskControl {
public:
    virtual ~TaskControl() = default;

    // Recording tasks, keyed by device id "-" channel id.  StartRecording
    // replaces a task of the same key; neither reports failures (the task
    // retries and logs on its own).
    virtual void StartRecording(const std::string &deviceID, const std::string &channelID, int64_t streamType,
                                bool allDay, const std::vector<TimeSection> &timeSections, int64_t storageDays) = 0;
    virtual void StopRecording(const std::string &deviceID, const std::string &channelID) = 0;
    virtual bool CheckOneRecordingTaskExists(const std::string &deviceID, const std::string &channelID) = 0;
    virtual void CheckRecordingTasksExits(std::vector<CheckRecordingTasksExitsReqChannel> &channels) = 0;

    // Starts a splice task: its id (32 lower-case hex digits) and status 2,
    // or an error ("no record", a database failure) with nothing started.
    virtual Error SpliceDeviceRecordStart(const SpliceTaskParams &params, std::string &taskID,
                                          int64_t &taskStatus) = 0;

    // Before a splice task is deleted: stops it when it runs on this node
    // and waits for its end (its pulls ended, its recordings finished, no
    // report of it follows); an error when it did not end in time.
    virtual Error StopSpliceTask(const std::string &taskID) = 0;

    // The key under which this node reports its load to Redis.
    virtual std::string RegisterKeyName() = 0;

    // The unfinished-recording checker of device-uploaded recordings:
    // StartChecking after a report_start, StopChecking after a report_end.
    virtual void StartChecking(const std::string &deviceID, const std::string &channelID, const std::string &id) = 0;
    virtual void StopChecking(const std::string &deviceID, const std::string &channelID, const std::string &id) = 0;
    // Repairs the channel's latest unfinished alarm recording (no window);
    // the error is the selection's only.
    virtual Error CheckAndUpdateUnfinishedRecoringEndTime(const std::string &deviceID,
                                                          const std::string &channelID) = 0;
    // Repairs the window's unfinished recordings and counts the window's
    // recordings (record type empty: every type).
    virtual Error UpdateUnfinishedRecordings(const std::string &deviceID, const std::string &channelID,
                                             const std::string &startTime, const std::string &endTime,
                                             const std::string &recordType, int64_t &count) = 0;

    // Process-wide objects of the core.  StorageClient: the backend this
    // node records with (nullptr before the core started).  RemoteClient:
    // the reader of files held by other nodes.  IAM: the Vosq temporary
    // credentials (nullptr unless the provider is "quanlo").  DiskManager:
    // the local disks (nullptr unless the provider is "local").
    virtual storage::Client *StorageClient() = 0;
    virtual storage::Client *RemoteClient() = 0;
    virtual storage::ql::iamClientWrapper *IAM() = 0;
    virtual storage::diskmanager::LocalDiskManager *DiskManager() = 0;
    // The publisher of "alarm_recording" messages (the core's MQ sender).
    virtual svc::mq::MqSender *MQ() = 0;
};

class RecordingApiImpl;

// The HTTP(S) API of the recording service: every route under
// "/v1/paas/archivist/", its own MySQL pool for the query routes, the
// download buffers, and the alarm recordings.  Start opens the listeners
// (one, or two in "local" mode with a LAN address of its own); Stop shuts
// them down (running requests may finish within 10 s) and closes the pool.
//
//     archivist::api::RecordingApi api(svc::config::GetConfig(), db, redis, mq, core);
//     if (Error e = api.start(); e.failed()) ...  // main logs it and exits
//     ...
//     api.stop();
class RecordingApi {
public:
    // `db`: the API's own pool (nullptr: start() opens it from the "mysql"
    // section).  `redis` and `mq` may be nullptr; the MQ publisher falls
    // back to control.MQ().
    RecordingApi(svc::config::ServiceConfig &config, std::shared_ptr<svc::database::MysqlDB> db,
                 std::shared_ptr<svc::database::RedisPool> redis, svc::mq::MqSender *mq, TaskControl &control);
    ~RecordingApi();
    RecordingApi(const RecordingApi &) = delete;
    RecordingApi &operator=(const RecordingApi &) = delete;

    Error start();
    void stop();

    // The ports the listeners bound (tests start on port 0).
    std::vector<int> ports() const;

private:
    std::unique_ptr<RecordingApiImpl> m_impl;
};

}  // namespace archivist::api
