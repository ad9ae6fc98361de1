#include "service/recorder/live_puller.h"

#include <cstdlib>
#include <thread>

#include "log/log.h"

namespace archivist::recorder {

namespace {
const char *kTag = "[tolmLivePuller]";
}

std::shared_ptr<tolmLivePuller> tolmLivePuller::newTOLMLivePuller(const std::string &name,
                                                                  const recordingTaskParams &params,
                                                                  std::shared_ptr<const RecorderContext> ctx,
                                                                  const std::string &bucketName)
{
    storage::PackagerConfig pc = ctx->PackagerBase();
    pc.name = params.deviceID + "-" + params.channelID;
    pc.deviceID = params.deviceID;
    pc.channelID = params.channelID;
    pc.recordType = params.recordType;
    pc.storageDays = params.storageDays;
    pc.streamType = std::to_string(params.streamType);
    pc.recordTableName = "archivist_recording";
    pc.bucketName = bucketName;
    std::shared_ptr<tolmLivePuller> p(new tolmLivePuller(name, params, std::move(ctx), std::move(pc)));
    // The checker keeps its puller alive until it has made its last stop,
    // so the recording in progress is always finished.
    p->m_timer->SetCallbacks([p] { p->startRecording(); }, [p] { p->stopRecording(); });
    return p;
}

tolmLivePuller::tolmLivePuller(const std::string &name, const recordingTaskParams &params,
                               std::shared_ptr<const RecorderContext> ctx, storage::PackagerConfig pc)
    : tolmPullerBase(kTag, name, ctx, std::move(pc)), m_params(params)
{
    m_timer = std::make_unique<timeSectionsTimerWrapper>(name, params.allDay, params.timeSections, ctx->clock,
                                                         ctx->timing.timeSectionCheck);
}

tolmLivePuller::~tolmLivePuller()
{
    if (m_timer) {
        m_timer->Stop();
        m_timer->Join();
    }
}

void tolmLivePuller::start()
{
    std::lock_guard<std::mutex> g(m_startstopLock);
    m_timer->Start();
    m_isStarted = true;
    svc::log::Info("[tolmLivePuller]start", m_name);
}

void tolmLivePuller::stop()
{
    std::lock_guard<std::mutex> g(m_startstopLock);
    m_timer->Stop();
    m_isStarted = false;
    svc::log::Info("[tolmLivePuller]stop", m_name);
}

bool tolmLivePuller::Recording() const
{
    std::lock_guard<std::mutex> g(m_timerRecordingLock);
    return m_isTimerRecordingStarted;
}

void tolmLivePuller::startRecording()
{
    std::lock_guard<std::mutex> g(m_timerRecordingLock);
    if (m_isTimerRecordingStarted) return;
    m_isTimerRecordingStarted = true;
    svc::log::Debug(kTag, m_name, "try to start recording");
    Error err = doStartRecording();
    if (err.failed()) {
        m_isTimerRecordingStarted = false;
        svc::log::Warnf("%s failed, %s, %s", "[tolmLivePuller]startRecording", m_name.c_str(), err.c_str());
        return;
    }
    m_recordingGeneration = generation();
    svc::log::Info(kTag, m_name, "succeed to start recording");
}

void tolmLivePuller::stopRecording()
{
    {
        std::lock_guard<std::mutex> g(m_timerRecordingLock);
        if (!m_isTimerRecordingStarted) return;
        m_isTimerRecordingStarted = false;
        closeConnection();
    }
    waitPackageDone("puller.stopRecording", m_ctx->timing.stopWaitSeconds);
    svc::log::Info(kTag, m_name, "ok");
}

void tolmLivePuller::waitPackageDone(const std::string &caller, int64_t waitSeconds)
{
    const char *tag = "[tolmLivePuller]waitPackageDone";
    svc::log::Debug(tag, caller, "wait", m_name, "start");
    if (waitSeconds < 1) waitSeconds = 300;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (Connected()) {
        std::this_thread::sleep_for(m_ctx->timing.packageDonePoll);
        if (std::chrono::steady_clock::now() > deadline) {
            svc::log::Warn(tag, caller, "wait", m_name, "wait timeout");
            break;
        }
    }
    svc::log::Debug(tag, caller, "wait", m_name, "end");
}

Error tolmLivePuller::doStartRecording()
{
    std::string url;
    Error err = getLivestreamingURL(url);
    TolmPlayURL parts;
    if (err.ok()) err = parseTOLMPlayURL(url, "live", parts);
    if (err.ok()) err = doConnectTOLMServer(parts, "live");
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[tolmLivePuller]doStartRecording", m_name.c_str(), err.c_str());
        return err;
    }
    svc::log::Infof("%s success, %s", "[tolmLivePuller]doStartRecording", m_name.c_str());
    return Error();
}

Error tolmLivePuller::getLivestreamingURL(std::string &url)
{
    const char *tag = "[tolmLivePuller]getLivestreamingURL";
    char *end = nullptr;
    long long channel = strtoll(m_params.channelID.c_str(), &end, 10);
    if (m_params.channelID.empty() || *end != '\0') {
        svc::log::Warnf("%s failed, %s, Error: invalid channel_id %s, %s", tag, m_name.c_str(),
                        m_params.channelID.c_str(), "not a decimal number");
        return svc::Errorf("invalid channel_id %s", m_params.channelID.c_str());
    }
    nlohmann::ordered_json body;
    body["device_id"] = m_params.deviceID;
    body["channel_id"] = channel;
    body["stream_type"] = m_params.streamType;
    body["protocol_type"] = "TOLM";
    body["network_type"] = "LAN";
    body["idc_id"] = m_ctx->settings.idcID;
    int64_t code = 0;
    std::string msg;
    Error err = askUnitdesk(kLiveURLRoute, body, code, msg, url);
    if (err.failed()) return err;
    if (code == 1000) {
        m_timer->SetCheckInterval(m_ctx->timing.timeSectionCheck);
        return Error();
    }
    if (code == 4001) m_timer->SetCheckInterval(m_ctx->timing.timeSectionCheckSlow);
    svc::log::Warnf("%s %s failed, %s, Error: %lld-%s", tag, m_name.c_str(), kLiveURLRoute, (long long)code,
                    msg.c_str());
    return svc::Errorf("%lld-%s", (long long)code, msg.c_str());
}

Error tolmLivePuller::onFrameBlock(uint32_t flaggedType, std::span<const uint8_t> block)
{
    if (flaggedType & storage::kFlagFirstBlock) {
        Error err = checkZuqHeader(block);
        if (err.failed()) {
            svc::log::Errorf("%s %s failed, %s", kTag, m_name.c_str(), err.c_str());
            return err;
        }
        m_frames.fetch_add(1);
        if (!m_seenKey && block[3] == 250) m_seenKey = true;
        if (!m_seenKey) m_beforeKey.fetch_add(1);
    }
    packageBlock(flaggedType, block);
    return Error();
}

void tolmLivePuller::onDisconnected(uint64_t gen, const Error &)
{
    m_seenKey = false;
    std::lock_guard<std::mutex> g(m_timerRecordingLock);
    // Only the end of the connection the flag stands for clears it.
    if (gen == m_recordingGeneration) m_isTimerRecordingStarted = false;
    svc::log::Debug(kTag, m_name, "set isTimerRecordingStarted false");
}

}  // namespace archivist::recorder
