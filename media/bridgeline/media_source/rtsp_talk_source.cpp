#include "media_source/rtsp_talk_source.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "base/tolm_log.h"
#include "jsonint/checked_int.h"
#include "transport/transport_events.h"
#include "transport/unitdesk_client.h"

namespace Brakmont {

namespace {

std::mutex g_transportMutex;
TalkTransport g_transport;

constexpr int kPortAttempts = 11;

}  // namespace

void set_talk_transport(const TalkTransport &t)
{
    std::lock_guard<std::mutex> g(g_transportMutex);
    g_transport = t;
}

TalkTransport talk_transport()
{
    std::lock_guard<std::mutex> g(g_transportMutex);
    return g_transport;
}

bool talk_destination(const std::string &addr, double port, sockaddr_storage *out, socklen_t *len)
{
    if (!(port >= 1 && port <= 65535) || port != std::floor(port)) return false;
    memset(out, 0, sizeof(*out));
    sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(out);
    if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
        const uint32_t a = ntohl(v4->sin_addr.s_addr);
        // Unspecified, broadcast and multicast would spray the client's voice.
        if (a == 0 || a == 0xFFFFFFFFu || (a >> 28) == 0xE) return false;
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)port);
        *len = sizeof(sockaddr_in);
        return true;
    }
    sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
        if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr) || IN6_IS_ADDR_MULTICAST(&v6->sin6_addr)) return false;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)port);
        *len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

bool talk_format(const std::string &codec, int rtpPayload, int sampleRate, TalkFormat *out)
{
    TalkFormat f;
    if (codec.empty() || strcasecmp(codec.c_str(), "g711a") == 0 || strcasecmp(codec.c_str(), "pcma") == 0) {
        f.codec = RTSP_CODEC_G711A;
        f.payloadType = 8;
        f.sampleRate = 8000;
    } else if (strcasecmp(codec.c_str(), "g711u") == 0 || strcasecmp(codec.c_str(), "pcmu") == 0) {
        f.codec = RTSP_CODEC_G711U;
        f.payloadType = 0;
        f.sampleRate = 8000;
    } else if (strcasecmp(codec.c_str(), "aac") == 0) {
        f.codec = RTSP_CODEC_AAC;
        f.payloadType = 97;
        f.sampleRate = sampleRate > 0 ? sampleRate : 16000;
    } else {
        return false;
    }
    // G.711 has static payload types; a dynamic one may be named.
    if (f.codec == RTSP_CODEC_AAC && rtpPayload >= 96 && rtpPayload <= 127) f.payloadType = rtpPayload;
    *out = f;
    return true;
}

void build_talk_rtp(const TalkFormat &f, bool marker, uint16_t seq, uint64_t ms, uint32_t ssrc,
                    const unsigned char *data, int len, std::vector<unsigned char> *out)
{
    build_talk_rtp_at(f, marker, seq, (uint32_t)(ms * (uint64_t)f.sampleRate / 1000), ssrc, data, len, out);
}

void build_talk_rtp_at(const TalkFormat &f, bool marker, uint16_t seq, uint32_t ts, uint32_t ssrc,
                       const unsigned char *data, int len, std::vector<unsigned char> *out)
{
    out->resize(12 + (size_t)(len > 0 ? len : 0));
    unsigned char *p = out->data();
    p[0] = 0x80;
    p[1] = (unsigned char)((marker ? 0x80 : 0) | (f.payloadType & 0x7F));
    p[2] = (unsigned char)(seq >> 8);
    p[3] = (unsigned char)seq;
    p[4] = (unsigned char)(ts >> 24);
    p[5] = (unsigned char)(ts >> 16);
    p[6] = (unsigned char)(ts >> 8);
    p[7] = (unsigned char)ts;
    p[8] = (unsigned char)(ssrc >> 24);
    p[9] = (unsigned char)(ssrc >> 16);
    p[10] = (unsigned char)(ssrc >> 8);
    p[11] = (unsigned char)ssrc;
    if (len > 0) memcpy(p + 12, data, (size_t)len);
}

RtspSourceTalk::RtspSourceTalk(int logId, SourceFeed &stream, int accessType) : RtspSource(logId, stream, accessType)
{
}

RtspSourceTalk::~RtspSourceTalk()
{
    // The talk_stop notice went out with NotifyDestroy (the stream is being
    // destroyed here and takes no more calls).
    CloseUdp();
    CloseRtspHandle();
    TOLM_LOG_INFO(m_logId, "%sRtspSourceTalk destructor ended", m_logPrefix.c_str());
}

int RtspSourceTalk::OpenUdp()
{
    TalkTransport t = talk_transport();
    if (!t.borrowUdpPort) return -1;
    for (int i = 0; i < kPortAttempts; ++i) {
        const uint16_t port = t.borrowUdpPort();
        if (port == 0) {
            TOLM_LOG_ERROR(m_logId, "%sUDP port pool exhausted", m_logPrefix.c_str());
            return -1;
        }
        int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bool v6 = fd >= 0;
        if (fd < 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int r = -1;
        if (fd >= 0 && v6) {
            int off = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(port);
            r = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        } else if (fd >= 0) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(port);
            r = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        }
        if (r == 0) {
            m_fd = fd;
            m_fdV6 = v6;
            m_port = port;
            TOLM_LOG_INFO(m_logId, "%sCreate udp socket succeed:%d", m_logPrefix.c_str(), port);
            return 0;
        }
        if (fd >= 0) ::close(fd);
        if (t.returnUdpPort) t.returnUdpPort(port);
    }
    TOLM_LOG_ERROR(m_logId, "%sCreate udp socket failed", m_logPrefix.c_str());
    return -1;
}

void RtspSourceTalk::CloseUdp()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (m_port != 0) {
        TalkTransport t = talk_transport();
        if (t.returnUdpPort) t.returnUdpPort(m_port);
        m_port = 0;
    }
}

int RtspSourceTalk::Start(const SessionInfo &info)
{
    m_sessionInfo = info;
    m_logPrefix = "[" + std::to_string(m_logId) + "][" + m_sourceName + "] devid:" + info.deviceId +
                  ", chl:" + std::to_string(info.channelId) + ", st:" + std::to_string(info.streamType) +
                  ", mode:" + info.playMode + ", ";
    SetTrace(&TolmTraceInfo::inner_set_addr_req_time, local_time_17());
    std::string method, body;
    if (Platform()) {
        method = "set_talk_addr";
        TalkTransport t = talk_transport();
        std::string serverIp = t.wanAddr;
        if (strcasecmp(info.pushNetType.c_str(), "LAN") == 0) {
            TOLM_LOG_INFO(m_logId, "%sDevice is in LAN", m_logPrefix.c_str());
            serverIp = t.lanAddr;
        }
        if (serverIp.empty()) {
            TOLM_LOG_ERROR(m_logId, "%sno address to offer the device for talk", m_logPrefix.c_str());
            return -1;
        }
        if (OpenUdp() != 0) return -1;
        cJSON *param = cJSON_CreateObject();
        if (param == nullptr) return -1;
        cJSON_AddStringToObject(param, "session_id", info.sessionId.c_str());
        cJSON_AddStringToObject(param, "device_id", info.deviceId.c_str());
        cJSON_AddNumberToObject(param, "channel_index", info.channelId);
        cJSON_AddNumberToObject(param, "stream_id", info.streamType);
        cJSON_AddStringToObject(param, "play_mode", "talk");
        cJSON_AddStringToObject(param, "server_ip", serverIp.c_str());
        cJSON_AddNumberToObject(param, "server_port", m_port);
        cJSON_AddNumberToObject(param, "transport", 1);
        body = unitdesk_cmd_body(method, param);
    } else {
        method = "get_rtsp_addr";
        body = CmdBody(method, true, false);
    }
    if (SendMessageToPASS(0, method, body, true, 5) < 0) {
        TOLM_LOG_ERROR(m_logId, "%sSend %s to UNITDESK failed", m_logPrefix.c_str(), method.c_str());
        Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 1);
        return -1;
    }
    m_startMs.store(Now());
    return 0;
}

void RtspSourceTalk::HandleHttpResponse(unsigned int, const Kirnet::HttpResponsePtr &resp, const std::string &method)
{
    const int status = resp ? resp->statusCode : 0;
    if (status != 200) {
        TOLM_LOG_ERROR(m_logId, "%s%s resp error. status:%d", m_logPrefix.c_str(), method.c_str(), status);
        if (method == "get_rtsp_addr") {
            Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 1);
            m_state.store(SOURCE_STATE_ENDED);
        }
        return;
    }
    if (method == "keep_alive") {
        HandleKeepAliveHttpResponse(resp->body);
    } else if (method == "get_rtsp_addr" && !Platform()) {
        if (GetRTSPURL(resp) != 0) {
            Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 2);
            m_state.store(SOURCE_STATE_ENDED);
        }
    } else if (method == "set_talk_addr" && Platform()) {
        HandleTalkAddr(resp);
    }
}

void RtspSourceTalk::HandleTalkAddr(const Kirnet::HttpResponsePtr &resp)
{
    SetTrace(&TolmTraceInfo::inner_set_addr_resp_time, local_time_17());
    cJSON *root = cJSON_ParseWithLength(resp->body.data(), resp->body.size());
    auto fail = [&](const std::string &why) {
        TOLM_LOG_ERROR(m_logId, "%sset_talk_addr resp error:%s", m_logPrefix.c_str(), why.c_str());
        Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 2);
        m_state.store(SOURCE_STATE_ENDED);
        cJSON_Delete(root);
    };
    if (!cJSON_IsObject(root)) return fail("status:200, not JSON");
    int code = -1;
    const cJSON *c = cJSON_GetObjectItemCaseSensitive(root, "code");
    const cJSON *err = cJSON_GetObjectItemCaseSensitive(root, "error");
    const cJSON *ec = cJSON_IsObject(err) ? cJSON_GetObjectItemCaseSensitive(err, "errorcode") : nullptr;
    // A code that is no whole number inside int leaves -1: refused.
    if (cJSON_IsNumber(c))
        qorv::DoubleToInt(c->valuedouble, code);
    else if (cJSON_IsNumber(ec))
        qorv::DoubleToInt(ec->valuedouble, code);
    if (code != 0) return fail(std::to_string(code));
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(root, "result");
    if (!cJSON_IsObject(result)) return fail("0, no result");
    const cJSON *ip = cJSON_GetObjectItemCaseSensitive(result, "das_ip");
    if (cJSON_IsString(ip) && ip->valuestring) m_sessionInfo.dasIp = ip->valuestring;
    const cJSON *dp = cJSON_GetObjectItemCaseSensitive(result, "das_port");
    if (cJSON_IsNumber(dp) && dp->valuedouble >= 0 && dp->valuedouble <= 65535) m_sessionInfo.dasPort = (int)dp->valuedouble;
    const cJSON *idc = cJSON_GetObjectItemCaseSensitive(result, "das_idc_id");
    if (cJSON_IsString(idc) && idc->valuestring) m_sessionInfo.dasIdcId = idc->valuestring;
    const cJSON *addr = cJSON_GetObjectItemCaseSensitive(result, "client_addr");
    const cJSON *port = cJSON_GetObjectItemCaseSensitive(result, "client_port");
    sockaddr_storage dest;
    socklen_t destLen = 0;
    if (!cJSON_IsString(addr) || addr->valuestring == nullptr || !cJSON_IsNumber(port) ||
        !talk_destination(addr->valuestring, port->valuedouble, &dest, &destLen))
        return fail("0, no usable client_addr/client_port");
    const cJSON *codec = cJSON_GetObjectItemCaseSensitive(result, "audio_codec");
    const cJSON *pt = cJSON_GetObjectItemCaseSensitive(result, "rtp_payload");
    const cJSON *rate = cJSON_GetObjectItemCaseSensitive(result, "sample_rate");
    int ptValue = -1, rateValue = 0;
    if (cJSON_IsNumber(pt)) qorv::DoubleToInt(pt->valuedouble, ptValue);
    if (cJSON_IsNumber(rate)) qorv::DoubleToInt(rate->valuedouble, rateValue);
    TalkFormat fmt;
    if (!talk_format(cJSON_IsString(codec) && codec->valuestring ? codec->valuestring : "", ptValue, rateValue, &fmt))
        return fail("0, audio_codec not supported");
    const cJSON *ssrc = cJSON_GetObjectItemCaseSensitive(result, "ssrc");
    uint32_t ssrcValue = 0;
    if (cJSON_IsString(ssrc) && ssrc->valuestring) ssrcValue = (uint32_t)strtoul(ssrc->valuestring, nullptr, 10);
    cJSON_Delete(root);
    if (m_fdV6 && dest.ss_family == AF_INET) {
        // The dual-stack socket reaches an IPv4 peer by its mapped address.
        sockaddr_in v4;
        memcpy(&v4, &dest, sizeof(v4));
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = v4.sin_port;
        v6.sin6_addr.s6_addr[10] = 0xFF;
        v6.sin6_addr.s6_addr[11] = 0xFF;
        memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
        memset(&dest, 0, sizeof(dest));
        memcpy(&dest, &v6, sizeof(v6));
        destLen = sizeof(v6);
    } else if (!m_fdV6 && dest.ss_family == AF_INET6) {
        return fail("0, IPv6 client_addr without an IPv6 socket");
    }
    {
        std::lock_guard<std::mutex> g(m_talkMutex);
        m_dest = dest;
        m_destLen = destLen;
        m_format = fmt;
        m_ssrc = ssrcValue;
        m_marker = true;
        m_cutter.reset((size_t)fmt.sampleRate * kTalkPacketMs / 1000 * (size_t)fmt.channels, fmt.channels);
    }
    TOLM_LOG_INFO(m_logId, "%sset_talk_addr resp succeed, Recv talk media_info:%d/%d/%d, pt:%d", m_logPrefix.c_str(),
                  fmt.codec, fmt.sampleRate, fmt.channels, fmt.payloadType);
    if (!MarkRunning()) {
        TOLM_LOG_WARN(m_logId, "%sset_talk_addr answer for a talk that has ended", m_logPrefix.c_str());
        return;
    }
    m_lastKeepAliveRespMs.store(Now());
    DeviceReady();
}

void RtspSourceTalk::DeviceReady()
{
    m_talkReady.store(true);
    m_stream.OnCmdDeviceReadyFromSource();
    // A player's talk client asks right after its handshake, mostly before
    // the device is reached: it learns the format now.
    if (m_talkStartAsked.load()) AnswerTalkStart();
}

void RtspSourceTalk::HandleRtspEvent(int event)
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
    } else if (event == RTSP_EVENT_NO_BACK_CHANNEL) {
        TOLM_LOG_INFO(m_logId, "%sNot support backchannel, starting talk failed", m_logPrefix.c_str());
        Report(TRANSPORT_EVENT_DEVICE_ABORT, 7);
        m_state.store(SOURCE_STATE_ENDED);
    } else if (event == RTSP_EVENT_TALK_READY) {
        m_lastFrameMs.store(Now());
        DeviceReady();
    }
}

int RtspSourceTalk::PushCmdTalkStart(const std::string &)
{
    m_talkStartAsked.store(true);
    if (!m_talkReady.load()) {
        // Answered by DeviceReady: the format is known only then.
        TOLM_LOG_INFO(m_logId, "%sdevice not ready yet, talk start answered once it is", m_logPrefix.c_str());
        return 0;
    }
    return AnswerTalkStart();
}

int RtspSourceTalk::AnswerTalkStart()
{
    if (!m_talkStartAsked.exchange(false)) return 0;  // answered by the other thread
    int rate, channels, codec;
    if (Platform()) {
        std::lock_guard<std::mutex> g(m_talkMutex);
        rate = m_format.sampleRate;
        channels = m_format.channels;
        codec = m_format.codec;
        SetTrace(&TolmTraceInfo::inner_play_start_req_time, local_time_17());
    } else {
        void *h;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            h = m_handle;
        }
        if (h == nullptr) return -1;
        rate = channels = codec = -1;
        int r = RTSP_GetTalkAudioMeta(h, &rate, &channels, &codec);
        if (r < 0) {
            TOLM_LOG_ERROR(m_logId, "%sRTSP_GetTalkAudioMeta failed, ret=%d", m_logPrefix.c_str(), r);
            return r;
        }
        m_talkRate.store(rate > 0 ? rate : 0);
    }
    TOLM_LOG_INFO(m_logId, "%stalk_metadata sampleRate : %d channel: %d codecId : %d", m_logPrefix.c_str(), rate,
                  channels, codec);
    return m_stream.OnCmdTalkStartRespFromSource(rate, channels, codec);
}

int RtspSourceTalk::PushCmdTalkStop(const std::string &)
{
    NotifyStop();
    CloseRtspHandle();
    return 0;
}

int RtspSourceTalk::PushFrame(int, const unsigned char *data, int len, uint64_t timestamp)
{
    if (!m_talkReady.load(std::memory_order_acquire) || data == nullptr || len <= 0) return -1;
    if (!Platform()) {
        void *h;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            h = m_handle;
        }
        if (h == nullptr) return -1;
        m_lastFrameMs.store(Now());
        // The stream's time stamps are milliseconds; RTP counts the clock.
        const int rate = m_talkRate.load();
        const uint64_t ts = rate > 0 ? timestamp * (uint64_t)rate / 1000 : timestamp;
        return RTSP_PushAudioFrame(h, data, len, (unsigned int)ts);
    }
    m_lastFrameMs.store(Now());
    std::lock_guard<std::mutex> g(m_talkMutex);
    if (m_fd < 0) return -1;
    const uint32_t ts = (uint32_t)(timestamp * (uint64_t)m_format.sampleRate / 1000);
    if (m_format.codec == RTSP_CODEC_AAC) {
        SendTalkPacket(data, (size_t)len, ts);  // one AAC frame a packet
        return 0;
    }
    m_cutter.push(data, (size_t)len, ts,
                  [this](const uint8_t *p, size_t n, uint32_t t) { SendTalkPacket(p, n, t); });
    return 0;
}

void RtspSourceTalk::SendTalkPacket(const unsigned char *data, size_t len, uint32_t rtpTimestamp)
{
    build_talk_rtp_at(m_format, m_marker, (uint16_t)m_seq, rtpTimestamp, m_ssrc, data, (int)len, &m_rtp);
    m_marker = false;
    ++m_seq;
    ::sendto(m_fd, m_rtp.data(), m_rtp.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&m_dest), m_destLen);
}

void RtspSourceTalk::FlushTalk()
{
    if (!Platform()) return;
    std::lock_guard<std::mutex> g(m_talkMutex);
    if (m_fd < 0 || !m_talkReady.load()) return;
    m_cutter.flush([this](const uint8_t *p, size_t n, uint32_t t) { SendTalkPacket(p, n, t); });
}

void RtspSourceTalk::NotifyStop()
{
    FlushTalk();  // the end of the talk goes out before it is over
    if (!m_talkReady.exchange(false)) return;
    m_stream.OnCmdTalkStopRespFromSource();
    if (SendMessageToPASS(0, "talk_stop", CmdBody("talk_stop", false, false), false, 5) < 0)
        TOLM_LOG_ERROR(m_logId, "%sSend talk_stop to UNITDESK failed", m_logPrefix.c_str());
}

std::shared_ptr<MediaSource> make_rtsp_talk_source(int logId, const SessionInfo &info, SourceFeed &stream)
{
    return std::make_shared<RtspSourceTalk>(logId, stream, info.accessType);
}

}  // namespace Brakmont
