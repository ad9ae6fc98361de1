/*
 * Takes a live stream from an address request to packed frames for its SourceFeed. Start sends
 * get_url, the answer arrives through HandleHttpResponse and leads to the connect, and from then
 * on the library calls two static callbacks that find their source through the user pointer.
 * Frames are passed on only after metadata has filled the encoding information. The atomic state
 * ties the threads together: it becomes running on the connected event and ended on a failed
 * lookup or connection, a time-out or NotifyDestroy. GetSourceStatus has to be polled, since the
 * time-outs and keep-alives happen only inside it.
 */
#include "media_source/rtmp_source.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/tolm_log.h"
#include "media_source/rtsp_source.h"
#include "tolm/tolm_message.h"
#include "transport/transport_events.h"
#include "transport/unitdesk_client.h"

namespace Brakmont {

namespace {

// Sent with each request of this source and again as the access_protocol query value of the
// notices, so changing it changes both.
const char *const kRtmpUserAgent = "BRIDGELINE_RTMP";

// Frees the parsed tree on every return path. Text that does not parse leaves root null, which
// cJSON_IsObject answers with false and cJSON_Delete ignores, so one object check covers both
// cases. Items taken from the tree live only as long as this object.
struct JsonDoc {
    cJSON *root;
    explicit JsonDoc(const std::string &text) : root(cJSON_ParseWithLength(text.data(), text.size())) {}
    ~JsonDoc() { cJSON_Delete(root); }
};

// Bits per sample as a code from 1 to 4, so 16 gives 2; a width outside the four, such as 12 or a
// missing 0, gives 0.
uint32_t bit_width_index(int bits)
{
    switch (bits) {
    case 8:
        return 1;
    case 16:
        return 2;
    case 24:
        return 3;
    case 32:
        return 4;
    default:
        return 0;
    }
}

}  // namespace

int InitRTMP(const std::string &logDir)
{
    VRX_EnableLog(3, logDir.c_str(), 131072);
    // The callbacks serve the whole process, which is why they are static: each source passes
    // itself to VRX_Connect and gets that pointer back as `user`.
    VRX_RegisterCallback(RTMPSource::VRXRTMPEvent, RTMPSource::VRXRTMPData);
    return 0;
}

int UninitRTMP() { return 0; }

// The code is the table index plus one, which leaves 0 free for "no rate". 12000 lies 975 from
// 11025 and 4000 from 16000, so it gives 3; anything above 48000 gives 10.
uint32_t zuq_sample_rate_nearest(int rate)
{
    static const int rates[] = {4000, 8000, 11025, 16000, 20000, 22050, 24000, 32000, 44100, 48000};
    if (rate <= 0) return 0;
    uint32_t best = 1;
    int bestDiff = std::abs(rate - rates[0]);
    for (int i = 1; i < 10; ++i) {
        const int d = std::abs(rate - rates[i]);
        // Strictly smaller, so a tie keeps the lower rate: 6000 is 2000 away from both 4000 and
        // 8000 and stays at code 1.
        if (d < bestDiff) {
            bestDiff = d;
            best = (uint32_t)i + 1;
        }
    }
    return best;
}

ZuqEncodeInfo rtmp_encode_info(const VRX_METADATA &md)
{
    ZuqEncodeInfo e{};
    e.infoType = ZUQ_INFO_VIDEO;
    e.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H264;
    e.VideoInfo.width = (uint16_t)md.width;
    e.VideoInfo.height = (uint16_t)md.height;
    // The library gives the frame rate in thousandths; a stream that names
    // none is packed as 25 fps (the packer needs one; players pace by the
    // time stamps).
    if (md.frameRateNum > 0 && md.frameRateDen > 0) {
        e.VideoInfo.frameRateNum = (uint32_t)md.frameRateNum;
        e.VideoInfo.frameRateDen = (uint32_t)md.frameRateDen;
    } else {
        e.VideoInfo.frameRateNum = 25;
        e.VideoInfo.frameRateDen = 1;
    }
    // 0 stands for an audio type outside the three below. The audio bit then stays unset in
    // infoType, and VRXRTMPData drops audio frames because of it.
    uint32_t codec = 0;
    if (md.audioType == VRX_DATATYPE_G711A)
        codec = ZUQ_AUDIO_CODEC_G711A;
    else if (md.audioType == VRX_DATATYPE_G711U)
        codec = ZUQ_AUDIO_CODEC_G711U;
    else if (md.audioType == VRX_DATATYPE_AAC)
        codec = ZUQ_AUDIO_CODEC_AAC;
    if (codec != 0) {
        e.infoType |= ZUQ_INFO_AUDIO;
        e.AudioInfo.codecType = codec;
        // G.711 in FLV is 8000 Hz by definition; nginx's own metadata names
        // no rate for it.
        const bool g711 = codec == ZUQ_AUDIO_CODEC_G711A || codec == ZUQ_AUDIO_CODEC_G711U;
        // The condition covers the whole "or": a named rate is used as it is, G.711 without one
        // counts as 8000 (code 2), and AAC without one passes its 0 on and gets code 0.
        e.AudioInfo.sampleRate = zuq_sample_rate_nearest(md.sampleRate > 0 || !g711 ? md.sampleRate : 8000);
        e.AudioInfo.bitWidth = bit_width_index(md.bitsPerSample);
        // A missing channel count of 0 is packed as mono, and more than two channels are given as
        // 2.
        e.AudioInfo.channelNum = md.channels < 2 ? 1 : 2;
    }
    return e;
}

RTMPSource::RTMPSource(int logId, const std::string &streamKey, SourceFeed &stream)
    : MediaSource(logId, stream), m_streamKey(streamKey)
{
}

// Closing ends the callbacks before the members they use are destroyed. unitdesk is not told from
// here; NotifyDestroy does that.
RTMPSource::~RTMPSource() { CloseHandle(false); }

uint64_t RTMPSource::Now() { return unix_ms(); }

void RTMPSource::Report(int msgType, int event) { m_stream.OnEventFromSource(msgType, event); }

// The flag is stored after the structure is complete and the structure is not written again, so a
// caller on another thread that sees true copies finished values. On false *out is left untouched.
bool RTMPSource::EncodeInfo(ZuqEncodeInfo *out) const
{
    if (!m_haveEncodeInfo.load()) return false;
    *out = m_encodeInfo;
    return true;
}

int RTMPSource::Start(const SessionInfo &info)
{
    m_sessionInfo = info;
    m_logPrefix = "[" + std::to_string(m_logId) + "][RTMP][devid:" + info.deviceId +
                  ", chl:" + std::to_string(info.channelId) + ", st:" + std::to_string(info.streamType) +
                  ", session" + session_id_log_form(info.sessionId) + "] ";
    if (info.accessType != ACCESS_TYPE_RTMP) {
        TOLM_LOG_ERROR(m_logId, "%serror access protocol: %d", m_logPrefix.c_str(), info.accessType);
        return -1;
    }
    // A repeated Start drops the connection of the earlier one without a realtime_stop.
    CloseHandle(false);
    cJSON *body = cJSON_CreateObject();
    char *text = nullptr;
    // A failed object, a failed string or a failed print all leave text null, so the single check
    // below handles each of them.
    if (body && cJSON_AddStringToObject(body, "device_id", info.deviceId.c_str())) text = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    if (text == nullptr) {
        TOLM_LOG_ERROR(m_logId, "%scjson create http body json error!", m_logPrefix.c_str());
        return -1;
    }
    std::string b(text);
    cJSON_free(text);
    // Stamped before the request goes out, because the answer comes on another thread.
    // GetSourceStatus counts the address time-out from here and skips it while the value is 0.
    m_startMs.store(Now());
    if (Send("get_url", UNITDESK_VIDEO_SOURCE_QUERY, b, false) < 0) {
        TOLM_LOG_ERROR(m_logId, "%sSend get_url to UNITDESK failed", m_logPrefix.c_str());
        return -1;
    }
    return 0;
}

// Only notices name the device and the protocol in the query; get_url names the device in its
// body. m_sessionInfo must be filled first, as Start does before its request.
int RTMPSource::Send(const std::string &method, const char *route, const std::string &body, bool notice)
{
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
    std::map<std::string, std::string> query;
    if (notice) query = {{"device_id", m_sessionInfo.deviceId}, {"access_protocol", kRtmpUserAgent}};
    return m_stream.SendToUnitdesk((unsigned int)NextRequestId(), m_sessionInfo.deviceId, m_streamKey, kRtmpUserAgent,
                                  method, route, body, headers, query, true, 5);
}

void RTMPSource::HandleHttpResponse(unsigned int, const Kirnet::HttpResponsePtr &resp, const std::string &method)
{
    TOLM_LOG_INFO(m_logId, "%sHandleHttpResponse: <%s>", m_logPrefix.c_str(), method.c_str());
    // No response object at all counts as status 0 and takes the same path as an HTTP error.
    const int status = resp ? resp->statusCode : 0;
    if (status != 200) {
        TOLM_LOG_ERROR(m_logId, "%s%s resp error. status:%d", m_logPrefix.c_str(), method.c_str(), status);
        // Without the address there is nothing to play: the source ends now
        // rather than waiting for its address time-out.
        if (method == "get_url" && m_state.load() == SOURCE_STATE_WAIT_ADDR && m_lastDataMs.load() == 0) {
            // The event goes out before the state changes, so whoever polls the state and finds
            // the source ended can rely on the report having been made.
            Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 1);
            m_state.store(SOURCE_STATE_ENDED);
        }
        return;
    }
    if (method == "keep_alive")
        HandleKeepAliveHttpResponse(resp->body);
    else if (method == "get_url")
        HandleGetUrl(resp->body);
}

// An answer that cannot be used returns without touching the state or m_lastDataMs, so the source
// ends through the address time-out: with Start at 1000 and the default 10000 ms, at the first
// status check from 11000 on.
void RTMPSource::HandleGetUrl(const std::string &body)
{
    JsonDoc doc(body);
    if (!cJSON_IsObject(doc.root)) {
        TOLM_LOG_ERROR(m_logId, "%scJSON_Parse error", m_logPrefix.c_str());
        return;
    }
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(doc.root, "code");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(doc.root, "data");
    const cJSON *url = cJSON_IsObject(data) ? cJSON_GetObjectItemCaseSensitive(data, "source_url") : nullptr;
    // "rtsp_transport" means nothing to an RTMP pull: it is not asked for.
    if (!cJSON_IsNumber(code) || code->valuedouble != 1000 || !cJSON_IsString(url) || url->valuestring == nullptr ||
        url->valuestring[0] == '\0') {
        TOLM_LOG_WARN(m_logId, "%sget_url answer names no source", m_logPrefix.c_str());
        return;
    }
    // A late answer for a source that already ended (its address time-out,
    // its stream's stop) opens nothing.
    std::unique_lock<std::mutex> g(m_mutex);
    if (m_state.load() != SOURCE_STATE_WAIT_ADDR || m_handle != nullptr) return;
    m_sourceUrl = url->valuestring;
    TOLM_LOG_INFO(m_logId, "%sget rtmp url success, url:%s", m_logPrefix.c_str(),
                  source_url_log_form(m_sourceUrl).c_str());
    // Set before the connect, since the library's thread may call back before VRX_Connect returns.
    // The non-zero value also switches GetSourceStatus from the address time-out to the data
    // time-out.
    m_lastDataMs.store(Now());
    void *h = VRX_Connect(m_sourceUrl.c_str(), 0, 0, this);
    if (h == nullptr) {
        g.unlock();
        TOLM_LOG_ERROR(m_logId, "%sVRX Connect url error", m_logPrefix.c_str());
        Report(TRANSPORT_EVENT_DEVICE_ABORT, 1);
        m_state.store(SOURCE_STATE_ENDED);
        return;
    }
    m_handle = h;
}

void RTMPSource::VRXRTMPEvent(void *, void *user, int event, const char *)
{
    if (user == nullptr) return;
    static_cast<RTMPSource *>(user)->HandleEvent(event);
}

void RTMPSource::HandleEvent(int event)
{
    TOLM_LOG_DEBUG(m_logId, "%sVRX Event: %d", m_logPrefix.c_str(), event);
    if (m_state.load() == SOURCE_STATE_ENDED) return;
    if (event == VRX_EVENTTYPE_CONNECTED) {
        const uint64_t now = Now();
        // Both times are set before MarkRunning. Otherwise a status check could see the running
        // state with a keep-alive time of 0 and send a notice at once.
        m_lastKeepAliveMs.store(now);
        m_lastDataMs.store(now);
        if (!MarkRunning()) return;
        TOLM_LOG_INFO(m_logId, "%sRTMP connected", m_logPrefix.c_str());
    } else if (event == VRX_EVENTTYPE_CONNECTFAILED || event == VRX_EVENTTYPE_DISCONNECTED) {
        TOLM_LOG_WARN(m_logId, "%s%s", m_logPrefix.c_str(),
                      (event == VRX_EVENTTYPE_CONNECTFAILED ? "RTMP connect failed" : "RTMP disconnected"));
        Report(TRANSPORT_EVENT_DEVICE_ABORT, 6);
        m_state.store(SOURCE_STATE_ENDED);
    }
}

void RTMPSource::VRXRTMPData(void *, void *user, int type, void *data, int len, int ts, int extra)
{
    if (user == nullptr || data == nullptr || len <= 0) return;
    auto *self = static_cast<RTMPSource *>(user);
    switch (type) {
    case VRX_DATATYPE_METADATA:
        self->VRXMetaDataHandle(type, data, len, ts, extra);
        break;
    case VRX_DATATYPE_H264_I:
    case VRX_DATATYPE_H264_P:
    case VRX_DATATYPE_AAC_CONFIG:
        self->VRXFrameDataHandle(type, data, len, ts, extra);
        break;
    case VRX_DATATYPE_G711A:
    case VRX_DATATYPE_G711U:
    case VRX_DATATYPE_AAC:
        // The flag is tested first, so m_encodeInfo is read only when complete. The AAC config
        // above is let through without this test, because it may come before the metadata and is
        // needed for every later AAC frame.
        if (self->m_haveEncodeInfo.load() && (self->m_encodeInfo.infoType & ZUQ_INFO_AUDIO))
            self->VRXFrameDataHandle(type, data, len, ts, extra);
        break;
    default:
        break;
    }
}

void RTMPSource::VRXMetaDataHandle(int, const void *data, int len, int, int)
{
    // Only the first full metadata block counts; a later one does not change the encoding
    // information. A block shorter than the structure is ignored and leaves the way open for the
    // next.
    if (m_haveMeta || data == nullptr || len < (int)sizeof(VRX_METADATA)) return;
    memcpy(&m_meta, data, sizeof(m_meta));
    m_meta.publisherInfo = nullptr;  // the library's texts live only during the call
    m_meta.publisherVersion = nullptr;
    m_haveMeta = true;
    TOLM_LOG_DEBUG(m_logId, "%sVRX Metadata [%dx%d, fps %d/%d, audio %d %d Hz %d bits %d ch, duration %d]",
                   m_logPrefix.c_str(), m_meta.width, m_meta.height, m_meta.frameRateNum, m_meta.frameRateDen,
                   m_meta.audioType, m_meta.sampleRate, m_meta.bitsPerSample, m_meta.channels, m_meta.duration);
    m_encodeInfo = rtmp_encode_info(m_meta);
    const ZuqEncodeInfo &e = m_encodeInfo;
    TOLM_LOG_DEBUG(m_logId, "%sinit zuq video codec:%u, %dx%d, %u/%u", m_logPrefix.c_str(), e.VideoInfo.codecType,
                   e.VideoInfo.width, e.VideoInfo.height, e.VideoInfo.frameRateNum, e.VideoInfo.frameRateDen);
    if (e.infoType & ZUQ_INFO_AUDIO)
        TOLM_LOG_DEBUG(m_logId, "%sinit zuq audio codec:%u, bitwidth:%u, channel:%u, sample:%u", m_logPrefix.c_str(),
                       e.AudioInfo.codecType, e.AudioInfo.bitWidth, e.AudioInfo.channelNum, e.AudioInfo.sampleRate);
    // Stored last, since this is what lets other threads and the frame path read m_encodeInfo.
    m_haveEncodeInfo.store(true);
}

void RTMPSource::VRXFrameDataHandle(int type, const void *data, int len, int ts, int)
{
    // Counts as data even if the frame is dropped further down, so the data time-out measures
    // whether the server still sends, not whether frames reach the stream.
    m_lastDataMs.store(Now());
    if (type == VRX_DATATYPE_AAC_CONFIG) {
        if (!m_haveAacConfig)
            m_haveAacConfig =
                mpeg4_aac_audio_specific_config_load((const uint8_t *)data, (size_t)len, &m_aac) == 0;
        return;
    }
    if (!m_haveMeta || !m_haveEncodeInfo.load()) return;
    uint32_t zuq;
    const unsigned char *payload = static_cast<const unsigned char *>(data);
    uint32_t size = (uint32_t)len;
    // Declared outside the switch because payload points into it until the frame is packed below.
    std::vector<unsigned char> adts;
    switch (type) {
    case VRX_DATATYPE_H264_I:
        zuq = FRAME_TYPE_I;
        break;
    case VRX_DATATYPE_H264_P:
        zuq = FRAME_TYPE_P;
        break;
    case VRX_DATATYPE_G711A:
    case VRX_DATATYPE_G711U:
        zuq = FRAME_TYPE_A;
        break;
    case VRX_DATATYPE_AAC: {
        if (!m_haveAacConfig) return;
        // Seven bytes is an ADTS header without a checksum: a raw frame of 200 bytes becomes 207.
        // If the header does not come out at exactly that size the frame is dropped.
        adts.resize((size_t)len + 7);
        if (mpeg4_aac_adts_save(&m_aac, (size_t)len, adts.data(), 7) != 7) return;
        memcpy(adts.data() + 7, data, (size_t)len);
        payload = adts.data();
        size = (uint32_t)adts.size();
        zuq = FRAME_TYPE_A;
        break;
    }
    default:
        return;
    }
    // A negative time stamp becomes 0; a plain cast would turn -1 into the largest 64-bit value.
    const uint64_t t = ts < 0 ? 0 : (uint64_t)ts;
    TolmFrameData msg;
    msg.set_encoder_info(m_encodeInfo);
    msg.set_frame_info(zuq, payload, size, 0, t);
    StreamFramePtr f = StreamFrame::FromMessage(msg, STREAM_FRAME_INDEX_MEDIA, (int)zuq, 0);
    if (!f) return;
    m_stream.OnFrameFromSource(f);
}

// Returns the state after the check. A time-out takes effect at the first call after it has
// passed, so the end can come later by up to one polling interval.
int RTMPSource::GetSourceStatus()
{
    const int state = m_state.load();
    const uint64_t now = Now();
    if (state == SOURCE_STATE_WAIT_ADDR) {
        // 0 means that no address was accepted yet; any other value is the time of the connect
        // attempt. The two waits have different limits and report different events.
        const uint64_t lastData = m_lastDataMs.load();
        if (lastData == 0) {
            // unitdesk has not named the address.
            if (m_startMs.load() != 0 && now >= m_startMs.load() + m_timeouts.urlMs) {
                TOLM_LOG_WARN(m_logId, "%sGet RTMP URL timeout!", m_logPrefix.c_str());
                Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 1);
                m_state.store(SOURCE_STATE_ENDED);
                return SOURCE_STATE_ENDED;
            }
        } else if (now >= lastData + m_timeouts.dataMs) {
            // Connecting, and the server never started playing.
            TOLM_LOG_WARN(m_logId, "%sRTMP source never started playing!", m_logPrefix.c_str());
            Report(TRANSPORT_EVENT_DEVICE_ABORT, 1);
            m_state.store(SOURCE_STATE_ENDED);
            return SOURCE_STATE_ENDED;
        }
        return state;
    }
    if (state != SOURCE_STATE_RUNNING) return state;
    if (now >= m_lastKeepAliveMs.load() + m_timeouts.keepAliveMs) {
        PassNotifyKeepAlive();
        // Moved on even when the notice could not be sent, so the next try waits a full interval
        // instead of repeating on every poll.
        m_lastKeepAliveMs.store(now);
    }
    // Written as a sum because the library's thread may have stored a time later than `now`; the
    // unsigned difference would then wrap to a huge number and end a live stream.
    if (now < m_lastDataMs.load() + m_timeouts.dataMs) return state;
    TOLM_LOG_WARN(m_logId, "%srecv RTMP source timeout!", m_logPrefix.c_str());
    Report(TRANSPORT_EVENT_DEVICE_ABORT, 1);
    m_state.store(SOURCE_STATE_ENDED);
    return SOURCE_STATE_ENDED;
}

// An empty result means the JSON could not be built, and both callers check for it. The session is
// named by the stream key, and the keep-alive gives "0" for both times.
std::string RTMPSource::NoticeBody(const std::string &method, bool keepAlive)
{
    cJSON *param = cJSON_CreateObject();
    if (param == nullptr) return "";
    cJSON_AddStringToObject(param, "session_id", m_streamKey.c_str());
    cJSON_AddStringToObject(param, "device_id", m_sessionInfo.deviceId.c_str());
    cJSON_AddNumberToObject(param, "channel_index", m_sessionInfo.channelId);
    cJSON_AddNumberToObject(param, "stream_id", m_sessionInfo.streamType);
    if (keepAlive) {
        cJSON_AddStringToObject(param, "play_mode", m_sessionInfo.playMode.c_str());
        cJSON_AddStringToObject(param, "start_time", "0");
        cJSON_AddStringToObject(param, "end_time", "0");
    }
    return unitdesk_cmd_body(method, param);
}

int RTMPSource::PassNotifyKeepAlive()
{
    const std::string body = NoticeBody("keep_alive", true);
    if (body.empty()) {
        TOLM_LOG_ERROR(m_logId, "%screate keep_alive json error!", m_logPrefix.c_str());
        return 0;
    }
    if (Send("keep_alive", UNITDESK_DEVICE_SEND_CMD, body, true) < 0) {
        TOLM_LOG_WARN(m_logId, "%sSend keep_alive to UNITDESK failed", m_logPrefix.c_str());
        return 0;
    }
    TOLM_LOG_DEBUG(m_logId, "%s%s", m_logPrefix.c_str(), body.c_str());
    return 1;
}

int RTMPSource::PassNotifyRealTimeStop()
{
    const std::string body = NoticeBody("realtime_stop", false);
    if (body.empty()) {
        TOLM_LOG_ERROR(m_logId, "%screate realtime_stop json error!", m_logPrefix.c_str());
        return 0;
    }
    if (Send("realtime_stop", UNITDESK_DEVICE_SEND_CMD, body, true) < 0) {
        TOLM_LOG_WARN(m_logId, "%sSend realtime_stop to UNITDESK failed", m_logPrefix.c_str());
        return 0;
    }
    TOLM_LOG_DEBUG(m_logId, "%s%s", m_logPrefix.c_str(), body.c_str());
    return 1;
}

void RTMPSource::HandleKeepAliveHttpResponse(const std::string &body)
{
    JsonDoc doc(body);
    if (!cJSON_IsObject(doc.root)) {
        TOLM_LOG_ERROR(m_logId, "%scJSON_Parse error", m_logPrefix.c_str());
        return;
    }
    const cJSON *err = cJSON_GetObjectItemCaseSensitive(doc.root, "error");
    const cJSON *code = cJSON_IsObject(err) ? cJSON_GetObjectItemCaseSensitive(err, "errorcode") : nullptr;
    if (cJSON_IsNumber(code) && code->valuedouble == -2)
        TOLM_LOG_WARN(m_logId, "%skeep alive, but recv device was left, close directly", m_logPrefix.c_str());
}

// The handle is taken out under the lock, so just one caller gets it: the connection is closed
// once and realtime_stop goes out at most once for it, and not at all if nothing was opened. The
// close waits for the library's thread, so it must not be called from a callback; HandleEvent
// therefore only sets the state.
void RTMPSource::CloseHandle(bool tellUnitdesk)
{
    void *h;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        h = m_handle;
        m_handle = nullptr;
    }
    if (h == nullptr) return;
    // Returns once the stream's thread ended: no callback after it.
    VRX_Close(h);
    if (tellUnitdesk) PassNotifyRealTimeStop();
}

void RTMPSource::NotifyDestroy()
{
    TOLM_LOG_DEBUG(m_logId, "%sdestroy", m_logPrefix.c_str());
    {
        // Under the lock, so that an address answer arriving now opens nothing.
        std::lock_guard<std::mutex> g(m_mutex);
        m_state.store(SOURCE_STATE_ENDED);
    }
    // Called after the block has released the lock, because CloseHandle takes the same
    // non-recursive mutex.
    CloseHandle(true);
}

std::shared_ptr<MediaSource> make_rtmp_source(int logId, const SessionInfo &info, SourceFeed &stream)
{
    return std::make_shared<RTMPSource>(logId, info.streamKey, stream);
}

}  // namespace Brakmont
