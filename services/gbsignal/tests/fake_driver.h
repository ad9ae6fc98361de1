// A protocol driver for the gateway's tests: holds devices by id, records
// every operation it receives and answers with scripted errors, so the
// command API can be exercised without a protocol layer.
//
// Threads: operations may arrive on any HTTP pool thread; the recorded
// calls are guarded by one mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gbsignal/global/errors.h"
#include "gbsignal/service/framework/device.h"
#include "gbsignal/service/framework/event_notifier.h"

namespace gbtest {

using gbsignal::framework::Error;
namespace fw = gbsignal::framework;

// Stands in for the protocol layer in tests: FakeDriver hands out FakeDevice objects by id, and
// these log each operation they support as a Call and answer from scripted values. A test sets
// fail, sessions and the other public fields, sends a request, then reads calls() to see what
// arrived. result() turns the script into an Error, and sessionOp() adds the rule that the session
// must be held. Operations outside the tested set answer with an error and leave no Call.
struct Call {
    std::string op;
    // Stays 0 for operations that carry no tag, so a test can tell a real tag by its being above
    // 0.
    uint64_t tag = 0;
    std::string session;
    // Filled by SetRealtimeAddr alone, as a copy taken after the answer was written into it.
    fw::MediaSessParam media;
    // Filled by DeviceConfigure alone; other operations leave it at its defaults.
    fw::DeviceConfigParam config;
};

// One scripted device. Its recorded calls and held sessions last as long as the object, so a test
// that needs a clean state needs a new device.
class FakeDevice : public fw::EventNotifier, public fw::Device {
public:
    // The protocol text equals the key under which the tests install the driver.
    explicit FakeDevice(std::string id) { Info.DeviceID = std::move(id); Info.AccessProtocol = "T28181"; }

    // Scripted results by operation name ("" = success).
    std::map<std::string, std::string> fail;
    // Together with ssrc this is the device's answer to SetRealtimeAddr; tests expect both values
    // back in the reply.
    std::string transport = "TCP";
    std::string ssrc = "0100000001";
    std::string recordStart;  // replaces RecordStartTime when set
    std::vector<std::string> sessions;  // sessions held

    // Returns a copy made under the lock, so a test can walk it while requests on other threads
    // add more.
    std::vector<Call> calls() const { std::lock_guard<std::mutex> g(m_mu); return m_calls; }

    // An operation with no entry in fail succeeds.
    Error result(const std::string &op) const
    {
        auto it = fail.find(op);
        return it == fail.end() ? Error() : Error::New(it->second);
    }
    void record(Call c) { std::lock_guard<std::mutex> g(m_mu); m_calls.push_back(std::move(c)); }
    bool has(const std::string &s) const
    {
        for (const auto &x : sessions) if (x == s) return true;
        return false;
    }
    // Shared path of the operations that name an existing session. The call is recorded first, so
    // a refused one shows up too, and a scripted failure takes precedence over a missing session.
    Error sessionOp(const char *op, const std::string &s)
    {
        record({op, 0, s, {}, {}});
        if (auto e = result(op); e.failed()) return e;
        return has(s) ? Error() : gbsignal::global::ErrSessionNotExist;
    }

    // Adding or updating channels answers with one success entry per channel, even when a failure
    // is scripted for the operation.
    Error DeviceConfigure(uint64_t tag, fw::DeviceConfigParam &p) override
    {
        if (p.Type == fw::kAddChannels || p.Type == fw::kUpdateChannels)
            for (const auto &c : p.InOperateChannels)
                p.OutOperateChannels.push_back({c.channel_index, c.channel_id, 0, 1, "Success"});
        // Recorded after the answers were added, so the copy holds both the request and the
        // per-channel results.
        record({"DeviceConfigure", tag, "", {}, p});
        return result("DeviceConfigure");
    }
    // Operations no test relies on return an error, so a request routed here by mistake shows up
    // as a failure.
    Error DeviceControl(uint64_t, const fw::DeviceCtrlParam &) override { return Error::New("unused"); }
    Error DownloadStop(const std::string &) override { return Error::New("unused"); }
    Error GetRecordList(uint64_t, const fw::RecordQueryParam &, fw::RecordsList &) override { return Error::New("unused"); }
    Error GetRtspAddr(fw::MediaSessParam &) override { return Error::New("unused"); }
    Error MediaAllClose(uint64_t tag) override
    {
        record({"MediaAllClose", tag, "", {}, {}});
        // The sessions are dropped even if an error is scripted for this operation.
        sessions.clear();
        return result("MediaAllClose");
    }
    // Writes RecordStartTime only on success and with recordStart set; otherwise the caller's
    // struct is left as it came.
    Error MediaKeepalive(fw::MediaKeepaliveParam &p) override
    {
        Error e = sessionOp("MediaKeepalive", p.SessID);
        if (e.ok() && !recordStart.empty()) p.RecordStartTime = recordStart;
        return e;
    }
    Error PTZGuardCtrl(uint64_t, const fw::PTZGuardParam &) override { return Error::New("unused"); }
    Error PTZMoveFICtrl(uint64_t, const fw::PTZMoveFICtrlParam &) override { return Error::New("unused"); }
    Error PTZPatrolCtrl(uint64_t, fw::PTZPatrolCtrlParam &) override { return Error::New("unused"); }
    Error PTZPresetCtrl(uint64_t, const fw::PTZPresetCtrlParam &) override { return Error::New("unused"); }
    Error PTZQueryPatrols(uint64_t, int64_t, int64_t, fw::PTZPatrolList &) override { return Error::New("unused"); }
    Error PTZQueryPresets(uint64_t, int64_t, fw::PTZPresetList &) override { return Error::New("unused"); }
    Error PTZZoomZoneCtrl(uint64_t, const fw::PTZZoomZoneParam &) override { return Error::New("unused"); }
    Error PlayStart(const std::string &s) override { return sessionOp("PlayStart", s); }
    Error PlaybackCtrl(const fw::PlaybackCtrlParam &) override { return Error::New("unused"); }
    Error RealtimeStop(const std::string &s) override { return sessionOp("RealtimeStop", s); }
    Error ReqIFrame(const std::string &s) override { return sessionOp("ReqIFrame", s); }
    Error SetDownloadAddr(uint64_t, fw::MediaSessParam &) override { return Error::New("unused"); }
    Error SetPlaybackAddr(uint64_t, fw::MediaSessParam &) override { return Error::New("unused"); }
    // A scripted failure is checked first, then a session already held. Only a success writes the
    // answer and adds the session, so a second call with the same id fails with
    // ErrSessionAlreadyExist.
    Error SetRealtimeAddr(uint64_t tag, fw::MediaSessParam &p) override
    {
        Error e = result("SetRealtimeAddr");
        if (e.ok() && has(p.SessID)) e = gbsignal::global::ErrSessionAlreadyExist;
        if (e.ok()) {
            p.StreamTransportMode = transport;
            p.SSRC = ssrc;
            sessions.push_back(p.SessID);
        }
        // Comes last so that the recorded media includes the transport and SSRC; failed calls are
        // recorded as well.
        record({"SetRealtimeAddr", tag, p.SessID, p, {}});
        return e;
    }
    Error SetTalkAddr(uint64_t, fw::MediaSessParam &) override { return Error::New("unused"); }
    Error TalkStart(uint64_t, const std::string &) override { return Error::New("unused"); }
    Error TalkStop(const std::string &) override { return Error::New("unused"); }

private:
    // Mutable so that the const calls() can lock it.
    mutable std::mutex m_mu;
    std::vector<Call> m_calls;
};

// Holds the devices for one test. Adding a device through the driver interface succeeds without
// storing anything; tests use add() for that.
class FakeDriver : public fw::DeviceDriver {
public:
    // Shared pointers let a test go on reading a device after DeleteDevice has taken it out of the
    // map.
    std::map<std::string, std::shared_ptr<FakeDevice>> devices;
    std::string initError;
    int inits = 0;
    std::vector<std::string> deleted;

    // An id already present gets a fresh device with no sessions or calls, and pointers to the
    // former one no longer refer to what the driver hands out.
    std::shared_ptr<FakeDevice> add(const std::string &id)
    {
        auto d = std::make_shared<FakeDevice>(id);
        devices[id] = d;
        return d;
    }
    Error AddDevice(uint64_t, const fw::DeviceInfo &) override { return Error(); }
    Error DeleteDevice(uint64_t, const std::string &id) override
    {
        // Noted before the lookup, so attempts on unknown ids are listed too.
        deleted.push_back(id);
        return devices.erase(id) ? Error() : gbsignal::global::ErrDeviceNotExist;
    }
    Error FindDevice(const std::string &id, std::shared_ptr<fw::Device> &out) override
    {
        auto it = devices.find(id);
        // An unknown id leaves out untouched.
        if (it == devices.end()) return gbsignal::global::ErrDeviceNotExist;
        out = it->second;
        return Error();
    }
    Error HandleIncomingEvent(const std::string &) override { return Error(); }
    Error Init() override
    {
        // Counted before the outcome is decided, so failed starts are included.
        ++inits;
        return initError.empty() ? Error() : Error::New(initError);
    }
};

}  // namespace gbtest
