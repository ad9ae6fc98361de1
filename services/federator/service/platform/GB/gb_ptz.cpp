// Steering the cameras behind a lower platform: PTZ commands, zoom into a
// rectangle, presets (set, delete, call, list) and the home position.
// Lower platforms take no patrol commands: those are fixed answers.
#include <cmath>
#include <cstdlib>

#include "gb_manager.h"
#include "jsonint/checked_int.h"
#include "log/log.h"
#include "ptz.h"

namespace federator::gb {

namespace log = svc::log;
using sll = long long;
using ull = unsigned long long;
namespace m = gb28181::manscdp;

Error PlatformGB28181::PTZControl(int64_t task, const std::string &dev, const driver::PTZControl &c)
{
    const std::string id = ID();
    log::Infof("[api] taskid[%lld] recv ptzcontrol: type %lld pan %lld tilt %lld zoom %lld platform: %s device: %s",
               sll(task), sll(c.Type), sll(c.Pan), sll(c.Tilt), sll(c.Zoom), id.c_str(), dev.c_str());
    const auto &ptz = msg::Ptz();
    std::string cmd;
    switch (c.Type) {
    case driver::kPTZMove: cmd = ptz.EncodePTZMove(c.Pan, c.Tilt, c.Zoom); break;
    case driver::kPTZStop: cmd = ptz.EncodePTZMove(0, 0, 0); break;
    case driver::kPTZFocusIris: cmd = ptz.EncodePTZFi(c.Focus, c.Iris); break;
    case driver::kPTZFocusIrisStop: cmd = ptz.EncodePTZFi(0, 0); break;
    case driver::kPTZZoomZone: return DragZoom(task, dev, c);
    case driver::kPTZPresetSet: cmd = ptz.EncodePreset(m::kPtzPresetSet, c.PresetNo); break;
    case driver::kPTZPresetDelete: cmd = ptz.EncodePreset(m::kPtzPresetDelete, c.PresetNo); break;
    case driver::kPTZPresetLocate: cmd = ptz.EncodePreset(m::kPtzPresetCall, c.PresetNo); break;
    default: {
        Error e = svc::Errorf("[%lld] %s %s invalid type: %lld", sll(task), id.c_str(), dev.c_str(), sll(c.Type));
        log::Errorf("%s", e.c_str());
        return e;
    }
    }
    if (cmd.empty()) {
        // A preset number beyond one byte would call another preset.
        Error e = svc::Errorf("[%lld] %s %s invalid preset: %lld", sll(task), id.c_str(), dev.c_str(), sll(c.PresetNo));
        log::Errorf("%s", e.c_str());
        return e;
    }
    return sendDirect(task, dev, m::EncodePtzCtrlReq(NextSN(), dev, cmd));
}

Error PlatformGB28181::DragZoom(int64_t task, const std::string &dev, const driver::PTZControl &c)
{
    log::Infof("[%lld] platform: %s device: %s ptzcontrol: zone %lld,%lld %lldx%lld of %lldx%lld cmd %lld", sll(task),
               ID().c_str(), dev.c_str(), sll(c.X), sll(c.Y), sll(c.W), sll(c.H), sll(c.VideoWidth),
               sll(c.VideoHeight), sll(c.ZoomZoneCmd));
    if (c.ZoomZoneCmd != driver::kPTZDragZoomIn && c.ZoomZoneCmd != driver::kPTZDragZoomOut)
        return svc::Errorf("[%lld] %s %s invalid zoom command: %lld", sll(task), ID().c_str(), dev.c_str(),
                           sll(c.ZoomZoneCmd));
    // The rectangle comes in a frame of 4094 units per axis centred on the
    // picture (X right, Y up); the device wants picture pixels.  A picture
    // of no size gives zeros.  The numbers are the caller's: the sums are
    // taken in doubles, and a pixel past 64 bits refuses the command.
    bool fits = true;
    auto scale = [&fits](double v, int64_t size) -> int64_t {
        if (size <= 0) return 0;
        int64_t px = 0;
        if (!qorv::DoubleToInt(std::trunc(v * static_cast<double>(size) / 4094.0), px)) fits = false;
        return px;
    };
    m::DragZoomItem item;
    // The play window: its length is the picture's width, its width the
    // picture's height.
    item.PlayWinLength = c.VideoWidth;
    item.PlayWinWidth = c.VideoHeight;
    item.MidPointX = scale(static_cast<double>(c.X) + 2047.0, c.VideoWidth);
    item.MidPointY = scale(2047.0 - static_cast<double>(c.Y), c.VideoHeight);
    item.LengthX = scale(std::fabs(static_cast<double>(c.W)), c.VideoWidth);
    item.LengthY = scale(std::fabs(static_cast<double>(c.H)), c.VideoHeight);
    if (!fits)
        return svc::Errorf("[%lld] %s %s invalid zoom zone: %lld,%lld %lldx%lld", sll(task), ID().c_str(), dev.c_str(),
                           sll(c.X), sll(c.Y), sll(c.W), sll(c.H));
    return sendDirect(task, dev, m::EncodeDragZoomReq(NextSN(), dev, c.ZoomZoneCmd == driver::kPTZDragZoomIn, item));
}

Error PlatformGB28181::QueryPresetList(int64_t task, const std::string &dev, driver::PresetList &out)
{
    const std::string id = ID();
    const uint64_t sn = NextSN();
    Collector<m::PresetItem>::EntryPtr entry;
    Error e = m_env->presets.Enter(sn, id, EndpointIP(), dev, task, entry);
    if (e.failed()) return e;
    e = sendDirect(task, dev, m::EncodePresetQueryReq(sn, dev));
    Collector<m::PresetItem>::Entry got;
    if (e.failed()) {
        m_env->presets.WaitAndTake(entry, std::chrono::milliseconds(0), got);
        return e;
    }
    const bool complete = m_env->presets.WaitAndTake(entry, std::chrono::seconds(m_env->requestTimeout), got);
    if (!complete) log::Errorf("%lld device:%s wait channel buf failed:wait timeout", sll(task), dev.c_str());
    if (!got.answered) return Error::New("request timeout and no data");
    log::Infof("[%lld] platform: %s device: %s recv PresetQuery:%zu", sll(task), id.c_str(), dev.c_str(),
               got.items.size());
    out = driver::PresetList();
    for (const auto &i : got.items) {
        driver::PresetInfo p;
        p.Index = i.PresetID;
        p.Name = i.PresetName;
        out.PresetInfos.push_back(std::move(p));
    }
    return Error();
}

void PlatformGB28181Manager::handleRecvPresetList(int64_t task, const sip::IncomingRequestMsg &msg)
{
    m::PresetQueryResp r;
    Error e = m::DecodePresetQueryResp(msg.Body, &r);
    if (e.failed()) {
        log::Errorf("[sip] unmarsh %s failed: %s", m::FilterCRLF(msg.Body.substr(0, 512)).c_str(), e.c_str());
        return;
    }
    // The announced total; text that is not a number counts as none.
    char *endp = nullptr;
    long long num = r.Num.empty() ? 0 : strtoll(r.Num.c_str(), &endp, 10);
    if (r.Num.empty() || *endp != '\0' || num < 0) num = 0;
    const size_t n = r.Items.size();
    Collector<m::PresetItem>::EntryPtr which;
    e = m_env->presets.Add(r.Common.SN, msg.EndpointIp, num, std::move(r.Items), &which);
    if (e.failed()) {
        log::Errorf("[sip] [%lld] device: %s sn: %llu from %s %s", sll(task), r.Common.DeviceID.c_str(),
                    ull(r.Common.SN), msg.EndpointIp.c_str(), e.c_str());
        return;
    }
    log::Infof("[sip] [%lld] device: %s sn: [%llu] recv presetList SumNum:%lld current len:%zu", sll(which->task),
               r.Common.DeviceID.c_str(), ull(r.Common.SN), num, n);
}

Error PlatformGB28181::HomePosition(int64_t task, const std::string &dev, const driver::HomePositionCtl &c)
{
    driver::HomePositionCtl x = c;
    {
        std::shared_lock<std::shared_mutex> g(m_mu);
        auto it = m_homePositions.find(dev);
        if (it != m_homePositions.end()) {
            x.PresetIndex = it->second.PresetIndex;
            x.ResetTime = it->second.ResetTime;
            log::Infof("%lld device:%s find homePositionInfo presetIndex:%lld resetTime:%lld", sll(task), dev.c_str(),
                       sll(x.PresetIndex), sll(x.ResetTime));
        }
    }
    m::HomePositionItem item;
    item.Enabled = x.ActionType;
    item.ResetTime = x.ResetTime;
    item.PresetIndex = x.PresetIndex;
    return sendDirect(task, dev, m::EncodeHomePositionReq(NextSN(), dev, item));
}

Error PlatformGB28181::HomePositionSave(int64_t task, const std::string &dev, const driver::HomePositionCtl &c)
{
    log::Infof("%lld platform:%s device:%s recv HomePosition: preset %lld reset %lld, save first", sll(task),
               ID().c_str(), dev.c_str(), sll(c.PresetIndex), sll(c.ResetTime));
    std::unique_lock<std::shared_mutex> g(m_mu);
    // One setting per device; bounded by the devices the API names.
    if (m_homePositions.size() >= 100000 && !m_homePositions.count(dev)) return Error::New("too many devices");
    m_homePositions[dev] = HomePositionInfo{c.ResetTime, c.PresetIndex};
    return Error();
}

Error PlatformGB28181::GetGuardInfo(int64_t, const std::string &, driver::PtzGuardInfo &out)
{
    // Lower platforms give no way to read it back.
    out = driver::PtzGuardInfo();
    return Error::New("not support");
}

Error PlatformGB28181::QueryPatrolList(int64_t, const std::string &, int64_t, driver::PatrolList &out)
{
    out = driver::PatrolList();
    return Error();
}

}  // namespace federator::gb
