// The recording core of archivist: Start connects MySQL, both Redis pools
// and RabbitMQ, makes the RSA key pair, starts the storage backend that
// `vosq.provider` names, and starts the collector, the load report, the
// unfinished-recording check (with the repair of recordings the last
// process left open) and the splice clean-up; Stop ends every recording
// task and waits for their packagers.  The Recorder is the TaskControl the
// HTTP API and the alarm recordings call.
//
// Threads: Start and Stop on the main thread; the TaskControl operations
// from any task after Start.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "mq/mq_sender.h"
#include "service/api/task_control.h"
#include "service/recorder/gc/garbage_collector.h"
#include "service/recorder/payload_reporter.h"
#include "service/recorder/recorder_context.h"
#include "service/recorder/recording_tasks.h"
#include "service/recorder/splice_tasks.h"
#include "service/recorder/unfinished_recording.h"
#include "storage/local/diskmanager/disk_manager.h"
#include "storage/local/local_client.h"
#include "storage/ql/iam_client.h"
#include "storage/remote/remote_client.h"

namespace archivist::recorder {

// The settings of the recording core from the configuration record.
RecorderSettings SettingsFromConfig(const svc::config::ServiceConfig &cfg);

class Recorder : public api::TaskControl {
public:
    Recorder();
    ~Recorder() override;

    // The process start (fatal on what the core cannot run without).
    Error Start();
    // Start around objects a caller made (tests): the context must hold
    // the database, the pools and the storage client; nothing is fatal.
    Error StartWith(std::shared_ptr<RecorderContext> ctx);
    void Stop();

    std::shared_ptr<const RecorderContext> Context() const { return m_ctx; }
    RecordingTaskTable &Tasks() { return *m_tasks; }
    RecordingSpliceTaskTable &Splices() { return *m_splices; }
    UnfinishedRecordingCheckerWrapper &Unfinished() { return *m_unfinished; }
    recorderPayloadReporterWrapper &Payload() { return *m_payload; }
    gc::garbageCollector &Collector() { return *m_gc; }
    int64_t GetPayload() const;

    // TaskControl
    void StartRecording(const std::string &deviceID, const std::string &channelID, int64_t streamType, bool allDay,
                        const std::vector<api::TimeSection> &timeSections, int64_t storageDays) override;
    void StopRecording(const std::string &deviceID, const std::string &channelID) override;
    bool CheckOneRecordingTaskExists(const std::string &deviceID, const std::string &channelID) override;
    void CheckRecordingTasksExits(std::vector<api::CheckRecordingTasksExitsReqChannel> &channels) override;
    Error SpliceDeviceRecordStart(const api::SpliceTaskParams &params, std::string &taskID,
                                  int64_t &taskStatus) override;
    Error StopSpliceTask(const std::string &taskID) override;
    std::string RegisterKeyName() override;
    void StartChecking(const std::string &deviceID, const std::string &channelID, const std::string &id) override;
    void StopChecking(const std::string &deviceID, const std::string &channelID, const std::string &id) override;
    Error CheckAndUpdateUnfinishedRecoringEndTime(const std::string &deviceID, const std::string &channelID) override;
    Error UpdateUnfinishedRecordings(const std::string &deviceID, const std::string &channelID,
                                     const std::string &startTime, const std::string &endTime,
                                     const std::string &recordType, int64_t &count) override;
    storage::Client *StorageClient() override { return m_ctx ? m_ctx->storageClient.get() : nullptr; }
    storage::Client *RemoteClient() override { return m_remote.get(); }
    storage::ql::iamClientWrapper *IAM() override { return m_iamStarted ? m_iam.get() : nullptr; }
    storage::diskmanager::LocalDiskManager *DiskManager() override { return m_disksStarted ? m_disks.get() : nullptr; }
    svc::mq::MqSender *MQ() override { return &svc::mq::SpliceTaskSender(); }

private:
    Error initStorageClient(RecorderContext &ctx, const svc::config::ServiceConfig &cfg);
    void startBackground();

    std::shared_ptr<RecorderContext> m_ctx;
    std::unique_ptr<RecordingTaskTable> m_tasks;
    std::unique_ptr<RecordingSpliceTaskTable> m_splices;
    std::unique_ptr<UnfinishedRecordingCheckerWrapper> m_unfinished;
    std::unique_ptr<recorderPayloadReporterWrapper> m_payload;
    std::unique_ptr<gc::garbageCollector> m_gc;
    std::unique_ptr<storage::diskmanager::LocalDiskManager> m_disks;
    std::unique_ptr<storage::ql::iamClientWrapper> m_iam;
    std::unique_ptr<storage::remote::RemoteClient> m_remote;
    bool m_iamStarted = false;
    bool m_disksStarted = false;
};

}  // namespace archivist::recorder
