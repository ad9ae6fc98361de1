#include "service/recorder/vod_puller.h"

#include <cstdlib>

#include "log/log.h"
#include "service/recorder/recording_tasks.h"

namespace archivist::recorder {

namespace {
const char *kTag = "[tolmVodPuller]";
}

std::shared_ptr<tolmVodPuller> tolmVodPuller::newTOLMVodPuller(const std::string &name, const std::string &taskID,
                                                               int64_t index, const tolmVodPullerRecordParams &params,
                                                               std::shared_ptr<const RecorderContext> ctx,
                                                               CreatedFn created, DoneFn done)
{
    storage::PackagerConfig pc = ctx->PackagerBase();
    pc.name = name;
    pc.deviceID = params.deviceID;
    pc.channelID = params.channelID;
    pc.recordType = params.recordType;
    pc.storageDays = params.storageDays;
    pc.streamType = "0";
    pc.recordTableName = "archivist_splice_recording";
    pc.recordingDirPrefix = taskID + "/" + std::to_string(index) + "/";
    // Object stores need a bucket for every file: the one of the storage days.
    pc.bucketName = ChooseBucket(ctx->settings, params.storageDays);
    std::shared_ptr<tolmVodPuller> p(new tolmVodPuller(name, std::move(ctx), pc, taskID, index, params));
    std::weak_ptr<tolmVodPuller> weak = p;
    p->m_packagerConfig.onDatabaseRecordCreated = [weak, created, done](const std::string &id) -> Error {
        auto self = weak.lock();
        if (!self) return Error();
        // A recording split without its Done (a long pull) is over now.
        if (!self->m_recordingID.empty() && done) (void)self->recordingDone(self->m_recordingID, done);
        return self->recordingStarted(id, created);
    };
    p->m_packagerConfig.onRecordingPackageDone = [weak, done](const std::string &id) -> Error {
        auto self = weak.lock();
        if (!self || !done) return Error();
        return self->recordingDone(id, done);
    };
    return p;
}

Error tolmVodPuller::recordingStarted(const std::string &id, const CreatedFn &created)
{
    m_recordingID = id;
    m_recordingFirst = m_frameTime;
    if (!created) return Error();
    return created(m_taskID, m_index, id);
}

Error tolmVodPuller::recordingDone(const std::string &id, const DoneFn &done)
{
    if (id.empty() || id != m_recordingID) return Error();
    // A recording that ends while a frame is being packaged does not hold
    // that frame: its last video frame is the one before.
    int64_t last = m_inFrame ? m_videoBeforeFrame : m_lastFrameTimestamp;
    int64_t d = (m_recordingFirst >= 0 && last >= m_recordingFirst) ? last - m_recordingFirst : 0;
    m_recordingID.clear();
    m_recordingFirst = -1;
    return done(m_taskID, m_index, id, d);
}

tolmVodPuller::tolmVodPuller(const std::string &name, std::shared_ptr<const RecorderContext> ctx,
                             storage::PackagerConfig pc, std::string taskID, int64_t index,
                             tolmVodPullerRecordParams params)
    : tolmPullerBase(kTag, name, std::move(ctx), std::move(pc)), m_taskID(std::move(taskID)), m_index(index),
      m_params(std::move(params))
{
}

void tolmVodPuller::SetNotify(SuccessFn ok, ErrorFn err)
{
    std::lock_guard<std::mutex> g(m_notifyLock);
    m_notifySuccess = std::move(ok);
    m_notifyError = std::move(err);
}

bool tolmVodPuller::Notified() const
{
    std::lock_guard<std::mutex> g(m_notifyLock);
    return m_notified;
}

void tolmVodPuller::doNotify(const Error *err)
{
    std::lock_guard<std::mutex> g(m_notifyLock);
    if (m_notified) {
        svc::log::Debug(kTag, m_name, "already notified, so ignore", err ? err->text() : "");
        return;
    }
    m_notified = true;
    if (err) {
        if (m_notifyError) m_notifyError(m_name, m_params, *err);
    } else if (m_notifySuccess) {
        m_notifySuccess(m_name, m_params);
    }
}

void tolmVodPuller::start()
{
    int64_t s = 0, e = 0;
    if (!ParseFourteen(m_params.startTime, s) || !ParseFourteen(m_params.endTime, e)) {
        Error err = Error::New("invalid time");
        svc::log::Warnf("%s failed, %s, %s", "[tolmVodPuller]start", m_name.c_str(), err.c_str());
        doNotify(&err);  // the slot waits for one report per puller
        return;
    }
    m_startTimestamp = s * 1000;
    m_endTimestamp = e * 1000;
    std::lock_guard<std::mutex> g(m_startstopLock);
    if (m_isStarted) {
        svc::log::Info(kTag, m_name, "already started");
        return;
    }
    if (m_isStopped) {
        svc::log::Info(kTag, m_name, "already stopped, not need to start");
        return;
    }
    m_isStarted = true;
    svc::log::Debug(kTag, m_name, "try to start recording");
    std::string url;
    Error err = getPlaybackURL(url);
    TolmPlayURL parts;
    if (err.ok()) err = parseTOLMPlayURL(url, "vod", parts);
    if (err.ok()) err = doConnectTOLMServer(parts, "vod");
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[tolmVodPuller]start", m_name.c_str(), err.c_str());
        Error e2 = Error::New("start error");
        doNotify(&e2);
        return;
    }
    m_connected = true;
    svc::log::Info("[tolmVodPuller]start", m_name);
}

void tolmVodPuller::stop()
{
    std::lock_guard<std::mutex> g(m_startstopLock);
    if (m_isStopped) {
        svc::log::Info(kTag, m_name, "already stopped");
        return;
    }
    if (m_isStarted) {
        if (m_connected) closeConnection();
        m_isStopped = true;
        svc::log::Info("[tolmVodPuller]stop", m_name);
        return;
    }
    Error err = Error::New("aborted");
    doNotify(&err);
}

Error tolmVodPuller::getPlaybackURL(std::string &url)
{
    const char *tag = "[tolmVodPuller]getPlaybackURL";
    char *end = nullptr;
    long long channel = strtoll(m_params.channelID.c_str(), &end, 10);
    if (m_params.channelID.empty() || *end != '\0') {
        svc::log::Warnf("%s failed, Error: invalid channel_id %s, %s", tag, m_params.channelID.c_str(), m_name.c_str());
        return svc::Errorf("invalid channel_id %s", m_params.channelID.c_str());
    }
    nlohmann::ordered_json body;
    body["device_id"] = m_params.deviceID;
    body["channel_id"] = channel;
    body["start_time"] = m_params.startTime;
    body["end_time"] = m_params.endTime;
    body["protocol_type"] = "TOLM";
    body["network_type"] = "LAN";
    body["idc_id"] = m_ctx->settings.idcID;
    int64_t code = 0;
    std::string msg;
    Error err = askUnitdesk(kPlaybackURLRoute, body, code, msg, url);
    if (err.failed()) return err;
    if (code != 1000) {
        svc::log::Warnf("%s %s failed, Error: %lld-%s", tag, kPlaybackURLRoute, (long long)code, msg.c_str());
        return svc::Errorf("%lld-%s", (long long)code, msg.c_str());
    }
    return Error();
}

int64_t tolmVodPuller::retime(uint32_t frameType, int64_t t)
{
    if (m_firstFrameTimestamp < 0) m_firstFrameTimestamp = t;
    if (frameType == 250 || frameType == 251 || frameType == 252) {
        int64_t repaired;
        if (m_lastFrameTimestampRaw < 0) {
            // The first video frame keeps its own time.
            repaired = t;
        } else if (t < m_lastFrameTimestampRaw) {
            svc::log::Info(kTag, m_name, "frameTimestamp reversed", t, "<", m_lastFrameTimestampRaw, "interval",
                           m_lastFrameInterval);
            repaired = m_lastFrameTimestamp + m_lastFrameInterval;
        } else {
            m_lastFrameInterval = t - m_lastFrameTimestampRaw;
            repaired = m_lastFrameTimestamp + m_lastFrameInterval;
        }
        m_lastFrameTimestamp = repaired;
        m_lastFrameTimestampRaw = t;
        t = repaired;
    }
    return t + m_startTimestamp - m_firstFrameTimestamp;
}

Error tolmVodPuller::onFrameBlock(uint32_t flaggedType, std::span<const uint8_t> block)
{
    if (!(flaggedType & storage::kFlagFirstBlock)) {
        packageBlock(flaggedType, block);
        return Error();
    }
    Error err = checkZuqHeader(block);
    if (err.failed()) {
        svc::log::Errorf("%s %s failed, %s", kTag, m_name.c_str(), err.c_str());
        return err;
    }
    uint32_t type = block[3];
    uint64_t t = 0;
    for (int i = 8; i < 16; i++) t = (t << 8) | block[i];
    m_videoBeforeFrame = m_lastFrameTimestamp;
    int64_t newTime = retime(type, (int64_t)t);
    bool video = type == 250 || type == 251 || type == 252;
    m_frameTime = video ? m_lastFrameTimestamp : -1;
    if (type == 250) svc::log::Debug(kTag, m_name, "received I frame frameTimestamp", t, "newFrameTimestamp", newTime);
    m_frames.fetch_add(1);
    m_inFrame = true;
    packageBlock(flaggedType, block, newTime);
    m_inFrame = false;
    return Error();
}

void tolmVodPuller::onDisconnected(uint64_t, const Error &doneErr)
{
    int64_t finished = m_lastFrameTimestamp - m_firstFrameTimestamp;
    svc::log::Info(kTag, m_name, "finishedDuration", finished, "destDuration", m_endTimestamp - m_startTimestamp);
    if (doneErr.failed()) {
        doNotify(&doneErr);  // the slot waits for one report per puller
        return;
    }
    // The span must have come: a connection that ended early is no
    // success however much it brought.
    const int64_t dest = m_endTimestamp - m_startTimestamp;
    if (m_lastFrameTimestamp >= 0 && finished > 1000 && finished + kSpliceShortfallMs >= dest) {
        doNotify(nullptr);
    } else {
        Error err = m_lastFrameTimestamp >= 0 && finished > 1000
                        ? svc::Errorf("unfinished, %lld ms of %lld", (long long)finished, (long long)dest)
                        : Error::New("unfinished");
        doNotify(&err);
    }
}

}  // namespace archivist::recorder
