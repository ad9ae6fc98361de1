// A fake driver for the device layer's tests: a device that records every
// request and answers what the test sets, a device endpoint that records
// the channel calls and can push into the channel, a media-server sink that
// records what reaches it, and a driver record with its factory.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/device_driver.h"
#include "extgate_seams.h"

namespace extgate::test {

class FakeSink : public KeyedMediaSessionSink {
public:
    struct Call {
        std::string what;  // "meta", "data", "event"
        std::string mode;
        std::string session;
        int32_t a = 0;  // data type / event
        int32_t b = 0;  // frame type
        std::string bytes;
        uint64_t ts = 0;
        TOLMMediaMetaData meta;
    };
    int SendMetaData(const std::string &mode, const std::string &session, const TOLMMediaMetaData &m, int) override
    {
        std::lock_guard<std::mutex> l(mu);
        Call c;
        c.what = "meta", c.mode = mode, c.session = session, c.meta = m;
        calls.push_back(c);
        return result;
    }
    int SendMediaData(const std::string &mode, const std::string &session, int32_t dt, int32_t ft,
                      const uint8_t *data, int32_t size, uint64_t ts, const FrameTime *) override
    {
        std::lock_guard<std::mutex> l(mu);
        Call c;
        c.what = "data", c.mode = mode, c.session = session, c.a = dt, c.b = ft, c.ts = ts;
        c.bytes.assign(reinterpret_cast<const char *>(data), static_cast<size_t>(size));
        calls.push_back(c);
        return result;
    }
    int MediaTransFormEvent(const std::string &mode, const std::string &session, int32_t event) override
    {
        std::lock_guard<std::mutex> l(mu);
        Call c;
        c.what = "event", c.mode = mode, c.session = session, c.a = event;
        calls.push_back(c);
        return result;
    }
    uint64_t GetAllSendBytes() override { return 0; }
    size_t count()
    {
        std::lock_guard<std::mutex> l(mu);
        return calls.size();
    }
    std::vector<Call> all()
    {
        std::lock_guard<std::mutex> l(mu);
        return calls;
    }

    std::mutex mu;
    std::vector<Call> calls;
    int result = 0;
};

// Counts live endpoint objects, so tests see when a channel really goes.
inline std::atomic<int> g_liveEndpoints{0};

class FakeEndpoint : public DeviceMediaChannelEndpointDevice {
public:
    FakeEndpoint() { ++g_liveEndpoints; }
    ~FakeEndpoint() override { --g_liveEndpoints; }
    int32_t OnOpenMediaChannel(DeviceCmdSetRealtimeAddr *) override { ++opens; return openResult; }
    int32_t OnOpenMediaChannel(DeviceCmdSetTalkAddr *cmd) override
    {
        ++opens;
        talkUrl = cmd->talk_url;
        talkStream = cmd->stream_id;
        return openResult;
    }
    int32_t OnCloseMediaChannel() override { ++closes; return closeResult; }
    int32_t OnTalkStart(DeviceCmdTalkStart *) override { ++talkStarts; return 0; }
    int32_t OnVoiceFromClient(DeviceCmdStreamSend *cmd) override
    {
        voice.append(reinterpret_cast<const char *>(cmd->data), static_cast<size_t>(cmd->length));
        return 0;
    }
    std::atomic<int> opens{0}, closes{0}, talkStarts{0};
    int openResult = 0, closeResult = 0;
    std::string talkUrl, voice;
    int talkStream = -1;
};

// What the next endpoint made by the fake driver will answer.
inline int g_nextOpenResult = 0;
inline int g_nextCloseResult = 0;
inline std::shared_ptr<FakeEndpoint> g_lastEndpoint;

inline std::shared_ptr<DeviceMediaChannelEndpointDevice> fakeCreateEndpoint()
{
    auto e = std::make_shared<FakeEndpoint>();
    e->openResult = g_nextOpenResult;
    e->closeResult = g_nextCloseResult;
    g_lastEndpoint = e;
    return e;
}

class FakeDevice : public IDevice {
public:
    int init() override { ++inits; return initResult; }
    int release() override
    {
        ++releases;
        IDevice::release();
        return releaseResult;
    }
    bool isTimerSet() override { return timer; }
    int onTimer() override { ++timers; return 0; }
    int getInitRetryInterval() override { return initRetry; }
    int getReleaseRetryInterval() override { return releaseRetry; }
    int getTimerInterval() override { return timerInterval; }

    int requestPtzMoveStart(DeviceCmdPtzMoveStart *c) override { moveStart = *c; ++calls; return result; }
    int requestPtzMoveStop(DeviceCmdPtzMoveStop *) override { ++calls; return result; }
    int requestPtzFiStart(DeviceCmdPtzFiStart *c) override { fiStart = *c; ++calls; return result; }
    int requestPtzPresetsGet(DeviceCmdPtzPresetsGet *c) override
    {
        ++calls;
        c->presets = presets;
        return result;
    }
    int requestPtzPresetSet(DeviceCmdPtzPresetSet *c) override { presetSet = *c; ++calls; return result; }
    int requestPtzPresetDel(DeviceCmdPtzPresetDel *) override { ++calls; return result; }
    int requestPtzPresetLocate(DeviceCmdPtzPresetLocate *c) override { presetLocate = *c; ++calls; return result; }
    int requestPtzPositionGet(DeviceCmdPtzPositionGet *c) override
    {
        ++calls;
        c->p = 11, c->t = 22, c->z = 33;
        return result;
    }
    int requestPtzZoomZone(DeviceCmdPtzZoomZone *c) override { zoom = *c; ++calls; return result; }
    int getHWInfo(DeviceCmdGetHWInfo *c) override
    {
        ++calls;
        c->sn = deviceId();
        c->firmware = "V5.1";
        return result;
    }
    int rebootDevice(DeviceCmdRebootDevice *) override { ++calls; return result; }
    int requestKeepAlive(DeviceCmdKeepAlive *c) override { keepAlive = *c; ++calls; return 0; }

    std::atomic<int> inits{0}, releases{0}, timers{0}, calls{0};
    int initResult = 0, releaseResult = 0, result = 0;
    bool timer = false;
    int initRetry = 60000, releaseRetry = 60000, timerInterval = 30000;
    std::vector<PresetInfo> presets;
    DeviceCmdPtzMoveStart moveStart;
    DeviceCmdPtzFiStart fiStart;
    DeviceCmdPtzPresetSet presetSet;
    DeviceCmdPtzPresetLocate presetLocate;
    DeviceCmdPtzZoomZone zoom;
    DeviceCmdKeepAlive keepAlive;
};

// Devices the fake driver made, by id (the test reaches them here).
inline std::mutex g_madeMutex;
inline std::map<std::string, std::shared_ptr<FakeDevice>> g_made;
inline int g_driverInitResult = 0;
inline std::atomic<int> g_driverInits{0};

inline std::shared_ptr<IDevice> fakeCreateDevice(const DeviceInfoPtr &info)
{
    auto d = std::make_shared<FakeDevice>();
    std::lock_guard<std::mutex> l(g_madeMutex);
    g_made[info->device_id] = d;
    return d;
}

inline int fakeDriverInit()
{
    ++g_driverInits;
    return g_driverInitResult;
}

inline int fakeSearch(DeviceCmdSearch &) { return 0; }

inline DeviceDriver g_fakeOnvifDriver = {"Onvif", fakeDriverInit, fakeCreateDevice, fakeSearch, fakeCreateEndpoint, {}};
// A driver that lacks the optional entries.
inline DeviceDriver g_fakeBareDriver = {"QuanLoXDQIPDirect", nullptr, nullptr, nullptr, nullptr, {}};

class FakeFactory : public DeviceDriverFactory {
public:
    FakeFactory(const char *name, DeviceDriver *driver) : m_name(name), m_driver(driver) { RegisterFactory(); }
    ~FakeFactory() override { UnregisterFactory(); }
    const char *FactoryName() const override { return m_name; }
    DeviceDriver *CreateDeviceDriver() override { return m_driver; }

private:
    const char *m_name;
    DeviceDriver *m_driver;
};

inline DeviceInfoPtr makeInfo(const std::string &id, const std::string &proto = "Onvif")
{
    auto i = std::make_shared<DeviceInfo>();
    i->device_id = id;
    i->access_protocol = proto;
    i->device_ip = "127.0.0.1";
    i->username = "admin";
    i->password = "s3cret-pass";
    return i;
}

}  // namespace extgate::test
