// Alarm recordings: an alarm of a device channel is accepted with its
// start and end, held until its end has passed, and then either entered in
// the channel's alarm table (when this node records the channel) or
// published as an "alarm_recording" message for a consumer elsewhere.
//
// Alarm tables are keyed by device id and channel joined by "-" (a key
// without separator would let two channels share one table) and spread over
// 100 buckets by the byte sum of the key.  Entries whose end lies more than
// an hour back are dropped when their channel is touched again (a new alarm
// or a progress notice), so the tables stay bounded.
//
// One scheduler thread holds the accepted alarms in end-time order and acts
// on each once the clock is strictly past its end; one consumer thread
// drains the progress notices that the unfinished-recording checker queues.
//
// Threads: StartAlarm, handleRecordingProcessChange and the table reads may
// run on any thread; each bucket has its own read/write lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "mq/archivist_mq.h"
#include "utils/error.h"

namespace archivist::alarm_recording {

using svc::Error;
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr const char *kAlarmRecordingRoutingKey = "alarm_recording";
inline constexpr const char *kAlarmRecordingMessageType = "alarm_recording";

struct alarmRecordingInfo {
    std::string deviceID;
    std::string channelID;
    std::string alarmID;
    std::string startTime;  // "YYYY-MM-DD hh:mm:ss"
    std::string endTime;
    int64_t storageDays = 0;
};

struct recordingDeviceInfo {
    std::string deviceID;
    std::string channelID;
};

// Publishes one "alarm_recording" message on "paas.archivist.exchange"
// with routing key "alarm_recording" through `sender`.
Error PublishAlarmRecording(svc::mq::MqSender &sender, const svc::mq::MQAlarmRecordingMessageData &data);

class alarmRecordingWriterWrapper {
public:
    struct Options {
        // Whether this node records the channel (the recording core).
        std::function<bool(const std::string &deviceID, const std::string &channelID)> recordingTaskExists;
        std::function<Error(const svc::mq::MQAlarmRecordingMessageData &)> publish;
        Clock clock;  // default: the system clock
        size_t queueCapacity = 1000;
        std::chrono::milliseconds queueWait{1000};
        std::chrono::seconds keepAfterEnd{3600};
        // Called after each alarm was acted on, with the outcome.
        std::function<void(const alarmRecordingInfo &, const Error &)> onHandled;
    };

    explicit alarmRecordingWriterWrapper(Options options);
    ~alarmRecordingWriterWrapper();
    alarmRecordingWriterWrapper(const alarmRecordingWriterWrapper &) = delete;
    alarmRecordingWriterWrapper &operator=(const alarmRecordingWriterWrapper &) = delete;

    void start();
    // Sets `stopped`: alarms still waiting end without acting.
    void stop();

    // Times as fourteen digits; "invalid params" for a start after now or
    // an end more than 1200 s after the start.
    Error StartAlarm(const std::string &deviceID, const std::string &channelID, const std::string &alarmID,
                     const std::string &startTime, const std::string &endTime, int64_t storageDays);

    // Queues a progress notice, waiting at most one second for room.
    Error handleRecordingProcessChange(const std::string &deviceID, const std::string &channelID);

    // The alarm ids stored for a channel (for the tests and the log).
    std::vector<std::string> alarmIDs(const std::string &deviceID, const std::string &channelID) const;
    size_t channelCount() const;
    // Alarms accepted and not acted on yet.
    size_t waiting() const;
    // Alarms acted on (stored, refused as repeats, or published) so far.
    uint64_t handled() const { return m_handled.load(); }
    // Progress notices taken off the queue so far.
    uint64_t noticesConsumed() const { return m_consumed.load(); }

    static std::string channelKey(const std::string &deviceID, const std::string &channelID);
    static size_t getBucketIndex(const std::string &key);

    Error doStartRecord(const alarmRecordingInfo &info);
    Error addAlarmRecordingTable(const alarmRecordingInfo &info);

private:
    struct alarmRecordingTable {
        std::map<std::string, alarmRecordingInfo> alarmTable;
    };
    struct deviceChannelTableInfo {
        mutable std::shared_mutex lock;
        std::map<std::string, alarmRecordingTable> deviceChannelTable;
    };
    struct waitingAlarm {
        std::chrono::system_clock::time_point end;
        alarmRecordingInfo info;
    };

    std::chrono::system_clock::time_point now() const;
    void startRecord(alarmRecordingInfo info, std::chrono::system_clock::time_point end);
    void schedulerLoop();
    void doStart();
    void pruneLocked(alarmRecordingTable &t);

    Options m_o;
    std::atomic<bool> m_stopped{false};
    deviceChannelTableInfo m_buckets[100];

    mutable std::mutex m_waitMu;
    std::condition_variable m_waitCv;
    std::multimap<std::chrono::system_clock::time_point, alarmRecordingInfo> m_waiting;

    std::mutex m_queueMu;
    std::condition_variable m_queueCv;      // a notice arrived or stop
    std::condition_variable m_queueRoomCv;  // room in the queue
    std::deque<recordingDeviceInfo> m_queue;

    std::atomic<uint64_t> m_handled{0};
    std::atomic<uint64_t> m_consumed{0};
    std::thread m_scheduler;
    std::thread m_consumer;
    bool m_started = false;
};

}  // namespace archivist::alarm_recording
