#include "xdq_endpoint.h"

#include <cstring>
#include <map>

#include "device/device_log.h"
#include "xdq_device.h"
#include "xdq_rules.h"

namespace extgate {

namespace {

// The endpoints the SDK may call back, by key.  Keys are never reused.
struct KeyTable {
    std::mutex mutex;
    std::map<uint64_t, std::weak_ptr<CQuanloXdqEndpointDevice>> endpoints;
    uint64_t next = 1;
};

KeyTable &keys()
{
    static KeyTable *t = new KeyTable;  // SDK threads may call during exit
    return *t;
}

std::shared_ptr<CQuanloXdqEndpointDevice> endpointOf(void *user)
{
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user));
    KeyTable &t = keys();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.endpoints.find(key);
    return it == t.endpoints.end() ? nullptr : it->second.lock();
}

}  // namespace

CQuanloXdqEndpointDevice::CQuanloXdqEndpointDevice(const xdq::XdqDriverOptions &options, xdq::QlpuSdk &sdk)
    : m_options(options), m_sdk(sdk)
{
}

CQuanloXdqEndpointDevice::~CQuanloXdqEndpointDevice()
{
    stopSessions();
    unregisterKey();
    if (m_dump) std::fclose(m_dump);
}

uint64_t CQuanloXdqEndpointDevice::registerKey()
{
    uint64_t key = m_key.load();
    if (key) return key;
    KeyTable &t = keys();
    std::lock_guard<std::mutex> lock(t.mutex);
    key = t.next++;
    t.endpoints[key] = weak_from_this();
    m_key = key;
    return key;
}

void CQuanloXdqEndpointDevice::unregisterKey()
{
    const uint64_t key = m_key.exchange(0);
    if (!key) return;
    KeyTable &t = keys();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.endpoints.erase(key);
}

int32_t CQuanloXdqEndpointDevice::loginOf(const std::string &deviceId)
{
    // The registry of the manager that started the driver.
    const auto &get = quanloXdqDriverRecord()->devices.getDevice;
    auto dev = get ? std::dynamic_pointer_cast<CQuanloXdqDevice>(get(deviceId)) : nullptr;
    if (!dev) {
        DEV_LOG_ERROR << "dev:" << deviceId << " devPtr is NULL";
        return -1;
    }
    const int32_t login = dev->loginId();
    m_loginID = login;
    return login;
}

DeviceMediaMetadata CQuanloXdqEndpointDevice::metadata() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_metadata;
}

double CQuanloXdqEndpointDevice::streamFrameRate() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streamFrameRate;
}

// ---- live ----------------------------------------------------------------

int32_t CQuanloXdqEndpointDevice::OnOpenMediaChannel(DeviceCmdSetRealtimeAddr *cmd)
{
    const std::string &id = cmd->device_id;
    DEV_LOG_DEBUG << "dev:" << id << "  cmd->streamID = " << cmd->stream_id
                  << "  cmd->channelID = " << cmd->channel_index;
    if (!m_sdk.loaded()) {
        DEV_LOG_ERROR << "dev:" << id << " " << m_sdk.error();
        return 1;
    }
    const int32_t login = loginOf(id);
    if (login < 0) return 1;
    const int64_t channel = xdq::SdkChannel(cmd->channel_index);
    if (channel < 0) {
        DEV_LOG_ERROR << "dev:" << id << " no SDK channel for channel_index " << cmd->channel_index;
        NotifyEvent(xdq::RealPlayErrorEvent(10015));
        return 1;
    }
    if (m_playHandle.load() != 0) {
        DEV_LOG_ERROR << "dev:" << id << " the endpoint already plays";
        return 1;
    }
    QlpuRealPlayRequest req{};
    req.channel = static_cast<uint64_t>(channel);
    req.stream_type = cmd->stream_id != 0 ? 1 : 0;
    req.link_mode = 2;
    req.blocked = 1;
    req.transport = 2;
    req.want_audio = 1;
    QlpuRealPlayExtra extra{};

    QlpuVideoStreamInfo info{};
    info.channel = static_cast<uint64_t>(channel);
    if (!m_sdk.GetVideoStreamInfo(login, &info)) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << "  NVX_PU_GetVideoStreamInfo() failed !  GetErrorMsg : " << e.message
                      << " " << e.code;
    }
    const uint64_t rate = info.streams[req.stream_type].frame_rate;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A camera that reports no rate still streams: the media server
        // cannot pack video without one, so the usual 25 stays.
        if (rate > 0 && rate <= 240)
            m_streamFrameRate = static_cast<double>(rate);
        else
            DEV_LOG_WARN << "dev:" << id << " stream frame rate " << rate << " not usable, " << m_streamFrameRate
                         << " kept";
    }

    void *user = reinterpret_cast<void *>(static_cast<uintptr_t>(registerKey()));
    const int32_t handle = m_sdk.RealPlay_V30(login, &req, &extra, &CQuanloXdqEndpointDevice::s_funcRealDataCallBackEx,
                                              user);
    if (handle <= 0) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << "  NVX_PU_RealPlay_V30() failed !  GetErrorMsg : " << e.message << " "
                      << e.code;
        unregisterKey();
        NotifyEvent(xdq::RealPlayErrorEvent(e.code));
        return 1;
    }
    m_playHandle = handle;
    DEV_LOG_INFO << "dev:" << id << "  NVX_PU_RealPlay_V30() success !";
    return 0;
}

void CQuanloXdqEndpointDevice::s_funcRealDataCallBackEx(const uint8_t *data, long len, QlpuFrameInfo *info,
                                                        void *user)
{
    if (!info || !data || len <= 0 || len > INT32_MAX) return;
    auto ep = endpointOf(user);
    if (!ep) return;  // closed: a frame after the stop is dropped
    ep->onRealData(data, len, *info);
}

void CQuanloXdqEndpointDevice::onRealData(const uint8_t *data, long len, const QlpuFrameInfo &raw)
{
    const QlpuFrameFields f = QlpuReadFrameInfo(raw);
    DeviceMediaFrame frame;
    frame.dataType = MEDIA_DATA_ES_FRAME;
    frame.data = data;
    frame.length = static_cast<int32_t>(len);
    bool changed = false;
    DeviceMediaMetadata meta;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DeviceMediaMetadata &m = m_metadata;
        if (f.media_kind == QLPU_MEDIA_VIDEO) {
            if (f.frame_kind == 0)
                frame.frameType = DEVICE_FRAME_VIDEO_KEY;
            else if (f.frame_kind == 1)
                frame.frameType = DEVICE_FRAME_VIDEO;
            else if (f.frame_kind == 2)
                frame.frameType = DEVICE_FRAME_VIDEO_B;
            else
                return;  // a kind the media server has no frame type for
            const int32_t codec = f.video_format == 96 ? 1 : f.video_format == 265 ? 2 : m.videoCodec;
            if (codec != m.videoCodec) {
                m.videoCodec = codec;
                changed = true;
            }
            if (f.width != m.width || f.height != m.height) {
                m.width = f.width;
                m.height = f.height;
                changed = true;
            }
            frame.timestamp = xdq::VideoTimestampMs(f.timestamp);
        } else if (f.media_kind == QLPU_MEDIA_AUDIO) {
            const int32_t codec = xdq::AudioCodecOfSdkType(f.audio_type);
            if (codec != 0 && codec != m.audioCodec) {
                m.audioCodec = codec;
                changed = true;
            }
            m.channels = 1;
            m.sampleRate = xdq::UsableSampleRate(f.sample_rate);
            m.bitsPerSample = 16;
            frame.frameType = DEVICE_FRAME_AUDIO;
            // The SDK counts audio on the codec's own sample clock.
            frame.timestamp = xdq::AudioTimestampMs(f.timestamp, f.sample_rate > 0 ? f.sample_rate : 8000);
        } else {
            return;
        }
        if (m_streamFrameRate != m.frameRate) {
            m.frameRate = m_streamFrameRate;
            changed = true;
        }
        m.duration = 0;
        m.extValue = 0;
        meta = m;
        if (f.media_kind == QLPU_MEDIA_VIDEO) dump(data, len);
    }
    if (changed) {
        NotifyMediaMetadataUpdated(meta);
        DEV_LOG_DEBUG << "w:" << meta.width << " h:" << meta.height << " vcodec:" << meta.videoCodec
                      << " framerate:" << meta.frameRate;
    }
    SendFrame(frame);
}

void CQuanloXdqEndpointDevice::dump(const uint8_t *data, long len)
{
    if (!m_options.stream_dump) return;
    if (!m_dump) {
        if (m_dumpBytes >= m_options.stream_dump_max_bytes) return;
        // Named by the camera, channel and stream only, each made safe for
        // a file name: nothing a caller sends picks the path.
        const DeviceMediaChannelParamters &p = GetParameters();
        const std::string path = m_options.stream_dump_dir + "/video_recv_" + xdq::FileNameSafe(p.deviceId) + "_" +
                                 std::to_string(p.channelID) + "_" + std::to_string(p.streamID) + ".h264";
        m_dump = std::fopen(path.c_str(), "ab");
        if (!m_dump) {
            DEV_LOG_WARN << "stream dump " << path << " cannot be opened";
            m_dumpBytes = m_options.stream_dump_max_bytes;  // do not retry every frame
            return;
        }
    }
    if (m_dumpBytes + static_cast<uint64_t>(len) > m_options.stream_dump_max_bytes) {
        std::fclose(m_dump);
        m_dump = nullptr;
        m_dumpBytes = m_options.stream_dump_max_bytes;
        DEV_LOG_WARN << "stream dump of " << GetParameters().deviceId << " reached its size limit, stopped";
        return;
    }
    std::fwrite(data, 1, static_cast<size_t>(len), m_dump);
    m_dumpBytes += static_cast<uint64_t>(len);
}

// ---- talk ----------------------------------------------------------------

int32_t CQuanloXdqEndpointDevice::OnOpenMediaChannel(DeviceCmdSetTalkAddr *cmd)
{
    const std::string &id = cmd->device_id;
    if (!m_sdk.loaded()) {
        DEV_LOG_ERROR << "dev:" << id << " " << m_sdk.error();
        return 1;
    }
    const int32_t login = loginOf(id);
    if (login < 0) return 1;
    const int64_t channel = xdq::SdkChannel(cmd->channel_index);
    if (channel < 0) {
        DEV_LOG_ERROR << "dev:" << id << " no SDK channel for channel_index " << cmd->channel_index;
        return 1;
    }
    QlpuAudioStreamInfo ai{};
    ai.channel = static_cast<uint64_t>(channel);
    if (m_sdk.GetAudioStreamInfo(login, &ai)) {
        DEV_LOG_INFO << "dev:" << id << "  NVX_PU_GetAudioStreamInfo() success !";
        DEV_LOG_DEBUG << "ulAudioChannelId : " << ai.channel << "  enAudioEncodeMode : " << ai.encode_mode
                      << "  enAudioRate : " << ai.rate_code << "  enEnableType : " << ai.enable_type
                      << "  ulInputVolume : " << ai.input_volume << "  ulOutputVolume : " << ai.output_volume
                      << "  szReserved[0], sampleRate : " << ai.reserved[0] << "  szReserved[1] : " << ai.reserved[1]
                      << "  szReserved[2] : " << ai.reserved[2];
        std::lock_guard<std::mutex> lock(m_mutex);
        // The talk rate is the one the camera reports.
        m_audioRateCode = ai.rate_code;
        m_audioEncodeMode = ai.encode_mode;
    } else {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << "  NVX_PU_GetAudioStreamInfo() failed !  GetErrorMsg : " << e.message << " "
                      << e.code;
    }
    const uint64_t old = m_handleTalk.exchange(0);
    if (old) m_sdk.StopVoiceTB(login, old);

    const std::string &wan = m_options.talk_wan_addr;
    QlpuVoiceTalkRequest req{};
    if (wan.size() >= sizeof req.wan_ip) {
        DEV_LOG_ERROR << "dev:" << id << " media address " << wan << " does not fit the talk request";
        NotifyEvent(STREAM_EVENT_OPEN_FAILED + 4);
        return 1;
    }
    req.channel = static_cast<uint64_t>(channel);
    std::memcpy(req.wan_ip, wan.data(), wan.size());
    req.mode = 1;
    void *user = reinterpret_cast<void *>(static_cast<uintptr_t>(registerKey()));
    const uint64_t handle = m_sdk.StartVoiceTB(login, &req, &CQuanloXdqEndpointDevice::s_funcVoiceTBCallBack, user);
    if (!handle) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << "  NVX_PU_StartVoiceTB() failed !  m_handleTalk = 0  GetErrorMsg : "
                      << e.message << " " << e.code;
        unregisterKey();
        // The player learns that talk did not start, and why.
        NotifyEvent(xdq::RealPlayErrorEvent(e.code));
        return 1;
    }
    m_handleTalk = handle;
    DEV_LOG_INFO << "dev:" << id << "  NVX_PU_StartVoiceTB() success !m_handleTalk = " << handle;
    NotifyEvent(STREAM_EVENT_TALK_READY);
    DEV_LOG_INFO << "dev:" << id << "  OnOpenMediaChannel() DeviceCmdSetTalkAddr success !";
    return 0;
}

int32_t CQuanloXdqEndpointDevice::OnTalkStart(DeviceCmdTalkStart *cmd)
{
    DeviceMediaMetadata meta;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_metadata.audioCodec = xdq::TalkCodecOfEncodeMode(m_audioEncodeMode);
        m_metadata.channels = 1;
        m_metadata.bitsPerSample = 16;
        m_metadata.sampleRate = xdq::TalkRateOfCode(m_audioRateCode);
        meta = m_metadata;
    }
    NotifyMediaMetadataUpdated(meta);
    DEV_LOG_INFO << "dev:" << cmd->device_id << "  OnTalkStart() DeviceCmdTalkStart success !";
    return 0;
}

int32_t CQuanloXdqEndpointDevice::OnVoiceFromClient(DeviceCmdStreamSend *cmd)
{
    const uint64_t handle = m_handleTalk.load();
    if (!handle) {
        DEV_LOG_ERROR << "dev:" << cmd->session_id << "  OnVoiceFromClient() failed !  m_handleTalk = " << handle;
        return 1;
    }
    if (!cmd->data || cmd->length <= 0) return 1;
    int32_t mode;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        mode = m_audioEncodeMode;
    }
    if (!m_sdk.FeedVoiceData(m_loginID.load(), handle, cmd->data, cmd->length, mode)) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << cmd->session_id << "NVX_PU_FeedVoiceData() failed !  GetErrorMsg : " << e.message
                      << "  " << e.code;
        return 1;
    }
    return 0;
}

void CQuanloXdqEndpointDevice::s_funcVoiceTBCallBack(const uint8_t *data, long len, void *user)
{
    if (!data || len <= 0 || len > INT32_MAX) return;
    auto ep = endpointOf(user);
    if (!ep) return;
    ep->onDeviceVoice(data, len);
}

void CQuanloXdqEndpointDevice::onDeviceVoice(const uint8_t *data, long len)
{
    // The camera's side of the talk goes up to the player as audio frames.
    // The talk audio is G.711 or AAC; time stamps count G.711 samples (one
    // per byte) on the talk rate.
    DeviceMediaFrame frame;
    frame.dataType = MEDIA_DATA_ES_FRAME;
    frame.frameType = DEVICE_FRAME_AUDIO;
    frame.data = data;
    frame.length = static_cast<int32_t>(len);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_metadata.audioCodec == 0) return;  // the player has not announced talk yet
        frame.timestamp = xdq::AudioTimestampMs(m_talkSamples, xdq::TalkRateOfCode(m_audioRateCode));
        m_talkSamples += static_cast<uint64_t>(len);
    }
    SendFrame(frame);
}

// ---- close ---------------------------------------------------------------

void CQuanloXdqEndpointDevice::stopSessions()
{
    if (!m_sdk.loaded()) return;
    const std::string &id = GetParameters().deviceId;
    const int32_t play = m_playHandle.exchange(0);
    if (play) {
        // Returns once the SDK's real-play thread is done with us.
        if (m_sdk.StopRealPlay(m_loginID.load(), play))
            DEV_LOG_INFO << "dev:" << id << "NVX_PU_StopRealPlay() success !";
        else
            DEV_LOG_ERROR << "dev:" << id << "NVX_PU_StopRealPlay() failed !  " << m_sdk.lastError().code;
    }
    const uint64_t talk = m_handleTalk.exchange(0);
    if (talk) {
        if (m_sdk.StopVoiceTB(m_loginID.load(), talk))
            DEV_LOG_INFO << "dev:" << id << "NVX_PU_StopVoiceTB() success !";
        else
            DEV_LOG_ERROR << "dev:" << id << "NVX_PU_StopVoiceTB() failed !  " << m_sdk.lastError().code;
    }
}

int32_t CQuanloXdqEndpointDevice::OnCloseMediaChannel()
{
    stopSessions();
    // A callback the SDK still delivers finds no endpoint under the key.
    unregisterKey();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dump) {
        std::fclose(m_dump);
        m_dump = nullptr;
    }
    return 0;
}

}  // namespace extgate
