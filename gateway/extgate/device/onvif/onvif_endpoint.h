// DeviceMediaChannelEndpointOnvif: the ONVIF driver's side of one media
// channel of one camera.  A live channel asks the camera for the stream's
// RTSP URL and pulls it; a talk channel opens the camera's ONVIF audio back
// channel (on the live URL, the "proto=Onvif" parts taken out), announces
// its audio format at talk start and pushes the viewer's audio into it.
// Frames, codec changes and stream events go to the channel.
//
// The endpoint keeps one RTSP session object for its whole life, so a
// close racing a talk push or a late library callback never meets a freed
// session; the destructor closes it and waits for its callbacks.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "device/device_media_channel.h"
#include "onvif_rtsp_session.h"

namespace extgate {

class DeviceMediaChannelEndpointOnvif : public DeviceMediaChannelEndpointDevice,
                                        public extgate::onvif::OnvifRtspSink {
public:
    DeviceMediaChannelEndpointOnvif() = default;
    ~DeviceMediaChannelEndpointOnvif() override;

    int32_t OnOpenMediaChannel(DeviceCmdSetRealtimeAddr *cmd) override;
    int32_t OnOpenMediaChannel(DeviceCmdSetTalkAddr *cmd) override;
    int32_t OnCloseMediaChannel() override;
    int32_t OnGetTalkRtspUrl(DeviceCmdGetTalkURL *cmd, std::string &url) override;
    int32_t OnTalkStart(DeviceCmdTalkStart *cmd) override;
    int32_t OnVoiceFromClient(DeviceCmdStreamSend *cmd) override;

    // Start of the range of later live sessions (0: live, no range).
    void setRelayStartTime(uint64_t unix_seconds);

    // The session's output, on the RTSP library's threads.
    void onStreamMeta(const extgate::onvif::OnvifStreamMeta &meta) override;
    void onFrame(int32_t kind, const uint8_t *data, int32_t size, uint64_t timestamp) override;
    void onStreamEvent(int32_t code) override;

private:
    extgate::onvif::OnvifRtspSession *session(extgate::onvif::RtspChannelType type, const std::string &log);

    std::mutex m_lock;
    std::unique_ptr<extgate::onvif::OnvifRtspSession> m_session;
    uint64_t m_relayStart = 0;
};

}  // namespace extgate
