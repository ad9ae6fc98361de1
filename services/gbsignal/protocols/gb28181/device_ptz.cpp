// A device's PTZ operations: each turns one request into one MANSCDP
// DeviceControl to the channel (the preset list also waits for the
// device's answer).  Patrols are not carried to GB28181 devices.
#include <cmath>
#include "gbsignal/utils/log_ints.h"
#include "gbsignal/utils/utils.h"

#include "gb_device.h"
#include "gbsignal/config/config.h"
#include "log/log.h"

namespace gb28181 {

namespace log = svc::log;
namespace global = gbsignal::global;
using svc::Error;

namespace {

using gbsignal::utils::ull;
using gbsignal::utils::sll;

// The value counts as seconds in PTZQueryPresets. It is read anew for each query, so a changed
// setting applies to the next one, and zero or a negative number falls back to the default rather
// than ending the wait at once.
int64_t requestTimeout()
{
    auto &c = gbsignal::config::GetConfig();
    std::shared_lock lk(c.lock);
    int64_t t = c.GBOptionParam.RequestTimeout;
    return t > 0 ? t : gbsignal::config::kDefaultRequestTimeout;
}

Error unknownType(int64_t type) { return svc::Errorf("Unknown PTZ type:%lld", sll(type)); }

}  // namespace

// Types 0 and 2 carry the request's own values. Types 1 and 3 encode all zeros and ignore whatever
// values the request holds, which makes them the stops of 0 and 2. An unknown type returns before
// anything is sent.
Error gbDeviceImpl::PTZMoveFICtrl(uint64_t tag, const fw::PTZMoveFICtrlParam &p)
{
    gbVideoChannel c;
    Error err = findChannelByIDX(p.ChannelID, &c);
    if (err.failed()) return err;
    std::string code;
    switch (p.Type) {
    case 0: code = manscdp::PTZEncodeMove(p.Pan, p.Tilt, p.Zoom); break;
    case 1: code = manscdp::PTZEncodeMove(0, 0, 0); break;
    case 2: code = manscdp::PTZEncodeFi(p.Focus, p.Iris); break;
    case 3: code = manscdp::PTZEncodeFi(0, 0); break;
    default: return unknownType(p.Type);
    }
    log::Infof("%s tag:%llu,dev:%s,chn:%s,type:%lld,pan:%lld,tilt:%lld,zoom:%lld,focus:%lld,iris:%lld,cmd:%s",
               "[gbDeviceImpl]PTZMoveFICtrl", ull(tag), m_id.c_str(), c.id.c_str(), sll(p.Type), sll(p.Pan),
               sll(p.Tilt), sll(p.Zoom), sll(p.Focus), sll(p.Iris), code.c_str());
    // With true the call blocks until the device answers the MESSAGE, and a status other than 200
    // comes back as an error.
    return sendMESSAGE(tag, manscdp::EncodePtzCtrlReq(tag, c.id, code), true);
}

// Maps the request's type to the preset action: 5 sets, 7 deletes and 8 calls. Type and number are
// both checked before encoding, so preset 256 is refused instead of going out as 0.
Error gbDeviceImpl::PTZPresetCtrl(uint64_t tag, const fw::PTZPresetCtrlParam &p)
{
    gbVideoChannel c;
    Error err = findChannelByIDX(p.ChannelID, &c);
    if (err.failed()) return err;
    int64_t kind;
    switch (p.Type) {
    case 5: kind = manscdp::kPtzPresetSet; break;
    case 7: kind = manscdp::kPtzPresetDelete; break;
    case 8: kind = manscdp::kPtzPresetCall; break;
    default: return unknownType(p.Type);
    }
    // Preset numbers are one byte on the wire: a number outside 0-255 would
    // silently name another preset.
    if (p.PresetNo < 0 || p.PresetNo > 255) return svc::Errorf("invalid preset number:%lld", sll(p.PresetNo));
    std::string code = manscdp::PTZEncodePreset(tag, kind, static_cast<uint64_t>(p.PresetNo));
    log::Infof("%s tag:%llu,dev:%s,chn:%s,type:%lld,preset:%lld,cmd:%s", "[gbDeviceImpl]PTZPresetCtrl", ull(tag),
               m_id.c_str(), c.id.c_str(), sll(p.Type), sll(p.PresetNo), code.c_str());
    return sendMESSAGE(tag, manscdp::EncodePtzCtrlReq(tag, c.id, code), true);
}

// Types 9 and 10 are refused, but after the channel lookup, so a wrong channel is reported first.
// Every other type is sent as a home position request.
Error gbDeviceImpl::PTZGuardCtrl(uint64_t tag, const fw::PTZGuardParam &p)
{
    gbVideoChannel c;
    Error err = findChannelByIDX(p.ChannelID, &c);
    if (err.failed()) return err;
    if (p.Type == 9 || p.Type == 10) return global::ErrUnsupportMethod;
    manscdp::HomePositionItem item;
    // The && binds tighter than the ?:, so this gives 1 for type 11 with Enable set and 0 for
    // anything else. The stay time and preset are sent in both cases.
    item.Enabled = p.Type == 11 && p.Enable ? 1 : 0;
    item.ResetTime = p.StaySecond;
    item.PresetIndex = p.PresetNo;
    log::Infof("%s tag:%llu,dev:%s,chn:%s,type:%lld,enabled:%lld,resetTime:%lld,preset:%lld",
               "[gbDeviceImpl]PTZGuardCtrl", ull(tag), m_id.c_str(), c.id.c_str(), sll(p.Type), sll(item.Enabled),
               sll(item.ResetTime), sll(item.PresetIndex));
    return sendMESSAGE(tag, manscdp::EncodeHomePositionReq(tag, c.id, item), true);
}

// Example for a 1920x1080 picture: X 1000 gives (1000+2047)*1920/4094 = 1428 and Y 1000 gives
// (2047-1000)*1080/4094 = 276, nearer the top because the y axis is flipped. W 1023 becomes 479
// pixels.
Error gbDeviceImpl::PTZZoomZoneCtrl(uint64_t tag, const fw::PTZZoomZoneParam &p)
{
    gbVideoChannel c;
    Error err = findChannelByIDX(p.ChannelID, &c);
    if (err.failed()) return err;
    if (p.Cmd != 192 && p.Cmd != 193) return unknownType(p.Cmd);
    // A picture without a size cannot be mapped (and would divide by zero).
    if (p.VideoWidth <= 0 || p.VideoHeight <= 0)
        return svc::Errorf("invalid video size:%lldx%lld", sll(p.VideoWidth), sll(p.VideoHeight));
    // The rectangle comes in a centred grid of -2047..2047 (y up); the device
    // wants pixels of the picture from its top left corner.
    const double sx = 4094.0 / static_cast<double>(p.VideoWidth);
    const double sy = 4094.0 / static_cast<double>(p.VideoHeight);
    // Converting a double that does not fit into int64_t is undefined, and huge request values can
    // produce one, so the value is clamped before the cast.
    auto px = [](double v) {
        if (v > 1e15) return static_cast<int64_t>(1e15);
        if (v < -1e15) return static_cast<int64_t>(-1e15);
        return static_cast<int64_t>(v);  // toward zero
    };
    manscdp::DragZoomItem item;
    item.MidPointX = px((static_cast<double>(p.X) + 2047.0) / sx);
    item.MidPointY = px((2047.0 - static_cast<double>(p.Y)) / sy);
    // Width and height may come negative, depending on the direction of the drag; the device gets
    // their size without the sign.
    item.LengthX = px(std::abs(static_cast<double>(p.W)) / sx);
    item.LengthY = px(std::abs(static_cast<double>(p.H)) / sy);
    item.PlayWinLength = p.VideoHeight;
    item.PlayWinWidth = p.VideoWidth;
    log::Infof("%s tag:%llu,dev:%s,chn:%s,cmd:%lld,x:%lld,y:%lld,w:%lld,h:%lld,video:%lldx%lld",
               "[gbDeviceImpl]PTZZoomZoneCtrl", ull(tag), m_id.c_str(), c.id.c_str(), sll(p.Cmd), sll(p.X), sll(p.Y),
               sll(p.W), sll(p.H), sll(p.VideoWidth), sll(p.VideoHeight));
    return sendMESSAGE(tag, manscdp::EncodeDragZoomReq(tag, c.id, p.Cmd == 192, item), true);
}

// Answers success without looking up the channel or sending anything; the debug line is the one
// trace of the request.
Error gbDeviceImpl::PTZPatrolCtrl(uint64_t tag, fw::PTZPatrolCtrlParam &p)
{
    log::Debugf("%s tag:%llu,dev:%s,chn:%lld,patrol:%lld,type:%lld not carried to the device",
                "[gbDeviceImpl]PTZPatrolCtrl", ull(tag), m_id.c_str(), sll(p.ChannelID), sll(p.PatrolId),
                sll(p.Type));
    return {};
}

Error gbDeviceImpl::PTZQueryPatrols(uint64_t, int64_t, int64_t, fw::PTZPatrolList &)
{
    return global::ErrUnsupportMethod;
}

// Blocks twice: first for the device's 200 to the query, then up to requestTimeout() seconds for
// the preset list, which arrives as a message of its own.
Error gbDeviceImpl::PTZQueryPresets(uint64_t tag, int64_t channelIndex, fw::PTZPresetList &out)
{
    const char *prefix = "[gbDeviceImpl]PTZQueryPresets";
    gbVideoChannel c;
    Error err = findChannelByIDX(channelIndex, &c);
    if (err.failed()) return err;
    // Only this device may answer (the waiter checks the sender).
    auto waiter = std::make_shared<ResponseWaiter>(m_id);
    // Filed before the query goes out, because the list can arrive before sendMESSAGE returns. The
    // query carries the same tag as its number. Each way out after this point drops the waiter
    // again.
    err = m_mgr.addWaiter(tag, waiter);
    if (err.failed()) return err;
    err = sendMESSAGE(tag, manscdp::EncodePresetQueryReq(tag, c.id), true);
    if (err.failed()) {
        m_mgr.dropWaiter(tag);
        return err;
    }
    std::string body;
    err = waiter->Wait(std::chrono::seconds(requestTimeout()), &body);
    m_mgr.dropWaiter(tag);
    if (err.failed()) return err;
    manscdp::PresetQueryResp r;
    err = manscdp::DecodePresetQueryResp(body, &r);
    if (err.failed()) {
        log::Warnf("%s tag:%llu,parse fail:%s,body:%s", prefix, ull(tag), err.c_str(),
                   gbsignal::utils::LogField(body, gbsignal::utils::kLoggedBodyPrefix).c_str());
        return err;
    }
    // The caller's list is replaced here, after a successful decode, so a failed query leaves it
    // as it was.
    out.Presets.clear();
    for (auto &i : r.Items) out.Presets.push_back({i.PresetID, i.PresetName});
    log::Infof("%s tag:%llu,preset num:%zu", prefix, ull(tag), out.Presets.size());
    return {};
}

}  // namespace gb28181
