#include "service/recorder/recorder.h"

#include "service/recorder/recording_calendar.h"

#include <yaml-cpp/yaml.h>

#include <thread>

#include "database/mysql.h"
#include "database/redis_pool.h"
#include "log/log.h"
#include "mq/archivist_mq.h"
#include "storage/s3/object_store.h"

namespace archivist::recorder {

RecorderSettings SettingsFromConfig(const svc::config::ServiceConfig &cfg)
{
    RecorderSettings s;
    cfg.ReadLocked([&](const svc::config::ServiceConfig &c) {
        s.lanAddr = c.APIService.LanAddr;
        s.wanAddr = c.APIService.WanAddr;
        s.listeningPort = c.APIService.ListeningPort;
        s.certPath = c.APIService.CertPath;
        s.idcID = c.IDCID;
        s.recordMax = c.Record.Max;
        s.configurationCenter = c.ConfigurationCenter;
        s.vosqProvider = c.Vosq.VosqProvider;
        s.bucket = c.Vosq.BucketName;
        s.buckets = c.Vosq.Buckets;
        s.deviceRecordMaxConcurrentConnections = c.DeviceRecorMaxConcurrentConnections;
        s.spliceMaxConcurrentPulls = c.SpliceMaxConcurrentPulls;
        s.gcInterval = c.GCInterval;
        return 0;
    });
    s.unitdeskAddr = config::UnitdeskAddr(cfg);
    return s;
}

Recorder::Recorder() = default;

Recorder::~Recorder()
{
    if (m_gc) m_gc->Stop();
    if (m_payload) m_payload->Stop();
    if (m_unfinished) m_unfinished->Stop();
}

int64_t Recorder::GetPayload() const
{
    int64_t n = m_tasks ? m_tasks->Size() : 0;
    n += m_splices ? m_splices->getSize() : 0;
    return n;
}

namespace {

// The storage root of local recordings: "storage_root" of hdisk.yaml,
// "/record" unless given.
std::string localStorageRoot(const std::string &configDir)
{
    try {
        YAML::Node n = YAML::LoadFile(configDir + "/hdisk.yaml");
        if (n["storage_root"]) return n["storage_root"].as<std::string>();
    } catch (const std::exception &) {
    }
    return "/record";
}

}  // namespace

Error Recorder::initStorageClient(RecorderContext &ctx, const svc::config::ServiceConfig &cfg)
{
    const std::string provider = ctx.settings.vosqProvider;
    svc::config::VosqConfig v = cfg.ReadLocked([](const svc::config::ServiceConfig &c) { return c.Vosq; });
    if (provider == storage::kProviderQuanlo) {
        auto c = storage::s3::NewVosqClient(v.Ak, v.Sk, v.Endpoint, v.VosqRegion);
        if (!c) svc::log::Fatal("[recorder]startQLVOSQStorage", "qlVOSQClient.start failed, ", v.Endpoint);
        ctx.storageClient = c;
        ctx.objectStore = c;
        storage::ql::IAMSettings is;
        is.endpoint = v.IAMEndpoint;
        is.account = v.IAMAccount;
        is.username = v.IAMUserName;
        is.password = v.IAMPassword;
        is.project = v.VosqRegion;
        m_iam = std::make_unique<storage::ql::iamClientWrapper>();
        m_iam->Start(is);
        m_iamStarted = true;
    } else if (provider == storage::kProviderKS3) {
        auto c = storage::s3::NewKS3Client(v.VosqRegion, v.Ak, v.Sk, "", v.Endpoint);
        if (!c) svc::log::Fatal("[recorder]startKs3VOSQStorage", "ks3Client.start failed, ", v.Endpoint);
        ctx.storageClient = c;
        ctx.objectStore = c;
    } else if (provider == storage::kProviderLocal) {
        storage::diskmanager::DiskManagerOptions o;
        o.storageRootDir = localStorageRoot(cfg.ConfigDir);
        // The rows of a removed day go with it (the calendar's deletion).
        auto dbp = ctx.db;
        std::string lan = ctx.settings.lanAddr;
        o.callbackOnDeleteOldestFiles = [dbp, lan](const std::string &day) {
            return deleteLocalRecordFilesFromDatabaseByDate(*dbp, lan, day);
        };
        m_disks = std::make_unique<storage::diskmanager::LocalDiskManager>(o);
        Error err = m_disks->DoDiskCheck(cfg.ConfigDir);
        if (err.failed()) svc::log::Fatal("[recorder]startLocalStorage", "diskManager.Start failed, ", err);
        m_disksStarted = true;
        ctx.storageClient = std::make_shared<storage::local::LocalClient>(m_disks.get(), ctx.clock, o.storageRootDir);
    } else {
        svc::log::Fatal("[recorder]initStorageClient", "does not support storage", provider);
    }
    svc::log::Info("[recorder]initStorageClient", provider, "success");
    return Error();
}

Error Recorder::Start()
{
    svc::config::ServiceConfig &cfg = config::GetConfig();
    auto ctx = std::make_shared<RecorderContext>();
    ctx->settings = SettingsFromConfig(cfg);
    auto db = cfg.ReadLocked([](const svc::config::ServiceConfig &c) { return c.Database; });
    ctx->db = svc::database::ConnectMysql(db.UserName, db.Password, db.Host, db.Port, db.Name,
                                          (int)db.MaxConnections);
    auto redis = cfg.ReadLocked([](const svc::config::ServiceConfig &c) { return c.Redis; });
    ctx->serviceRedis = svc::database::ConnectRedis(redis.Host, redis.Port, redis.Password);
    auto reg = cfg.ReadLocked([](const svc::config::ServiceConfig &c) { return c.GlobalRegisterCenter; });
    ctx->payloadRedis = svc::database::ConnectRedis(reg.Host, reg.Port, reg.Password);
    auto mq = cfg.ReadLocked([](const svc::config::ServiceConfig &c) { return c.MasterRabbitmq; });
    Error err = svc::mq::SpliceTaskSender().Start(svc::mq::BuildAmqpURI(mq.UserName, mq.Password, mq.Host, mq.Port));
    if (err.failed())
        svc::log::Fatal("connect to paas mq failed, ", mq.Host, ":", mq.Port, " ", err);
    ctx->rsa = std::make_shared<svc::utils::RSAHelper>();
    err = ctx->rsa->GenRSAKey();
    if (err.failed()) svc::log::Fatal("[recorder]Start", "rsaHelper.GenRSAKey failed", err);
    ctx->updater = std::make_shared<storage::RowUpdater>();
    initStorageClient(*ctx, cfg);
    storage::remote::RemoteSettings rs;
    rs.port = ctx->settings.listeningPort;
    rs.useHTTPS = !ctx->settings.certPath.empty();
    m_remote = std::make_unique<storage::remote::RemoteClient>(rs);
    m_ctx = ctx;
    startBackground();
    return Error();
}

Error Recorder::StartWith(std::shared_ptr<RecorderContext> ctx)
{
    if (!ctx->rsa) {
        ctx->rsa = std::make_shared<svc::utils::RSAHelper>();
        Error err = ctx->rsa->GenRSAKey();
        if (err.failed()) return err;
    }
    m_ctx = std::move(ctx);
    startBackground();
    return Error();
}

void Recorder::startBackground()
{
    m_tasks = std::make_unique<RecordingTaskTable>(m_ctx);
    m_splices = std::make_unique<RecordingSpliceTaskTable>(m_ctx);
    m_unfinished = std::make_unique<UnfinishedRecordingCheckerWrapper>(m_ctx);
    // Recordings the last process left open are closed before new ones start.
    int64_t repaired = 0;
    Error err = m_unfinished->RepairOwnUnfinishedRecordings(repaired);
    if (err.failed()) svc::log::Warn("[recorder]Start", "RepairOwnUnfinishedRecordings failed", err);
    else svc::log::Info("[recorder]Start", "repaired", repaired, "unfinished recordings of the last run");

    m_gc = std::make_unique<gc::garbageCollector>(m_ctx);
    m_gc->Start();
    RecordingTaskTable *tasks = m_tasks.get();
    m_payload = std::make_unique<recorderPayloadReporterWrapper>(
        m_ctx, [this] { return GetPayload(); }, [tasks](bool accepting) { tasks->SetAccepting(accepting); });
    m_payload->start();
    m_unfinished->start();
    err = m_splices->spliceOnServiceRestart();
    if (err.failed()) svc::log::Info("[recorder]Start", "spliceOnServiceRestart failed", err);
}

void Recorder::Stop()
{
    if (!m_tasks) return;
    // Live tasks and splice pulls end side by side, each packager finishing
    // its recording.
    std::thread splices([this] { m_splices->StopAll(std::chrono::seconds(m_ctx->timing.stopWaitSeconds + 5)); });
    m_tasks->StopAll(m_ctx->timing.stopWaitSeconds);
    splices.join();
    if (m_ctx->updater) m_ctx->updater->Drain();
}

void Recorder::StartRecording(const std::string &deviceID, const std::string &channelID, int64_t streamType,
                              bool allDay, const std::vector<api::TimeSection> &timeSections, int64_t storageDays)
{
    std::vector<TimeSection> ts;
    for (const auto &t : timeSections) ts.push_back(TimeSection{t.Weekday, t.Start, t.End});
    m_tasks->StartRecording(deviceID, channelID, streamType, allDay, ts, storageDays);
}

void Recorder::StopRecording(const std::string &deviceID, const std::string &channelID)
{
    m_tasks->StopRecording(deviceID, channelID);
}

bool Recorder::CheckOneRecordingTaskExists(const std::string &deviceID, const std::string &channelID)
{
    return m_tasks->CheckOneRecordingTaskExists(deviceID, channelID);
}

void Recorder::CheckRecordingTasksExits(std::vector<api::CheckRecordingTasksExitsReqChannel> &channels)
{
    std::vector<CheckRecordingTasksExitsReqChannel> items;
    for (const auto &c : channels) items.push_back({c.DeviceID, c.ChannelID, false});
    m_tasks->CheckRecordingTasksExits(items);
    for (size_t i = 0; i < channels.size(); i++) channels[i].Exists = items[i].Exists;
}

Error Recorder::StopSpliceTask(const std::string &taskID)
{
    if (!m_splices) return Error();
    return m_splices->StopTask(taskID, std::chrono::seconds(m_ctx->timing.stopWaitSeconds + 5));
}

Error Recorder::SpliceDeviceRecordStart(const api::SpliceTaskParams &params, std::string &taskID, int64_t &taskStatus)
{
    SpliceTaskParams p;
    p.TaskName = params.TaskName;
    p.StorageDays = params.StorageDays;
    p.StorageThreshold = params.StorageThreshold;
    for (const auto &r : params.RecordList) {
        SpliceTaskRecordParams x;
        x.DeviceID = r.DeviceID;
        x.ChannelID = r.ChannelID;
        x.StartTime = r.StartTime;
        x.EndTime = r.EndTime;
        p.RecordList.push_back(x);
    }
    return m_splices->SpliceDeviceRecordStart(p, taskID, taskStatus);
}

std::string Recorder::RegisterKeyName() { return m_payload ? m_payload->KeyName() : std::string(); }

void Recorder::StartChecking(const std::string &deviceID, const std::string &channelID, const std::string &id)
{
    m_unfinished->StartChecking(deviceID, channelID, id);
}

void Recorder::StopChecking(const std::string &deviceID, const std::string &channelID, const std::string &id)
{
    m_unfinished->StopChecking(deviceID, channelID, id);
}

Error Recorder::CheckAndUpdateUnfinishedRecoringEndTime(const std::string &deviceID, const std::string &channelID)
{
    std::vector<unfinishedRecordingInfo> list;
    return m_unfinished->CheckAndUpdateUnfinishedRecoringEndTime(deviceID, channelID, std::nullopt, std::nullopt, list);
}

Error Recorder::UpdateUnfinishedRecordings(const std::string &deviceID, const std::string &channelID,
                                           const std::string &startTime, const std::string &endTime,
                                           const std::string &recordType, int64_t &count)
{
    return m_unfinished->UpdateUnfinishedRecordings(deviceID, channelID, startTime, endTime, recordType, count);
}

}  // namespace archivist::recorder
