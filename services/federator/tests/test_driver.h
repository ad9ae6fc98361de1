// A platform driver for the gateway's tests: it holds platforms added by
// the test or by add_platform, records every operation called on them with
// its arguments (one text per call, "Op(arg,arg)"), fills the records the
// way a real driver does with values the test can check, and fails an
// operation the test names.
//
// Threads: the API calls it from its pool threads; every member locks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "federator/service/driver/driver.h"

namespace federator::test {

using driver::Error;

class TestPlatform : public driver::Platform, public driver::PlatformBase {
public:
    explicit TestPlatform(const std::string &id, const std::string &network = "")
    {
        Info.PlatformID = id;
        Info.Network = network;
    }
    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_calls;
    }
    void ClearCalls()
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_calls.clear();
    }
    // The operation `op` fails with `text` from now on.
    void Fail(const std::string &op, const std::string &text)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_fail[op] = text;
    }
    // Record lists answered per window start (fourteen digits).
    void SetRecords(const std::string &windowStart, std::vector<driver::RecordFile> files)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_records[windowStart] = std::move(files);
    }

    Error AddPatrol(int64_t, const std::string &dev, int64_t ch, int64_t &idx) override
    {
        idx = 7;
        return call("AddPatrol(" + dev + "," + std::to_string(ch) + ")");
    }
    Error AddPresetToPatrol(int64_t, const std::string &dev, const driver::PatrolInfo &p) override
    {
        return call("AddPresetToPatrol(" + dev + "," + std::to_string(p.Index) + "," +
                    std::to_string(p.PresetList.at(0).Index) + "," + std::to_string(p.PresetList.at(0).StaySeconds) +
                    ")");
    }
    Error DelPatrol(int64_t, const std::string &dev, const driver::PatrolInfo &p) override
    {
        return call("DelPatrol(" + dev + "," + std::to_string(p.Index) + ")");
    }
    Error DelPresetToPatrol(int64_t, const std::string &dev, const driver::PatrolInfo &p) override
    {
        return call("DelPresetToPatrol(" + dev + "," + std::to_string(p.Index) + "," +
                    std::to_string(p.PresetList.at(0).Index) + ")");
    }
    Error GetDeviceConfig(driver::DeviceConfig &c) override
    {
        c.Basic.Name = "cam \"one\"";
        c.Basic.Expiration = "3600";
        c.Basic.HeartBeatInterval = 60;
        c.Basic.HeartBeatCount = 3;
        return call("GetDeviceConfig(" + c.DeviceID + "," + c.ConfigType + ")");
    }
    Error GetDeviceInfo(driver::DeviceInfo &i) override
    {
        i.Name = "cam";
        i.Manufacturer = "maker";
        i.Model = "m1";
        i.Firmware = "fw-2.1";
        return call("GetDeviceInfo(" + i.DeviceID + ")");
    }
    Error GetDeviceStatus(driver::DeviceStatus &s) override
    {
        s.Online = "ONLINE";
        s.Status = "OK";
        return call("GetDeviceStatus(" + s.DeviceID + ")");
    }
    Error GetGuardInfo(int64_t, const std::string &dev, driver::PtzGuardInfo &g) override
    {
        g = driver::PtzGuardInfo{3, 30, true};
        return call("GetGuardInfo(" + dev + ")");
    }
    driver::PlatformInfo *GetPlatformInfo() override { return &Info; }
    Error GetRecordList(const std::string &dev, const std::string &s, const std::string &e,
                        driver::RecordsList &out) override
    {
        {
            std::lock_guard<std::mutex> g(m_mu);
            auto it = m_records.find(s);
            if (it != m_records.end()) out.Files = it->second;
        }
        return call("GetRecordList(" + dev + "," + s + "," + e + ")");
    }
    Error GetRtspAddr(driver::MediaSessParam &p) override
    {
        p.RTSPUrl = "rtsp://platform/" + p.DeviceID;
        p.Transport = "tcp";
        return call("GetRtspAddr(" + p.DeviceID + "," + p.SessID + "," + p.PlayMode + "," + std::to_string(p.StreamID) +
                    ")");
    }
    Error HomePosition(int64_t, const std::string &dev, const driver::HomePositionCtl &c) override
    {
        return call("HomePosition(" + dev + "," + ctl(c) + ")");
    }
    Error HomePositionSave(int64_t, const std::string &dev, const driver::HomePositionCtl &c) override
    {
        return call("HomePositionSave(" + dev + "," + ctl(c) + ")");
    }
    Error Keepalive(const std::string &sess) override { return call("Keepalive(" + sess + ")"); }
    Error PTZControl(int64_t, const std::string &dev, const driver::PTZControl &c) override
    {
        return call("PTZControl(" + dev + ",type=" + std::to_string(c.Type) + ",pan=" + std::to_string(c.Pan) +
                    ",tilt=" + std::to_string(c.Tilt) + ",zoom=" + std::to_string(c.Zoom) +
                    ",focus=" + std::to_string(c.Focus) + ",iris=" + std::to_string(c.Iris) +
                    ",preset=" + std::to_string(c.PresetNo) + ",name=" + c.PresetName +
                    ",speed=" + std::to_string(c.PresetMoveSpeed) + ",zone=" + std::to_string(c.X) + "/" +
                    std::to_string(c.Y) + "/" + std::to_string(c.W) + "/" + std::to_string(c.H) + "/" +
                    std::to_string(c.VideoWidth) + "/" + std::to_string(c.VideoHeight) +
                    ",zoomcmd=" + std::to_string(c.ZoomZoneCmd) + ",patrol=" + std::to_string(c.PatrolIndex) + ")");
    }
    Error PlayStart(const std::string &sess) override { return call("PlayStart(" + sess + ")"); }
    Error PlaybackPause(const std::string &sess) override { return call("PlaybackPause(" + sess + ")"); }
    Error PlaybackSkip(const std::string &sess, int64_t off) override
    {
        return call("PlaybackSkip(" + sess + "," + std::to_string(off) + ")");
    }
    Error PlaybackSpeed(const std::string &sess, const std::string &speed) override
    {
        return call("PlaybackSpeed(" + sess + "," + speed + ")");
    }
    Error PlaybackStop(const std::string &sess) override { return call("PlaybackStop(" + sess + ")"); }
    Error QueryPatrolList(int64_t, const std::string &dev, int64_t id, driver::PatrolList &out) override
    {
        driver::PatrolInfo a;
        a.Index = 1;
        a.Status = "start";
        a.PresetList = {driver::PresetInfo{2, "door", 10}};
        driver::PatrolInfo b;
        b.Index = 2;
        b.Status = "started";
        out.PatrolInfos = {a, b};
        return call("QueryPatrolList(" + dev + "," + std::to_string(id) + ")");
    }
    Error QueryPresetList(int64_t, const std::string &dev, driver::PresetList &out) override
    {
        out.PresetInfos = {driver::PresetInfo{1, "gate", 0}, driver::PresetInfo{4, "yard", 0}};
        return call("QueryPresetList(" + dev + ")");
    }
    Error RealtimeStop(const std::string &sess) override { return call("RealtimeStop(" + sess + ")"); }
    Error RebootDevice(const std::string &dev) override { return call("RebootDevice(" + dev + ")"); }
    Error ReqIFrame(const std::string &dev) override { return call("ReqIFrame(" + dev + ")"); }
    Error SetDeviceAlarm(const std::string &dev, const std::string &cmd) override
    {
        return call("SetDeviceAlarm(" + dev + "," + cmd + ")");
    }
    Error SetDeviceConfig(const driver::DeviceConfig &c) override
    {
        return call("SetDeviceConfig(" + c.DeviceID + "," + c.ConfigType + "," + c.Basic.Name + "," +
                    c.Basic.Expiration + "," + std::to_string(c.Basic.HeartBeatInterval) + "," +
                    std::to_string(c.Basic.HeartBeatCount) + ")");
    }
    Error SetDeviceGuard(const std::string &dev, const std::string &cmd) override
    {
        return call("SetDeviceGuard(" + dev + "," + cmd + ")");
    }
    Error SetDeviceRecord(const std::string &dev, const std::string &cmd) override
    {
        return call("SetDeviceRecord(" + dev + "," + cmd + ")");
    }
    Error SetPatrolStaySeconds(int64_t, const std::string &dev, const driver::PatrolInfo &p) override
    {
        return call("SetPatrolStaySeconds(" + dev + "," + std::to_string(p.Index) + "," +
                    std::to_string(p.StaySeconds) + ")");
    }
    Error SetPlaybackAddr(driver::MediaSessParam &p) override
    {
        p.StreamTransportMode = "udp";
        p.SSRC = "1100000001";
        return call("SetPlaybackAddr(" + sess(p) + "," + p.PlayMode + "," + p.StartTime + "," + p.EndTime + ")");
    }
    Error SetRealtimeAddr(driver::MediaSessParam &p) override
    {
        p.StreamTransportMode = "tcp";
        p.SSRC = "0100000001";
        return call("SetRealtimeAddr(" + sess(p) + ")");
    }
    void SetStreamTransportMode(int64_t, const std::string &mode) override { call("SetStreamTransportMode(" + mode + ")"); }
    Error SetTalkAddr(driver::MediaSessParam &p) override
    {
        p.ClientIP = "10.1.1.1";
        p.ClientPort = 6000;
        p.StreamTransportMode = "udp";
        p.SSRC = "0100000002";
        p.AudioCode = "PCMA";
        p.RtpPayload = 8;
        return call("SetTalkAddr(" + sess(p) + "," + p.PlayMode + ")");
    }
    Error SubscribeDeviceCatalog(const std::string &platformID, int64_t exp) override
    {
        return call("SubscribeDeviceCatalog(" + platformID + "," + std::to_string(exp) + ")");
    }
    Error SubscribeDeviceEvent(const std::string &dev, int64_t exp) override
    {
        return call("SubscribeDeviceEvent(" + dev + "," + std::to_string(exp) + ")");
    }
    Error TalkStart(const std::string &s) override { return call("TalkStart(" + s + ")"); }
    Error TalkStop(const std::string &s) override { return call("TalkStop(" + s + ")"); }
    Error UpdatePlatformResource(int64_t, const std::string &task) override
    {
        return call("UpdatePlatformResource(" + task + ")");
    }
    void UpdatedPlatformInfo(int64_t) override { call("UpdatedPlatformInfo()"); }

private:
    static std::string ctl(const driver::HomePositionCtl &c)
    {
        return std::to_string(c.ResetTime) + "," + std::to_string(c.PresetIndex) + "," + std::to_string(c.ActionType);
    }
    static std::string sess(const driver::MediaSessParam &p)
    {
        return p.PlatformID + "," + p.DeviceID + "," + p.SessID + "," + p.DUVAddr.IP + ":" +
               std::to_string(p.DUVAddr.Port);
    }
    Error call(const std::string &text)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_calls.push_back(text);
        const std::string op = text.substr(0, text.find('('));
        auto it = m_fail.find(op);
        if (it != m_fail.end()) return Error::New(it->second);
        return Error();
    }
    mutable std::mutex m_mu;
    std::vector<std::string> m_calls;
    std::map<std::string, std::string> m_fail;
    std::map<std::string, std::vector<driver::RecordFile>> m_records;
};

class TestDriver : public driver::Driver {
public:
    std::shared_ptr<TestPlatform> Add(const std::string &id, const std::string &network = "")
    {
        auto p = std::make_shared<TestPlatform>(id, network);
        std::lock_guard<std::mutex> g(m_mu);
        m_platforms[id] = p;
        return p;
    }
    Error AddPlatform(int64_t, const driver::PlatformFields *info) override
    {
        if (!info) return Error::New("invalid param");
        std::lock_guard<std::mutex> g(m_mu);
        if (m_platforms.count(info->PlatformID)) return Error::New("platform already exist");
        auto p = std::make_shared<TestPlatform>(info->PlatformID);
        static_cast<driver::PlatformFields &>(p->Info) = *info;
        m_platforms[info->PlatformID] = p;
        return Error();
    }
    Error DeletePlatform(int64_t, const std::string &id) override
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (!m_platforms.erase(id)) return Error::New("platform not exist");
        return Error();
    }
    Error FindPlatform(const std::string &id, std::shared_ptr<driver::Platform> &out) override
    {
        std::lock_guard<std::mutex> g(m_mu);
        auto it = m_platforms.find(id);
        if (it == m_platforms.end()) return Error::New("not find");
        out = it->second;
        return Error();
    }
    std::shared_ptr<TestPlatform> Get(const std::string &id)
    {
        std::lock_guard<std::mutex> g(m_mu);
        auto it = m_platforms.find(id);
        return it == m_platforms.end() ? nullptr : it->second;
    }
    Error HandleIncomingEvent(const std::string &body) override
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_events.push_back(body);
        return Error();
    }
    std::vector<std::string> Events() const
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_events;
    }
    Error Start() override { return Error(); }
    Error SetGB28181ServerID(int64_t, const std::string &id) override
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_serverID = id;
        return Error();
    }
    std::string ServerID() const
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_serverID;
    }
    // Posters: a platform's callback token and its address.
    void AllowPoster(const std::string &platformID, const std::string &address, const std::string &token)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_posters[token] = {platformID, address};
    }
    bool AcceptEventFrom(const std::string &address, const std::string &token, std::string &platformID) override
    {
        std::lock_guard<std::mutex> g(m_mu);
        platformID.clear();
        auto it = m_posters.find(token);
        if (it == m_posters.end() || it->second.second != address) return false;
        platformID = it->second.first;
        return true;
    }
    // The events handed over, each as "<platform id> <body>".
    Error HandlePlatformEvent(const std::string &platformID, const std::string &body) override
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_events.push_back(platformID + " " + body);
        return Error();
    }

private:
    mutable std::mutex m_mu;
    std::map<std::string, std::shared_ptr<TestPlatform>> m_platforms;
    std::vector<std::string> m_events;
    std::string m_serverID;
    std::map<std::string, std::pair<std::string, std::string>> m_posters;  // token -> platform id, address
};

}  // namespace federator::test
