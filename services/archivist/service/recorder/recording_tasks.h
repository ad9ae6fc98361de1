// The live recording tasks of the node: one per device channel, keyed by
// device id, "-" and channel id, each owning a live puller and its
// time-section checker.  The API starts, stops and checks them; alarm
// recordings ask whether a channel records; the load report counts them;
// the recorder's Stop ends them all and waits for their packagers.
//
// A task that leaves the table is always stopped first (also when two
// starts of one key overlap), and stopping a task twice never blocks.
// While the node does not accept new tasks (its load record could not be
// written) StartRecording refuses; running tasks go on recording.
//
// Threads: any task may call the public operations; the table has one
// read/write lock, each task a lock of its own, taken in that order.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/recorder/live_puller.h"

namespace archivist::recorder {

struct CheckRecordingTasksExitsReqChannel {
    std::string DeviceID;
    std::string ChannelID;
    bool Exists = false;
};

class recordingTaskWrapper {
public:
    recordingTaskWrapper(std::string name, recordingTaskParams params, std::shared_ptr<const RecorderContext> ctx);
    void start();
    void stop();
    void stopWithWaitingPackageDone(int64_t waitSeconds);
    const std::string &Name() const { return m_name; }
    const recordingTaskParams &Params() const { return m_params; }
    const std::string &BucketName() const { return m_bucket; }
    std::shared_ptr<tolmLivePuller> Puller() const;

private:
    std::mutex m_lock;
    std::string m_name;
    recordingTaskParams m_params;
    std::shared_ptr<const RecorderContext> m_ctx;
    std::string m_bucket;
    std::shared_ptr<tolmLivePuller> m_puller;
    bool m_stopped = false;
};

// The bucket of recordings kept `storageDays` days: `buckets["<n>days"]`,
// else the default bucket.
std::string ChooseBucket(const RecorderSettings &s, int64_t storageDays);

class RecordingTaskTable {
public:
    explicit RecordingTaskTable(std::shared_ptr<const RecorderContext> ctx) : m_ctx(std::move(ctx)) {}

    Error StartRecording(const std::string &deviceID, const std::string &channelID, int64_t streamType, bool allDay,
                         const std::vector<TimeSection> &sections, int64_t storageDays);
    void StopRecording(const std::string &deviceID, const std::string &channelID);
    bool CheckOneRecordingTaskExists(const std::string &deviceID, const std::string &channelID) const;
    void CheckRecordingTasksExits(std::vector<CheckRecordingTasksExitsReqChannel> &items) const;
    int64_t Size() const;
    std::shared_ptr<recordingTaskWrapper> Find(const std::string &key) const;

    // The recorder's Stop: every task stopped at once, each waiting up to
    // `waitSeconds` for its packager; the tasks stay in the table.
    void StopAll(int64_t waitSeconds);

    void SetAccepting(bool accepting) { m_accepting.store(accepting); }
    bool Accepting() const { return m_accepting.load(); }

private:
    std::shared_ptr<const RecorderContext> m_ctx;
    mutable std::shared_mutex m_lock;
    std::map<std::string, std::shared_ptr<recordingTaskWrapper>> m_tasks;
    std::atomic<bool> m_accepting{true};
};

}  // namespace archivist::recorder
