// CQuanloXdqEndpointDevice: the device side of a media channel of an Xdq
// camera.  A live channel runs one SDK real play of the channel and stream
// asked and turns its callbacks into frames and stream descriptions; a
// talk channel runs one SDK voice talk-back, feeds the players' audio to
// the camera and sends the camera's audio up.
//
// The SDK callbacks carry a key of this endpoint, not its address: the key
// is looked up in a table of live endpoints, so a callback that arrives
// after the close (or after the endpoint is gone) finds nothing.  The
// stream description is written only under the endpoint's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "device/device_media_channel.h"
#include "qlpu_sdk.h"
#include "xdq_driver.h"

namespace extgate {

class CQuanloXdqEndpointDevice : public DeviceMediaChannelEndpointDevice,
                                 public std::enable_shared_from_this<CQuanloXdqEndpointDevice> {
public:
    explicit CQuanloXdqEndpointDevice(const xdq::XdqDriverOptions &options, xdq::QlpuSdk &sdk = xdq::qlpuSdk());
    ~CQuanloXdqEndpointDevice() override;

    int32_t OnOpenMediaChannel(DeviceCmdSetRealtimeAddr *cmd) override;
    int32_t OnOpenMediaChannel(DeviceCmdSetTalkAddr *cmd) override;
    int32_t OnCloseMediaChannel() override;
    int32_t OnTalkStart(DeviceCmdTalkStart *cmd) override;
    int32_t OnVoiceFromClient(DeviceCmdStreamSend *cmd) override;

    // The SDK's callbacks (the user value is the endpoint's key).
    static void s_funcRealDataCallBackEx(const uint8_t *data, long len, QlpuFrameInfo *info, void *user);
    static void s_funcVoiceTBCallBack(const uint8_t *data, long len, void *user);

    // What a live stream reports (for tests).
    DeviceMediaMetadata metadata() const;
    double streamFrameRate() const;

private:
    void onRealData(const uint8_t *data, long len, const QlpuFrameInfo &info);
    void onDeviceVoice(const uint8_t *data, long len);
    // The login id of the camera, or -1 (logged) when it is unknown.
    int32_t loginOf(const std::string &deviceId);
    uint64_t registerKey();
    void unregisterKey();
    void dump(const uint8_t *data, long len);
    void stopSessions();

    xdq::XdqDriverOptions m_options;
    xdq::QlpuSdk &m_sdk;
    mutable std::mutex m_mutex;  // the fields below up to m_dump
    DeviceMediaMetadata m_metadata;
    double m_streamFrameRate = 25.0;
    int32_t m_audioRateCode = 0;
    int32_t m_audioEncodeMode = 0;
    uint64_t m_talkSamples = 0;
    FILE *m_dump = nullptr;
    uint64_t m_dumpBytes = 0;
    std::atomic<int32_t> m_playHandle{0};
    std::atomic<uint64_t> m_handleTalk{0};
    std::atomic<int32_t> m_loginID{-1};
    std::atomic<uint64_t> m_key{0};
};

}  // namespace extgate
