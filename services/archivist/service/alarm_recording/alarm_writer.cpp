/*
 * Holds each accepted alarm until its end time has passed, then either notes it in its channel's
 * table, if the channel is already being recorded, or publishes a message about it. StartAlarm
 * checks the times and fills the waiting map, which the scheduler thread empties. Progress reports
 * take another path: handleRecordingProcessChange queues the channel and the consumer thread
 * prunes its old alarms. The waiting map, the queue and each bucket of channels have their own
 * lock. Nothing is handled before start(), and stop() ends both threads for good.
 */
#include "service/alarm_recording/alarm_writer.h"

#include "log/log.h"
#include "service/recorder/recording_times.h"

namespace archivist::alarm_recording {

using archivist::recorder::CivilTime;

namespace {

// Turns local date-time text into a clock instant. Returns false, with out untouched, for text
// that does not parse or a time out of range.
bool localInstant(const std::string &dateTime, std::chrono::system_clock::time_point &out)
{
    CivilTime t;
    time_t v = 0;
    if (!recorder::ParseDateTimeText(dateTime, t) || !recorder::LocalToUnix(t, v)) return false;
    // The clock counts nanoseconds in 64 bits (years 1677 to 2262): a time
    // outside them is no instant of ours.
    using Seconds = std::chrono::seconds;
    // With a nanosecond clock the maximum is 9223372036 whole seconds; less one, 9223372035 is the
    // bound used on both sides of zero.
    const auto range = std::chrono::duration_cast<Seconds>(std::chrono::system_clock::duration::max()).count() - 1;
    if (v > range || v < -range) return false;
    out = std::chrono::system_clock::from_time_t(v);
    return true;
}

}  // namespace

// Sends only if the message could be built; the first error is both logged and returned to the
// caller.
Error PublishAlarmRecording(svc::mq::MqSender &sender, const svc::mq::MQAlarmRecordingMessageData &data)
{
    svc::mq::mqMessage env;
    env.message_id = svc::mq::NowUnixNano();
    env.message_type = kAlarmRecordingMessageType;
    env.message_source = svc::mq::kArchivistSource;
    env.push_time = svc::mq::createPushTime();
    svc::mq::to_json(env.data, data);
    svc::mq::Message m;
    Error err = svc::mq::createMsg(svc::mq::kArchivistExchange, svc::mq::kArchivistExchangeType,
                                   kAlarmRecordingRoutingKey, env, m);
    if (err.ok()) err = sender.Publish(std::move(m));
    if (err.failed()) svc::log::Warnf("%s failed, %s", "SendAlarmRecording", err.c_str());
    return err;
}

alarmRecordingWriterWrapper::alarmRecordingWriterWrapper(Options options) : m_o(std::move(options)) {}

// The threads use this object's members, and destroying a joinable std::thread terminates the
// process, so both are joined first.
alarmRecordingWriterWrapper::~alarmRecordingWriterWrapper() { stop(); }

// An injected clock decides validation, due alarms and pruning; the waits on condition variables
// still run on real time.
std::chrono::system_clock::time_point alarmRecordingWriterWrapper::now() const
{
    return m_o.clock ? m_o.clock() : std::chrono::system_clock::now();
}

std::string alarmRecordingWriterWrapper::channelKey(const std::string &deviceID, const std::string &channelID)
{
    return deviceID + "-" + channelID;
}

// Sums the bytes of the key: "A-1" gives 65 + 45 + 49 = 159, so bucket 59. Keys that share a
// bucket stay apart because the table inside uses the full key.
size_t alarmRecordingWriterWrapper::getBucketIndex(const std::string &key)
{
    size_t sum = 0;
    for (unsigned char c : key) sum += c;
    return sum % 100;
}

void alarmRecordingWriterWrapper::start()
{
    // The flag is not reset by stop(), so a stopped object cannot be started again.
    if (m_started) return;
    m_started = true;
    m_scheduler = std::thread([this] { schedulerLoop(); });
    m_consumer = std::thread([this] { doStart(); });
}

// Alarms still waiting and channels still queued are dropped. Must not be called from onHandled,
// which runs on the scheduler thread that this joins. A later repeat call finds nothing left to
// join.
void alarmRecordingWriterWrapper::stop()
{
    m_stopped.store(true);
    {
        // Taking the mutex before notifying closes the gap between a thread's check of the flag
        // and its sleep. In the consumer's untimed wait, a notification lost there would block the
        // join forever.
        std::lock_guard<std::mutex> g(m_waitMu);
        m_waitCv.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(m_queueMu);
        m_queueCv.notify_all();
        m_queueRoomCv.notify_all();
    }
    if (m_scheduler.joinable()) m_scheduler.join();
    if (m_consumer.joinable()) m_consumer.join();
}

// Success means the alarm is waiting, not that it was recorded or published; the later outcome
// goes to the log and onHandled.
Error alarmRecordingWriterWrapper::StartAlarm(const std::string &deviceID, const std::string &channelID,
                                              const std::string &alarmID, const std::string &startTime,
                                              const std::string &endTime, int64_t storageDays)
{
    const std::string label = deviceID + "-" + channelID + "-" + alarmID;
    const char *tag = "[alarm_recording]StartAlarm";
    alarmRecordingInfo info{deviceID, channelID, alarmID, "", "", storageDays};
    if (!recorder::CompactToDateTime(startTime, info.startTime)) {
        Error e = svc::Errorf("parsing time \"%s\": not YYYYMMDDhhmmss", startTime.c_str());
        svc::log::Warnf("%s failed, %s, start_time %s", tag, label.c_str(), startTime.c_str());
        return e;
    }
    if (!recorder::CompactToDateTime(endTime, info.endTime)) {
        Error e = svc::Errorf("parsing time \"%s\": not YYYYMMDDhhmmss", endTime.c_str());
        svc::log::Warnf("%s failed, %s, end_time %s", tag, label.c_str(), endTime.c_str());
        return e;
    }
    std::chrono::system_clock::time_point s, e;
    if (!localInstant(info.startTime, s) || !localInstant(info.endTime, e)) return svc::Error::New("invalid params");
    // A start in the current second passes, a later one is refused. The end may lie at most 1200 s
    // after the start: for 10:00:00, an end of 10:20:00 passes and 10:20:01 does not.
    const auto nowSec = std::chrono::time_point_cast<std::chrono::seconds>(now());
    // s is not later than now here, so s + 1200 s cannot overflow (e - s
    // could, for an end late in the clock's range and a start early in it).
    if (s > nowSec || e > s + std::chrono::seconds(1200)) {
        svc::log::Warnf("%s failed, %s, invalid params start_time %s end_time %s", tag, label.c_str(), startTime.c_str(),
                        endTime.c_str());
        return svc::Error::New("invalid params");
    }
    startRecord(std::move(info), e);
    return Error();
}

void alarmRecordingWriterWrapper::startRecord(alarmRecordingInfo info, std::chrono::system_clock::time_point end)
{
    std::lock_guard<std::mutex> g(m_waitMu);
    // Ordered by end time, so the scheduler need only look at the first entry.
    m_waiting.emplace(end, std::move(info));
    m_waitCv.notify_all();
}

size_t alarmRecordingWriterWrapper::waiting() const
{
    std::lock_guard<std::mutex> g(m_waitMu);
    return m_waiting.size();
}

void alarmRecordingWriterWrapper::schedulerLoop()
{
    std::unique_lock<std::mutex> lk(m_waitMu);
    while (!m_stopped.load()) {
        // Acts on every alarm once the clock is strictly past its end.
        while (!m_waiting.empty() && now() > m_waiting.begin()->first) {
            // Copied out and erased before unlocking, so the alarm is handled once. Publishing and
            // callbacks then run without the lock, and onHandled may itself call StartAlarm or
            // waiting().
            alarmRecordingInfo info = m_waiting.begin()->second;
            m_waiting.erase(m_waiting.begin());
            lk.unlock();
            Error err = doStartRecord(info);
            if (err.failed()) svc::log::Warnf("%s failed, %s", "[alarmRecordingWriterWrapper]startRecord", err.c_str());
            m_handled.fetch_add(1);
            if (m_o.onHandled) m_o.onHandled(info, err);
            lk.lock();
            if (m_stopped.load()) return;
        }
        // An end time passes without any notification, so the loop looks again at least about
        // every 50 ms.
        m_waitCv.wait_for(lk, std::chrono::milliseconds(50));
    }
}

Error alarmRecordingWriterWrapper::doStartRecord(const alarmRecordingInfo &info)
{
    const std::string label = info.deviceID + "-" + info.channelID;
    // Without a callback the channel counts as not recorded, and the alarm is published.
    bool exists = m_o.recordingTaskExists && m_o.recordingTaskExists(info.deviceID, info.channelID);
    if (exists) {
        svc::log::Infof("%s %s %s", "[alarmRecordingWriterWrapper]doStartRecord", label.c_str(), info.alarmID.c_str());
        Error err = addAlarmRecordingTable(info);
        if (err.failed())
            svc::log::Warnf("%s failed, %s %s", "[alarmRecordingWriterWrapper]doStartRecord", label.c_str(), err.c_str());
        return err;
    }
    svc::mq::MQAlarmRecordingMessageData d{info.deviceID, info.channelID, info.startTime,
                                           info.endTime,  info.alarmID,   info.storageDays};
    // The alarm has already left the waiting map, so a failure here is reported but not retried.
    Error err = m_o.publish ? m_o.publish(d) : svc::Error::New("no publisher");
    if (err.failed())
        svc::log::Warnf("%s failed, %s %s %s", "[alarmRecordingWriterWrapper]doStartRecord", label.c_str(),
                        info.alarmID.c_str(), err.c_str());
    return err;
}

// The caller must hold the bucket's lock exclusively. With keepAfterEnd at 60 s and the clock at
// 12:10:00, an end of 12:08:59 is erased and 12:09:00 stays. An end that cannot be converted is
// erased too.
void alarmRecordingWriterWrapper::pruneLocked(alarmRecordingTable &t)
{
    const auto limit = now() - m_o.keepAfterEnd;
    for (auto it = t.alarmTable.begin(); it != t.alarmTable.end();) {
        std::chrono::system_clock::time_point end;
        if (!localInstant(it->second.endTime, end) || end < limit) it = t.alarmTable.erase(it);
        else ++it;
    }
}

Error alarmRecordingWriterWrapper::addAlarmRecordingTable(const alarmRecordingInfo &info)
{
    const std::string key = channelKey(info.deviceID, info.channelID);
    deviceChannelTableInfo &b = m_buckets[getBucketIndex(key)];
    std::unique_lock<std::shared_mutex> g(b.lock);
    alarmRecordingTable &t = b.deviceChannelTable[key];
    // Pruning comes before the duplicate check, so an alarm id becomes usable again once its old
    // entry has expired.
    pruneLocked(t);
    if (t.alarmTable.count(info.alarmID)) {
        svc::log::Warnf("%s failed, %s repeat alarm_id %s", "[alarmRecordingWriterWrapper]addAlarmRecordingTable",
                        key.c_str(), info.alarmID.c_str());
        return svc::Error::New("repeat alarm_id");
    }
    t.alarmTable.emplace(info.alarmID, info);
    return Error();
}

std::vector<std::string> alarmRecordingWriterWrapper::alarmIDs(const std::string &deviceID,
                                                               const std::string &channelID) const
{
    const std::string key = channelKey(deviceID, channelID);
    const deviceChannelTableInfo &b = m_buckets[getBucketIndex(key)];
    std::shared_lock<std::shared_mutex> g(b.lock);
    std::vector<std::string> out;
    // Uses find, since operator[] would insert and only a shared lock is held. An unknown channel
    // gives an empty list.
    auto it = b.deviceChannelTable.find(key);
    if (it != b.deviceChannelTable.end())
        for (const auto &[id, _] : it->second.alarmTable) out.push_back(id);
    return out;
}

// Locks one bucket at a time, so the total is not a snapshot while other threads add or remove
// channels.
size_t alarmRecordingWriterWrapper::channelCount() const
{
    size_t n = 0;
    for (const auto &b : m_buckets) {
        std::shared_lock<std::shared_mutex> g(b.lock);
        n += b.deviceChannelTable.size();
    }
    return n;
}

// Blocks the caller for up to queueWait while the queue is full. A stop gives the same error as a
// timeout.
Error alarmRecordingWriterWrapper::handleRecordingProcessChange(const std::string &deviceID, const std::string &channelID)
{
    std::unique_lock<std::mutex> lk(m_queueMu);
    bool room = m_queueRoomCv.wait_for(lk, m_o.queueWait,
                                       [&] { return m_stopped.load() || m_queue.size() < m_o.queueCapacity; });
    if (!room || m_stopped.load()) return svc::Error::New("timeout when add msg to queue");
    m_queue.push_back({deviceID, channelID});
    m_queueCv.notify_one();
    return Error();
}

void alarmRecordingWriterWrapper::doStart()
{
    std::unique_lock<std::mutex> lk(m_queueMu);
    while (true) {
        m_queueCv.wait(lk, [&] { return m_stopped.load() || !m_queue.empty(); });
        if (m_stopped.load()) return;
        recordingDeviceInfo n = m_queue.front();
        m_queue.pop_front();
        m_queueRoomCv.notify_one();
        // Released before the bucket lock is taken, so producers are not held up by pruning and
        // the two locks are never nested here.
        lk.unlock();
        // A channel that progressed: its alarms that ended long ago go.
        const std::string key = channelKey(n.deviceID, n.channelID);
        deviceChannelTableInfo &b = m_buckets[getBucketIndex(key)];
        {
            std::unique_lock<std::shared_mutex> g(b.lock);
            auto it = b.deviceChannelTable.find(key);
            if (it != b.deviceChannelTable.end()) {
                pruneLocked(it->second);
                // Removes the channel once its last alarm is gone; otherwise empty tables would
                // pile up and channelCount would include them.
                if (it->second.alarmTable.empty()) b.deviceChannelTable.erase(it);
            }
        }
        // Counts each processed entry, even when the channel had no table.
        m_consumed.fetch_add(1);
        lk.lock();
    }
}

}  // namespace archivist::alarm_recording
