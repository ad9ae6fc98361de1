#include "service/recorder/recording_tasks.h"

#include <thread>

#include "log/log.h"

namespace archivist::recorder {

std::string ChooseBucket(const RecorderSettings &s, int64_t storageDays)
{
    auto it = s.buckets.find(std::to_string(storageDays) + "days");
    return it != s.buckets.end() ? it->second : s.bucket;
}

recordingTaskWrapper::recordingTaskWrapper(std::string name, recordingTaskParams params,
                                           std::shared_ptr<const RecorderContext> ctx)
    : m_name(std::move(name)), m_params(std::move(params)), m_ctx(std::move(ctx))
{
}

std::shared_ptr<tolmLivePuller> recordingTaskWrapper::Puller() const { return m_puller; }

void recordingTaskWrapper::start()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_bucket = ChooseBucket(m_ctx->settings, m_params.storageDays);
    m_puller = tolmLivePuller::newTOLMLivePuller(m_name, m_params, m_ctx, m_bucket);
    svc::log::Infof("recordingTask start %s, bucketName %s", m_name.c_str(), m_bucket.c_str());
    m_puller->start();
}

void recordingTaskWrapper::stop()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stopped || !m_puller) return;
    m_stopped = true;
    m_puller->stop();
}

void recordingTaskWrapper::stopWithWaitingPackageDone(int64_t waitSeconds)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_puller) return;
    m_stopped = true;
    m_puller->stop();
    // The checker's last stop closes the connection and waits for the
    // packager; then make sure nothing is being finished any more.
    m_puller->Timer().Join();
    m_puller->waitPackageDone("recordingTask.stopWithWaitingPackageDone", waitSeconds);
}

Error RecordingTaskTable::StartRecording(const std::string &deviceID, const std::string &channelID,
                                         int64_t streamType, bool allDay, const std::vector<TimeSection> &sections,
                                         int64_t storageDays)
{
    const char *tag = "[recorder]StartRecording";
    std::string key = deviceID + "-" + channelID;
    if (!storage::IsSafePathPart(deviceID) || channelID.empty() ||
        channelID.find_first_not_of("0123456789") != std::string::npos || channelID.size() > 18) {
        svc::log::Warnf("%s failed, %s, invalid device or channel id", tag, key.c_str());
        return Error::New("invalid device or channel id");
    }
    if (!m_accepting.load()) {
        svc::log::Warnf("%s failed, %s, node does not take new tasks", tag, key.c_str());
        return Error::New("node does not take new tasks");
    }
    bool existed = false;
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        auto it = m_tasks.find(key);
        if (it != m_tasks.end()) {
            it->second->stop();
            existed = true;
        }
    }
    if (existed) std::this_thread::sleep_for(m_ctx->timing.restartPause);
    recordingTaskParams p;
    p.deviceID = deviceID;
    p.channelID = channelID;
    p.streamType = streamType;
    p.allDay = allDay;
    p.timeSections = sections;
    p.storageDays = storageDays;
    p.recordType = "normal";
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        auto task = std::make_shared<recordingTaskWrapper>(key, p, m_ctx);
        auto it = m_tasks.find(key);
        // A start of the same key that overlapped this one: its task leaves
        // the table stopped, never unreachable.
        if (it != m_tasks.end()) it->second->stop();
        m_tasks[key] = task;
        task->start();
    }
    svc::log::Info(tag, key);
    return Error();
}

void RecordingTaskTable::StopRecording(const std::string &deviceID, const std::string &channelID)
{
    std::string key = deviceID + "-" + channelID;
    svc::log::Info("[recorder]StopRecording", key);
    std::shared_ptr<recordingTaskWrapper> task;
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        auto it = m_tasks.find(key);
        if (it == m_tasks.end()) return;
        task = it->second;
        task->stop();
        m_tasks.erase(it);
    }
}

bool RecordingTaskTable::CheckOneRecordingTaskExists(const std::string &deviceID, const std::string &channelID) const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    return m_tasks.count(deviceID + "-" + channelID) > 0;
}

void RecordingTaskTable::CheckRecordingTasksExits(std::vector<CheckRecordingTasksExitsReqChannel> &items) const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    for (auto &i : items)
        if (m_tasks.count(i.DeviceID + "-" + i.ChannelID)) i.Exists = true;
}

int64_t RecordingTaskTable::Size() const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    return (int64_t)m_tasks.size();
}

std::shared_ptr<recordingTaskWrapper> RecordingTaskTable::Find(const std::string &key) const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    auto it = m_tasks.find(key);
    return it == m_tasks.end() ? nullptr : it->second;
}

void RecordingTaskTable::StopAll(int64_t waitSeconds)
{
    svc::log::Info("[recorder]Stop", "ready to stop all task");
    std::unique_lock<std::shared_mutex> g(m_lock);
    std::vector<std::thread> stops;
    for (auto &kv : m_tasks) {
        auto task = kv.second;
        stops.emplace_back([task, waitSeconds] {
            task->stopWithWaitingPackageDone(waitSeconds);
            svc::log::Info("[recorder]Stop", task->Name(), "ok");
        });
    }
    for (auto &t : stops) t.join();
    svc::log::Info("[recorder]Stop", "all ok");
}

}  // namespace archivist::recorder
