/*
 * Gets the RTSP address of a device from unitdesk, connects to it and turns the frames of the RTSP
 * library into packed stream frames. An HTTP answer yields the URL and credentials, StartRTSP
 * connects and registers the static callbacks, and these pass events and frames to virtual
 * handlers that the live source overrides. GetSourceStatus, meant to be polled, sends keep-alives
 * and ends the source when an answer, the frames or the address stay out too long. Callbacks, HTTP
 * answers and the poll share atomic clocks and m_state; m_mutex guards the handle, credentials,
 * transport and time range.
 */
#include "media_source/rtsp_source.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "base/tolm_log.h"
#include "tolm/tolm_message.h"
#include "transport/transport_events.h"
#include "transport/unitdesk_client.h"

namespace Brakmont {

namespace {

// Owns the parsed tree for one scope. Items looked up in it point into the tree and die with it,
// so values needed longer are copied out. It must not be copied, as both copies would delete the
// same tree. Text that does not parse leaves root null, which cJSON_IsObject answers with false
// and cJSON_Delete ignores.
struct JsonDoc {
    cJSON *root;
    explicit JsonDoc(const std::string &text) : root(cJSON_ParseWithLength(text.data(), text.size())) {}
    ~JsonDoc() { cJSON_Delete(root); }
};

// A missing key, a value that is no string and an empty string all give "", so callers test only
// for empty and then keep the value they had.
std::string json_text(const cJSON *obj, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) && item->valuestring ? std::string(item->valuestring) : std::string();
}

// The result is the 1-based place in the table: 8000 gives 2, 44100 gives 9. The order of the
// table is therefore part of the result, and a new rate in the middle would shift those behind it.
// A rate not listed, 0 included, gives the fallback.
int sample_rate_index(int rate, int fallback)
{
    static const int rates[] = {4000, 8000, 11025, 16000, 20000, 22050, 24000, 32000, 44100, 48000};
    for (int i = 0; i < 10; ++i)
        if (rates[i] == rate) return i + 1;
    return fallback;
}

// The index is the number of bytes per sample; 16 bits and widths not listed, such as 0 for
// unknown, come out as 2.
int bit_width_index(int bits)
{
    switch (bits) {
    case 8:
        return 1;
    case 24:
        return 3;
    case 32:
        return 4;
    default:
        return 2;
    }
}

// The user information of a URL: "%XX" is the byte, "+" stays a plus (it
// is no blank outside form data).
std::string userinfo_decode(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape is decoded only when two hex digits follow inside the text, so "%40" becomes
        // "@" while "50%" and "%zz" stay as written. The digit test also keeps std::stoi from
        // throwing on text that is no number. The casts matter because isxdigit is undefined for
        // negative char values.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit((unsigned char)text[i + 1]) &&
            isxdigit((unsigned char)text[i + 2])) {
            out.push_back((char)std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

// The form of a URL for the log: first the query and fragment are cut off, then the user
// information is erased. For example "u:p@cam/ch1?k=v" becomes "cam/ch1". The cut comes first so
// that a "/" or "@" inside the query is not taken for a part of the authority.
std::string source_url_log_form(const std::string &url)
{
    std::string out = url;
    size_t q = out.find_first_of("?#");
    if (q != std::string::npos) out.resize(q);
    size_t scheme = out.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t slash = out.find('/', start);
    size_t authEnd = slash == std::string::npos ? out.size() : slash;
    // Searching backwards from the end of the authority finds its last "@", so a password with a
    // plain "@" in it is removed whole. An "@" in the path lies behind authEnd and is not
    // considered.
    size_t at = out.rfind('@', authEnd);
    if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
    return out;
}

// Takes the user information out of a URL, so that it can be handed to the library separately. On
// false (no scheme or no "@" in the authority) the three outputs are left untouched; on true all
// three are written, with an empty password when there is no colon.
bool split_url_credentials(const std::string &url, std::string *plain, std::string *user, std::string *password)
{
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    size_t start = scheme + 3;
    size_t slash = url.find('/', start);
    size_t authEnd = slash == std::string::npos ? url.size() : slash;
    size_t at = url.rfind('@', authEnd);
    if (at == std::string::npos || at < start) return false;
    std::string info = url.substr(start, at - start);
    // The split at the first colon comes before the decoding, so an escaped colon stays in the
    // user name: "a%3Ab:c" gives user "a:b" and password "c". Later plain colons belong to the
    // password.
    size_t colon = info.find(':');
    *user = userinfo_decode(info.substr(0, colon));
    *password = colon == std::string::npos ? std::string() : userinfo_decode(info.substr(colon + 1));
    *plain = url.substr(0, start) + url.substr(at + 1);
    return true;
}

// The three clocks start at the present time because GetSourceStatus measures time-outs from them;
// a clock left at 0 would count as expired at the first poll of a running source.
RtspSource::RtspSource(int logId, SourceFeed &stream, int accessType)
    : MediaSource(logId, stream), m_lastKeepAliveMs(Now()), m_lastKeepAliveRespMs(Now()), m_lastFrameMs(Now())
{
    // The access type selects the log name, the access_protocol sent with commands to unitdesk,
    // and the user agent. It also decides later whether this source sends keep-alives and a stop
    // command. A type not listed leaves the names as they were.
    m_accessType = accessType;
    switch (accessType) {
    case ACCESS_TYPE_RTSP:
        m_sourceName = m_accessProtocol = "RTSP_PULLER";
        m_userAgent = "DUV_RTSP_PULLER";
        break;
    case ACCESS_TYPE_ONVIF:
        m_sourceName = "ONVIF";
        m_accessProtocol = "Onvif";
        m_userAgent = "DUV_ONVIF";
        break;
    case ACCESS_TYPE_NVX_LITE:
        m_sourceName = "NvxLite";
        m_accessProtocol = "QuanLoNvxLite";
        m_userAgent = "DUV_NvxLite";
        break;
    case ACCESS_TYPE_NVX_PRO:
        m_sourceName = "NvxPro";
        m_accessProtocol = "QuanLoNvxPro";
        m_userAgent = "DUV_NvxPro";
        break;
    default:
        break;
    }
    m_traceInfo.kind = 0;
    m_traceInfo.node = m_accessProtocol;
}

RtspSource::~RtspSource()
{
    CloseRtspHandle();
    TOLM_LOG_INFO(m_logId, "%sRtspSource destructor ended", m_logPrefix.c_str());
}

uint64_t RtspSource::Now() { return unix_ms(); }

void RtspSource::Report(int msgType, int event) { m_stream.OnEventFromSource(msgType, event); }

// Reads the answer to get_rtsp_addr, whose fields lie under "result". Fields that are missing or
// empty keep the present values, so a partial answer does not wipe the session's data. A null
// response is parsed as empty text and fails like broken JSON. Returns 0 once StartRTSP has
// succeeded, otherwise -1, on which the live source ends itself.
int RtspSource::GetRTSPURL(const Kirnet::HttpResponsePtr &resp)
{
    JsonDoc doc(resp ? resp->body : std::string());
    if (!cJSON_IsObject(doc.root)) {
        TOLM_LOG_ERROR(m_logId, "%scJSON_Parse error", m_logPrefix.c_str());
        return -1;
    }
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(doc.root, "result");
    std::string url;
    if (cJSON_IsObject(result)) {
        std::string v = json_text(result, "das_ip");
        if (!v.empty()) m_sessionInfo.dasIp = v;
        const cJSON *port = cJSON_GetObjectItemCaseSensitive(result, "das_port");
        // The range is checked on the double, before the cast: 70000 or -1 leaves the former port
        // in place.
        if (cJSON_IsNumber(port) && port->valuedouble >= 0 && port->valuedouble <= 65535)
            m_sessionInfo.dasPort = (int)port->valuedouble;
        v = json_text(result, "das_idc_id");
        if (!v.empty()) m_sessionInfo.dasIdcId = v;
        // The lock lasts to the end of this block and must be gone before StartRTSP below, which
        // takes the same non-recursive mutex.
        std::lock_guard<std::mutex> g(m_mutex);
        if (strcasecmp(json_text(result, "rtsp_transport").c_str(), "udp") == 0) m_transport = "udp";
        v = json_text(result, "start_time");
        if (!v.empty()) m_startTime = v;
        v = json_text(result, "end_time");
        if (!v.empty()) m_endTime = v;
        url = json_text(result, "rtsp_url");
        // Credentials are taken over only together with a URL to use them on, and each one only
        // when it is not empty.
        if (!url.empty()) {
            v = json_text(result, "device_username");
            if (!v.empty()) m_user = v;
            v = json_text(result, "device_password");
            if (!v.empty()) m_password = v;
        }
    }
    if (url.empty()) {
        TOLM_LOG_ERROR(m_logId, "%sGet RTSP URL failed", m_logPrefix.c_str());
        return -1;
    }
    TOLM_LOG_INFO(m_logId, "%sget rtsp url success, rtsp:%s", m_logPrefix.c_str(), source_url_log_form(url).c_str());
    if (StartRTSP(url) != 0) {
        Report(TRANSPORT_EVENT_DEVICE_ABORT, 10);
        m_state.store(SOURCE_STATE_ENDED);
        TOLM_LOG_ERROR(m_logId, "%sStartRTSP failed", m_logPrefix.c_str());
        return -1;
    }
    return 0;
}

// Reads the answer to get_url, whose fields lie under "data". Here the credentials come inside the
// URL: they are moved to m_user and m_password and the URL goes on without them. A URL without
// user information leaves both members as they were.
int RtspSource::GetRTSPURL2(const Kirnet::HttpResponsePtr &resp)
{
    JsonDoc doc(resp ? resp->body : std::string());
    if (!cJSON_IsObject(doc.root)) {
        TOLM_LOG_ERROR(m_logId, "%scJSON_Parse error", m_logPrefix.c_str());
        return -1;
    }
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(doc.root, "data");
    std::string url;
    if (cJSON_IsObject(data)) {
        url = json_text(data, "source_url");
        std::lock_guard<std::mutex> g(m_mutex);
        if (strcasecmp(json_text(data, "rtsp_transport").c_str(), "udp") == 0) m_transport = "udp";
        std::string plain, user, password;
        if (!url.empty() && split_url_credentials(url, &plain, &user, &password)) {
            url = plain;
            m_user = user;
            m_password = password;
        }
    }
    if (url.empty()) {
        TOLM_LOG_ERROR(m_logId, "%sGet RTSP URL failed", m_logPrefix.c_str());
        return -1;
    }
    TOLM_LOG_INFO(m_logId, "%sget rtsp url success, rtsp:%s", m_logPrefix.c_str(), source_url_log_form(url).c_str());
    if (StartRTSP(url) != 0) {
        Report(TRANSPORT_EVENT_DEVICE_ABORT, 10);
        m_state.store(SOURCE_STATE_ENDED);
        TOLM_LOG_ERROR(m_logId, "%sStartRTSP failed", m_logPrefix.c_str());
        return -1;
    }
    return 0;
}

// Connects in a fixed order: copy the credentials under the lock, connect without it, store the
// handle, register the callbacks, then mark the source running. Returns 0 also when the connection
// has already ended through its own event, since a -1 would make the caller report a second end.
int RtspSource::StartRTSP(const std::string &url)
{
    if (url.empty()) {
        TOLM_LOG_ERROR(m_logId, "%sCan not get RTSP URL", m_logPrefix.c_str());
        return -1;
    }
    TOLM_LOG_INFO(m_logId, "%sFrom start to gotURL %lums", m_logPrefix.c_str(), (Now() - m_startMs.load()));
    SetTrace(&TolmTraceInfo::inner_pull_url_got_time, local_time_17());
    m_gotUrlMs.store(Now());
    std::string user, password, transport;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // NotifyDestroy sets the ended state under the same mutex, so a source stopped before this
        // point opens no connection. One stopped just after it may still store a handle below,
        // which the destructor then closes.
        if (m_state.load() == SOURCE_STATE_ENDED) return -1;
        user = m_user;
        password = m_password;
        transport = m_transport;
    }
    const int mode = m_sessionInfo.mode == PlayMode::talk ? 2 : 0;
    void *h = RTSP_ConnectOn(m_stream.DeviceHost(), url.c_str(), user.c_str(), password.c_str(), transport.c_str(),
                             mode, nullptr);
    if (h == nullptr) {
        TOLM_LOG_ERROR(m_logId, "%sRTSP_Connect failed", m_logPrefix.c_str());
        return -1;
    }
    {
        // Stored before the callbacks are registered, so that CloseRtspHandle can find the handle
        // also when the registration fails.
        std::lock_guard<std::mutex> g(m_mutex);
        m_handle = h;
    }
    // The library gets the bare this pointer, so the handle has to be closed before the object is
    // gone. The loop callback is registered only for sources that want it.
    if (RTSP_RegisteCallback_V2(h, OnRtspEvent, OnRtspCmdResp, OnRtspFrame,
                                WantsLoopTask() ? OnRtspLoopTask : nullptr, this) != 0) {
        TOLM_LOG_ERROR(m_logId, "%sRTSP_RegisteCallback failed", m_logPrefix.c_str());
        return -1;
    }
    if (!MarkRunning()) {
        // The connection failed already and its event ended the source
        // (and told the viewers): nothing more to report.
        TOLM_LOG_WARN(m_logId, "%sRTSP ended while it was being started:0x%lX", m_logPrefix.c_str(),
                      (unsigned long)(uintptr_t)h);
        return 0;
    }
    TOLM_LOG_INFO(m_logId, "%sRTSP start ok:0x%lX", m_logPrefix.c_str(), (unsigned long)(uintptr_t)h);
    return 0;
}

// Handles the events by which a device refuses the stream. True means the event is used up and
// HandleRtspEvent is not called for it; false passes it on. For a failed request the status
// selects the reason: 404 is not found, 401 wrong credentials, and others, such as 500, a plain
// refusal.
bool RtspSource::EndOnRefusal(int event, int status)
{
    int reason;
    if (event == RTSP_EVENT_AUTH_FAILED) {
        TOLM_LOG_WARN(m_logId, "%sRTSP credentials refused", m_logPrefix.c_str());
        reason = TRANSPORT_ABORT_WRONG_CREDENTIALS;
    } else if (event == RTSP_EVENT_REQUEST_FAILED) {
        TOLM_LOG_WARN(m_logId, "%sRTSP request refused, status:%d", m_logPrefix.c_str(), status);
        reason = status == 404 ? TRANSPORT_ABORT_NOT_FOUND
                 : status == 401 ? TRANSPORT_ABORT_WRONG_CREDENTIALS
                                 : TRANSPORT_ABORT_REFUSED;
    } else if (event == RTSP_EVENT_REDIRECT) {
        // The library follows a few redirects; this is one too many.
        TOLM_LOG_WARN(m_logId, "%sRTSP redirected too often", m_logPrefix.c_str());
        reason = TRANSPORT_ABORT_REFUSED;
    } else {
        return false;
    }
    // A source that already ended (a talk without back channel hears 21
    // before the refusal) has told its reason.
    if (m_state.load() == SOURCE_STATE_ENDED) return true;
    // The library says nothing more of this client: without this the
    // player would wait for the frame time-out and hear "no data".
    Report(TRANSPORT_EVENT_DEVICE_ABORT, reason);
    m_state.store(SOURCE_STATE_ENDED);
    return true;
}

void RtspSource::OnRtspEvent(void *handle, int event, void *user)
{
    auto *source = static_cast<RtspSource *>(user);
    // Refusals are taken out here, ahead of the virtual handler, so derived sources need no
    // handling of their own for them.
    if (source->EndOnRefusal(event, RTSP_GetReplyCode(handle))) return;
    source->HandleRtspEvent(event);
}

void RtspSource::OnRtspCmdResp(void *, int command, int result, void *data, void *user)
{
    static_cast<RtspSource *>(user)->HandleRtspCmdResp(command, result, data);
}

void RtspSource::OnRtspFrame(void *, int type, const unsigned char *data, int len, unsigned long ts,
                             RtspMediaMetaData *meta, void *user)
{
    static_cast<RtspSource *>(user)->HandleStream(type, data, len, ts, meta);
}

void RtspSource::OnRtspLoopTask(void *, void *user) { static_cast<RtspSource *>(user)->HandleRtspLoopTask(); }

// The part of frame handling that sources share: it keeps the frame clock going and takes the
// stream's format from key frames. It packs nothing; an override calls it first and then packs.
void RtspSource::HandleStream(int frameType, const unsigned char *, int, uint64_t, const RtspMediaMetaData *meta)
{
    // Set before the filter below, so audio and plain video frames also hold off the frame
    // time-out of GetSourceStatus.
    m_lastFrameMs.store(Now());
    if (m_state.load() == SOURCE_STATE_ENDED || frameType != RTSP_FRAME_VIDEO_KEY) return;
    SetTrace(&TolmTraceInfo::first_i_frame_recv_time, local_time_17());
    // Read again at each key frame that carries metadata, so a change of codec or picture size in
    // the middle of a stream reaches the frames packed afterwards.
    if (meta) ParseMetaData(meta);
    uint64_t expected = 0;
    const uint64_t now = Now();
    // m_firstKeyMs is 0 until the first key frame. The exchange succeeds only then, so the timing
    // lines are logged once.
    if (m_firstKeyMs.compare_exchange_strong(expected, now)) {
        TOLM_LOG_INFO(
            m_logId,
            "%sFrom connected to recvIFrame %lums, From gotURL to recvIFrame %lums, From start to recvIFrame %lums",
            m_logPrefix.c_str(), (now - m_connectedMs.load()), (now - m_gotUrlMs.load()), (now - m_startMs.load()));
        TOLM_LOG_INFO(m_logId, "%svcodec:%u, width:%d, height:%d, fps:%u, acodec:%u", m_logPrefix.c_str(),
                      m_encodeInfo.VideoInfo.codecType, m_encodeInfo.VideoInfo.width, m_encodeInfo.VideoInfo.height,
                      m_encodeInfo.VideoInfo.frameRateNum, m_encodeInfo.AudioInfo.codecType);
    }
}

// Audio and video are taken over separately, and an unknown codec leaves its half as it was. A
// stream may thus deliver one of them without clearing the other.
void RtspSource::ParseMetaData(const RtspMediaMetaData *meta)
{
    if (meta == nullptr) return;
    const int ac = meta->nAudioCodec;
    if (ac == RTSP_CODEC_G711A || ac == RTSP_CODEC_G711U || ac == RTSP_CODEC_AAC) {
        m_encodeInfo.infoType |= ZUQ_INFO_AUDIO;
        m_encodeInfo.AudioInfo.codecType = (uint32_t)ac;
        // An unlisted sample rate becomes index 9 (44100) for AAC and index 2 (8000) for G.711.
        m_encodeInfo.AudioInfo.sampleRate = (uint32_t)sample_rate_index(meta->nAudioSampleRate, ac == RTSP_CODEC_AAC ? 9 : 2);
        m_encodeInfo.AudioInfo.bitWidth = (uint32_t)bit_width_index(meta->nAudioSampleBits);
        m_encodeInfo.AudioInfo.channelNum = meta->nAudioChannels == 2 ? 2 : 1;
    }
    if (meta->nVideoCodec == RTSP_CODEC_H264 || meta->nVideoCodec == RTSP_CODEC_H265) {
        m_encodeInfo.infoType |= ZUQ_INFO_VIDEO;
        m_encodeInfo.VideoInfo.codecType = (uint32_t)meta->nVideoCodec;
        m_encodeInfo.VideoInfo.width = (uint16_t)meta->nVideoWidth;
        m_encodeInfo.VideoInfo.height = (uint16_t)meta->nVideoHeight;
        // A stream that names no frame rate is packed as 25 fps: the packer
        // needs one and players pace by the time stamps anyway.
        int fps = (int)meta->dbVideoFramerate;
        m_encodeInfo.VideoInfo.frameRateNum = (uint32_t)(fps > 0 ? fps : 25);
        m_encodeInfo.VideoInfo.frameRateDen = 1;
    }
}

// Packs one frame together with the current m_encodeInfo, so the metadata of a key frame must have
// been parsed before. Returns null for an unknown frame type, for empty data and when encoding
// fails; callers drop such a frame.
StreamFramePtr RtspSource::PackTOLM(int frameType, const unsigned char *data, int len, uint64_t ts)
{
    uint32_t zuq;
    switch (frameType) {
    case RTSP_FRAME_AUDIO:
        zuq = FRAME_TYPE_A;
        break;
    case RTSP_FRAME_VIDEO_KEY:
        zuq = FRAME_TYPE_I;
        break;
    case RTSP_FRAME_VIDEO:
    case 3:
        zuq = FRAME_TYPE_P;
        break;
    default:
        return nullptr;
    }
    if (data == nullptr || len <= 0) return nullptr;
    TolmFrameData msg;
    msg.set_encoder_info(m_encodeInfo);
    msg.set_frame_info(zuq, data, (uint32_t)len, 0, ts);
    StreamFramePtr f = StreamFrame::FromMessage(msg, STREAM_FRAME_INDEX_MEDIA, (int)zuq, ts);
    if (!f)
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_logId, qorv::LogLimiter::kDefaultIntervalMs,
                         "%sframeData encode failed", m_logPrefix.c_str());
    return f;
}

// Builds the JSON of a device command from the session. If the object cannot be created the result
// is "", which SendMessageToPASS turns into -1, so callers need only one check.
std::string RtspSource::CmdBody(const std::string &method, bool withPlayMode, bool withTimes)
{
    cJSON *param = cJSON_CreateObject();
    if (param == nullptr) return "";
    cJSON_AddStringToObject(param, "session_id", m_sessionInfo.sessionId.c_str());
    cJSON_AddStringToObject(param, "device_id", m_sessionInfo.deviceId.c_str());
    cJSON_AddNumberToObject(param, "channel_index", m_sessionInfo.channelId);
    cJSON_AddNumberToObject(param, "stream_id", m_sessionInfo.streamType);
    if (withPlayMode) cJSON_AddStringToObject(param, "play_mode", m_sessionInfo.playMode.c_str());
    if (withTimes) {
        // An HTTP answer may replace the range texts while the keep-alive is being built, hence
        // the lock. Modes other than recordings send "0" for both times.
        std::lock_guard<std::mutex> g(m_mutex);
        const bool vod = play_mode_is_recording(m_sessionInfo.mode);
        cJSON_AddStringToObject(param, "start_time", vod ? m_startTime.c_str() : "0");
        cJSON_AddStringToObject(param, "end_time", vod ? m_endTime.c_str() : "0");
    }
    return unitdesk_cmd_body(method, param);
}

// Route 1 goes to the video source query, other values to the device command interface. Callers
// take a negative result as a failed send.
int RtspSource::SendMessageToPASS(int route, const std::string &method, const std::string &body, bool needCallback,
                                  unsigned int timeout)
{
    TOLM_LOG_INFO(m_logId, "%smethod:%s", m_logPrefix.c_str(), method.c_str());
    if (body.empty()) return -1;
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
    std::map<std::string, std::string> query{{"device_id", m_sessionInfo.deviceId},
                                             {"access_protocol", m_accessProtocol}};
    unsigned int id = (unsigned int)NextRequestId();
    return m_stream.SendToUnitdesk(id, m_sessionInfo.deviceId, m_sessionInfo.streamKey, m_userAgent, method,
                                  route == 1 ? UNITDESK_VIDEO_SOURCE_QUERY : UNITDESK_DEVICE_SEND_CMD, body, headers,
                                  query, needCallback, timeout);
}

std::string RtspSource::GenerateTraceInfo()
{
    // Stamped before the text is built, so that the text can contain the sending time.
    SetTrace(&TolmTraceInfo::first_i_frame_send_time, local_time_17());
    std::string text = TraceText();
    TOLM_LOG_INFO(m_logId, "%stolm trace info:%s", m_logPrefix.c_str(), text.c_str());
    return text;
}

// Meant to be called repeatedly: the time-outs take effect only here. While the source runs, at
// most one of the two time-outs below is reported per call, the keep-alive first. Each reports its
// event and then sets the ended state, so later calls merely return that state.
int RtspSource::GetSourceStatus()
{
    const uint64_t now = Now();
    const int state = m_state.load();
    if (state == SOURCE_STATE_RUNNING) {
        const bool ownKeepAlive = m_accessType != ACCESS_TYPE_RTSP;
        // The clock advances also when the send failed, so the next attempt waits a full interval
        // instead of coming with each poll. For ACCESS_TYPE_RTSP nothing is sent and no answer is
        // expected.
        if (now >= m_lastKeepAliveMs.load() + m_keepAliveIntervalMs) {
            if (ownKeepAlive && SendMessageToPASS(0, "keep_alive", CmdBody("keep_alive", true, true), true, 5) < 0)
                TOLM_LOG_ERROR(m_logId, "%sSend keep_alive to UNITDESK failed", m_logPrefix.c_str());
            m_lastKeepAliveMs.store(now);
        }
        if (ownKeepAlive && now >= m_lastKeepAliveRespMs.load() + m_keepAliveTimeoutMs) {
            TOLM_LOG_WARN(m_logId, "%sKeep alive response timeout!", m_logPrefix.c_str());
            Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 2);
            m_state.store(SOURCE_STATE_ENDED);
            m_lastKeepAliveRespMs.store(now);
        } else if (now >= m_lastFrameMs.load() + m_frameTimeoutMs) {
            // Silence is normal for a paused source: it is not ended, and the clock set below
            // gives it a new full period.
            if (!IsPaused()) {
                // m_connectedMs is still 0 when no connected event came. This separates a device
                // that was never reached from one that stopped sending.
                if (m_connectedMs.load() != 0) {
                    TOLM_LOG_WARN(m_logId, "%sNot received AVFrames over %u ms", m_logPrefix.c_str(), m_frameTimeoutMs);
                    Report(TRANSPORT_EVENT_NO_DATA, TRANSPORT_EVENT_NO_DATA);
                } else {
                    TOLM_LOG_ERROR(m_logId, "%sDevice connection timed out %u ms", m_logPrefix.c_str(),
                                   m_frameTimeoutMs);
                    Report(TRANSPORT_EVENT_DEVICE_ABORT, 8);
                }
                m_state.store(SOURCE_STATE_ENDED);
            }
            m_lastFrameMs.store(now);
        }
        return m_state.load();
    }
    // m_startMs is set only after the address request went out; while it is 0 there is no answer
    // to wait for.
    if (state == SOURCE_STATE_WAIT_ADDR && m_startMs.load() != 0 && now >= m_startMs.load() + kUrlTimeoutMs) {
        TOLM_LOG_WARN(m_logId, "%sGet RTSP URL timeout!", m_logPrefix.c_str());
        Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 1);
        m_state.store(SOURCE_STATE_ENDED);
        return SOURCE_STATE_ENDED;
    }
    return state;
}

// Only an answer without an error code, or with code 0, renews the clock. Broken JSON and other
// errors leave it alone, so the source survives single failures but ends when they last for the
// whole time-out.
void RtspSource::HandleKeepAliveHttpResponse(const std::string &body)
{
    JsonDoc doc(body);
    if (!cJSON_IsObject(doc.root)) {
        TOLM_LOG_ERROR(m_logId, "%scJSON_Parse error", m_logPrefix.c_str());
        return;
    }
    const cJSON *err = cJSON_GetObjectItemCaseSensitive(doc.root, "error");
    const cJSON *code = cJSON_IsObject(err) ? cJSON_GetObjectItemCaseSensitive(err, "errorcode") : nullptr;
    if (cJSON_IsNumber(code) && code->valuedouble != 0) {
        if (code->valuedouble == -2) {
            TOLM_LOG_WARN(m_logId, "%skeep alive, but recv device was left, close directly", m_logPrefix.c_str());
            // With the clock at 0 the time-out has long passed, so the next poll of a running
            // source ends it by the usual way and its report.
            m_lastKeepAliveRespMs.store(0);
        }
        return;
    }
    m_lastKeepAliveRespMs.store(Now());
}

// The handle is taken out under the lock, so of several callers only one gets it and closes it;
// the others find null. The library call itself runs without the mutex.
void RtspSource::CloseRtspHandle()
{
    void *h;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        h = m_handle;
        m_handle = nullptr;
    }
    if (h) RTSP_Close(h);
}

// Ends the source from outside. The stop command goes out first; the ended state is set before the
// handle is closed, so a StartRTSP that has not yet checked the state does not connect again.
void RtspSource::NotifyDestroy()
{
    NotifyStop();
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_state.store(SOURCE_STATE_ENDED);
    }
    CloseRtspHandle();
}

// ---------------------------------------------------------- RtspSourceLive

RtspSourceLive::~RtspSourceLive()
{
    // Closed here and not only in the base: once this destructor is done, virtual calls from a
    // callback no longer reach the live overrides. The call in the base then finds null.
    CloseRtspHandle();
    TOLM_LOG_INFO(m_logId, "%sRtspSourceLive destructor ended", m_logPrefix.c_str());
}

// Asks unitdesk for the address and returns; the connection is made when the answer reaches
// HandleHttpResponse. The session info must be stored first, because the command body and the
// query are built from it.
int RtspSourceLive::Start(const SessionInfo &info)
{
    m_sessionInfo = info;
    // Appended piece by piece: GCC 12 misreads a chain of "+" on a short
    // literal as an overlapping copy in optimised builds.
    std::string prefix = "[";
    prefix.append(std::to_string(m_logId)).append("][").append(m_sourceName).append("] devid:").append(info.deviceId);
    prefix.append(", chl:").append(std::to_string(info.channelId)).append(", st:");
    prefix.append(std::to_string(info.streamType)).append(", mode:").append(info.playMode).append(", ");
    m_logPrefix = prefix;
    SetTrace(&TolmTraceInfo::inner_set_addr_req_time, local_time_17());
    int r;
    const char *method;
    if (m_accessType == ACCESS_TYPE_RTSP) {
        method = "get_url";
        cJSON *body = cJSON_CreateObject();
        char *text = nullptr;
        if (body && cJSON_AddStringToObject(body, "device_id", info.deviceId.c_str()))
            text = cJSON_PrintUnformatted(body);
        // If any cJSON step failed, text is null and b empty, so the send below returns -1 and is
        // reported like other failed sends.
        std::string b = text ? text : "";
        cJSON_free(text);
        cJSON_Delete(body);
        r = SendMessageToPASS(1, method, b, true, 5);
    } else {
        method = "get_rtsp_addr";
        r = SendMessageToPASS(0, method, CmdBody(method, true, false), true, 5);
    }
    if (r < 0) {
        TOLM_LOG_ERROR(m_logId, "%sSend %s to UNITDESK failed", m_logPrefix.c_str(), method);
        Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 1);
        return -1;
    }
    m_startMs.store(Now());
    return 0;
}

// A failed address request ends the source, since nothing else would bring a URL. A failed
// keep-alive is only logged here and left to the time-out in GetSourceStatus.
void RtspSourceLive::HandleHttpResponse(unsigned int, const Kirnet::HttpResponsePtr &resp, const std::string &method)
{
    const int status = resp ? resp->statusCode : 0;
    const bool addr = method == "get_rtsp_addr" || method == "get_url";
    if (status != 200) {
        TOLM_LOG_ERROR(m_logId, "%s%s resp error. status:%d", m_logPrefix.c_str(), method.c_str(), status);
        if (addr) {
            Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 1);
            m_state.store(SOURCE_STATE_ENDED);
        }
        return;
    }
    if (method == "keep_alive") {
        HandleKeepAliveHttpResponse(resp->body);
        return;
    }
    if (!addr) return;
    SetTrace(&TolmTraceInfo::inner_set_addr_resp_time, local_time_17());
    int r = method == "get_url" ? GetRTSPURL2(resp) : GetRTSPURL(resp);
    if (r != 0) {
        Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 2);
        m_state.store(SOURCE_STATE_ENDED);
    }
}

// The connected time set here also tells GetSourceStatus that the device was reached. Refusals do
// not arrive here, as OnRtspEvent has handled them.
void RtspSourceLive::HandleRtspEvent(int event)
{
    if (event == RTSP_EVENT_CONNECTED) {
        m_connectedMs.store(Now());
        SetTrace(&TolmTraceInfo::inner_pull_conn_create_time, local_time_17());
        TOLM_LOG_INFO(m_logId, "%sFrom gotURL to connected %lums", m_logPrefix.c_str(),
                      (m_connectedMs.load() - m_gotUrlMs.load()));
    } else if (event == RTSP_EVENT_CLOSED || event == 3) {
        TOLM_LOG_WARN(m_logId, "%sRTSP disconnected", m_logPrefix.c_str());
        Report(TRANSPORT_EVENT_DEVICE_ABORT, 0);
        m_state.store(SOURCE_STATE_ENDED);
    }
}

void RtspSourceLive::HandleStream(int frameType, const unsigned char *data, int len, uint64_t ts,
                                  const RtspMediaMetaData *meta)
{
    // Must come before the packing: it fills m_encodeInfo from this key frame's metadata, which
    // PackTOLM puts into the frame.
    RtspSource::HandleStream(frameType, data, len, ts, meta);
    StreamFramePtr f = PackTOLM(frameType, data, len, ts);
    if (!f) return;
    if (m_stream.OnFrameFromSource(f) == 1) m_stream.SendTraceInfo(GenerateTraceInfo());
}

// Tells unitdesk that the live stream is over, without asking for an answer. ACCESS_TYPE_RTSP
// sources send nothing, just as they send no keep-alives.
void RtspSourceLive::NotifyStop()
{
    if (m_accessType == ACCESS_TYPE_RTSP) return;
    if (SendMessageToPASS(0, "realtime_stop", CmdBody("realtime_stop", false, false), false, 5) < 0)
        TOLM_LOG_ERROR(m_logId, "%sSend realtime_stop to UNITDESK failed", m_logPrefix.c_str());
}

// ------------------------------------------------------------ the factory

std::shared_ptr<MediaSource> make_rtsp_live_source(int logId, const SessionInfo &info, SourceFeed &stream)
{
    return std::make_shared<RtspSourceLive>(logId, stream, info.accessType);
}

}  // namespace Brakmont
