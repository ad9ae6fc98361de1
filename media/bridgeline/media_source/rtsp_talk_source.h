// The talk source of bridgeline's streams: a client speaks to a device.  It
// carries no media from the device; it prepares the device side, tells the
// stream when the device is ready and in which audio format, and carries the
// client's audio to the device:
//  - access type 11 (ONVIF): through the RTSP session's audio back channel
//    (get_rtsp_addr with play mode talk, RTSP_PushAudioFrame);
//  - access types 12/13 (the Quanlo platforms): as RTP over UDP from a port
//    of the shell's pool to the address unitdesk names in its set_talk_addr
//    answer.  The packets carry the codec's payload type and time stamps in
//    the codec's clock (sample units), the marker on the first packet of the
//    talk; the audio format comes from the answer (G.711 A-law at 8 kHz when
//    it names none), so talk needs no live viewer of the device.  G.711 is
//    cut into packets of 20 ms whatever the client's frames (the platform
//    names no packet time); the bytes short of a packet wait for the next
//    frame and go out at the talk stop.
//
// Towards an ONVIF camera the library cuts the audio into the packet time
// of the camera's SDP; the time stamps handed to it are in the back
// channel's clock.
//
// A talk destination is used only when it is a literal unicast IPv4/IPv6
// address with a port of 1..65535.  An exhausted port pool (port 0) or a
// shell that gave no talk transport fails the start.
//
// Threads: Start on the thread that starts the stream, answers on the HTTP
// task threads, events on the RTSP library's worker, talk commands and audio
// on the talking sessions' receive threads, NotifyDestroy on the release
// thread.  The destination and format are written before the ready flag is
// released; the RTP buffer and sequence counter are under the talk lock (two
// sessions of one talk link may send).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "media_source/rtsp_source.h"
#include "rtp/payload/rtp-sample-cutter.h"

namespace Brakmont {

// What the service shell gives the talk sources of the Quanlo platforms:
// its UDP port pool and the address offered to the device side.
struct TalkTransport {
    std::function<uint16_t()> borrowUdpPort;  // 0: none left
    std::function<void(uint16_t)> returnUdpPort;
    std::string wanAddr;
    std::string lanAddr;
};
void set_talk_transport(const TalkTransport &t);
TalkTransport talk_transport();

// A destination named by unitdesk: a literal unicast address and a port of
// 1..65535; false for anything else.
bool talk_destination(const std::string &addr, double port, sockaddr_storage *out, socklen_t *len);

// The audio format of the talk: codec in the RtspMediaMetaData numbering,
// RTP payload type and clock.
struct TalkFormat {
    int codec = 1;  // G.711 A-law
    int payloadType = 8;
    int sampleRate = 8000;
    int channels = 1;
};
// From unitdesk's "audio_codec" text ("g711a", "g711u"/"pcmu", "aac") and
// optional "rtp_payload" / "sample_rate"; false for a codec it does not know.
bool talk_format(const std::string &codec, int rtpPayload, int sampleRate, TalkFormat *out);
// One RTP packet: 12-byte header and the audio.  `ms` is the stream's time
// stamp in milliseconds; the header carries it in the codec's clock.
void build_talk_rtp(const TalkFormat &f, bool marker, uint16_t seq, uint64_t ms, uint32_t ssrc,
                    const unsigned char *data, int len, std::vector<unsigned char> *out);
// The same with the time stamp already in the codec's clock.
void build_talk_rtp_at(const TalkFormat &f, bool marker, uint16_t seq, uint32_t rtpTimestamp, uint32_t ssrc,
                       const unsigned char *data, int len, std::vector<unsigned char> *out);
// Platform talk packets of G.711: 20 ms each.
constexpr int kTalkPacketMs = 20;

class RtspSourceTalk : public RtspSource {
public:
    RtspSourceTalk(int logId, SourceFeed &stream, int accessType);
    ~RtspSourceTalk() override;

    int Start(const SessionInfo &info) override;
    void HandleHttpResponse(unsigned int id, const Kirnet::HttpResponsePtr &resp, const std::string &method) override;
    int PushCmdTalkStart(const std::string &req) override;
    int PushCmdTalkStop(const std::string &req) override;
    int PushFrame(int type, const unsigned char *data, int len, uint64_t timestamp) override;
    int PushCmdPlaySpeed(const std::string &, int) override { return 0; }
    int PushCmdPlaySkip(int) override { return 0; }
    int PushCmdPlayStartTime(uint64_t, uint64_t) override { return 0; }

protected:
    void NotifyStop() override;
    void HandleRtspEvent(int event) override;
    void HandleStream(int, const unsigned char *, int, uint64_t, const RtspMediaMetaData *) override {}

private:
    bool Platform() const { return m_accessType == ACCESS_TYPE_NVX_LITE || m_accessType == ACCESS_TYPE_NVX_PRO; }
    // One platform talk packet to the device (under m_talkMutex).
    void SendTalkPacket(const unsigned char *data, size_t len, uint32_t rtpTimestamp);
    // Sends the platform talk audio that waits for a whole packet.
    void FlushTalk();
    int OpenUdp();
    void CloseUdp();
    void HandleTalkAddr(const Kirnet::HttpResponsePtr &resp);
    // Device ready: the ready notice, then the answer to a talk start that
    // came before it.
    void DeviceReady();
    // Answers the client's talk start with the device's talk format, once
    // per talk start asked.
    int AnswerTalkStart();

    // Written by the thread that learns of the device (unitdesk's answer or
    // the RTSP library's event) and read by the session's receive thread:
    // both flags are sequentially consistent, so that of a talk start and
    // the device's readiness arriving at once one side always answers.
    std::atomic<bool> m_talkReady{false};
    std::atomic<bool> m_talkStartAsked{false};
    std::mutex m_talkMutex;
    std::vector<unsigned char> m_rtp;
    uint32_t m_seq = 0;
    bool m_marker = true;
    TalkFormat m_format;
    uint32_t m_ssrc = 0;
    RtpSampleCutter m_cutter;  // G.711 of the platform talk, set with the format
    // The back channel's clock (ONVIF), from the talk-start answer; 0 until
    // then (the time stamps then go as they came).
    std::atomic<int> m_talkRate{0};
    int m_fd = -1;
    bool m_fdV6 = false;
    uint16_t m_port = 0;
    sockaddr_storage m_dest{};
    socklen_t m_destLen = 0;
};

}  // namespace Brakmont
