// The device settings methods: reboot, the device's name and the name of a
// channel (the only on-screen-display setting carried).
#include "gbsignal/service/restful/call.h"
#include "gbsignal/utils/log_ints.h"
#include "gbsignal/service/restful/handlers.h"

namespace gbsignal::restful {

namespace log = svc::log;
using svc::Error;
using Json = nlohmann::ordered_json;

namespace {
using gbsignal::utils::sll;
using gbsignal::utils::ull;
}  // namespace

// Reads and changes a few device settings and reboots a device or one of its channels. Each
// handler reads its fields through Call, finds the device through the driver, fills one framework
// parameter struct and makes one device call with it. The Type or Cmd in that struct selects the
// operation, so it must be set before the call. The two query methods get their answer back in the
// same struct and must not use it until the error has been checked. Log lines about the device
// call carry its tag, save the success line of deviceGetInfo.
Reply deviceOrChannelReboot(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]deviceOrChannelReboot", deviceId, body);
    int64_t chn = 0;
    if (!c.read([&](Fields &f) { f.Obj("param").Int("channelid", chn); }, "%s dev:%s req:%s err:%s"))
        return c.reply();
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, svc::Sprintf("{ChannelID:%lld}", sll(chn)))) return c.reply();
    uint64_t tag = framework::NewTag();
    // A channel number asks for that channel's reboot; none (0) the device's.
    framework::DeviceCtrlParam p;
    // The test is chn > 0: 3 reboots channel 3, while 0 or a negative number reboots the whole
    // device.
    p.Cmd = chn > 0 ? framework::kRebootChannel : framework::kRebootDevice;
    p.ChannelID = chn;
    // Success below means that DeviceControl returned no error; this method does not wait to see
    // the device come back.
    Error err = dev->DeviceControl(tag, p);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s,chn:%lld fail:%s", c.name, ull(tag), deviceId.c_str(), sll(chn), err.c_str());
        c.error.message = err.text();
        return c.reply();
    }
    log::Infof("%s tag:%llu,dev:%s,chn:%lld ok", c.name, ull(tag), deviceId.c_str(), sll(chn));
    c.ok();
    return c.reply();
}

// Renames the device itself, not a channel. An empty name is handed on like any other, so
// accepting or refusing it is left to DeviceConfigure.
Reply deviceSetInfo(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]deviceSetInfo", deviceId, body);
    std::string name;
    if (!c.read([&](Fields &f) { f.Obj("param").Str("name", name); },
                "%s dev[%s] request json unmarshal failed, body:%s err[%s]"))
        return c.reply();
    std::shared_ptr<framework::Device> dev;
    // The braces text describes the request to find, in the same style as the ChannelID text of
    // the reboot method.
    if (!c.find(driver, dev, "{Name:" + name + "}")) return c.reply();
    uint64_t tag = framework::NewTag();
    framework::DeviceConfigParam p;
    p.Type = framework::kSetDeviceName;
    p.DeviceName = name;
    Error err = dev->DeviceConfigure(tag, p);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,modify dev[%s] name fail:%s", c.name, ull(tag), deviceId.c_str(), err.c_str());
        c.error.message = err.text();
        return c.reply();
    }
    log::Infof("%s tag:%llu,modify dev[%s] newName[%s] success", c.name, ull(tag), deviceId.c_str(), name.c_str());
    c.ok();
    return c.reply();
}

// Asks the device layer for the name by DeviceConfigure with a get type; the path has the same
// shape as setting it, but the answer travels back in p.
Reply deviceGetInfo(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]deviceGetInfo", deviceId, body);
    Json result;
    // Set before anything can fail, so a failed reply also has a name member.
    result["name"] = "";
    // No field is needed from the body, yet it still goes through read, so an unreadable one ends
    // here as in the other methods.
    if (!c.read([](Fields &) {}, "%s dev[%s] request json unmarshal failed, body:%s err[%s]")) return c.reply(&result);
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, "", "%s dev:%s%s,err:%s")) return c.reply(&result);
    uint64_t tag = framework::NewTag();
    framework::DeviceConfigParam p;
    p.Type = framework::kGetDeviceName;
    // p is passed by reference and DeviceName is filled by this call, so the struct has to outlive
    // it and is read only after the error check.
    Error err = dev->DeviceConfigure(tag, p);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,get dev:%s name fail:%s", c.name, ull(tag), deviceId.c_str(), err.c_str());
        c.error.message = err.text();
        return c.reply(&result);
    }
    result["name"] = p.DeviceName;
    log::Infof("%s get dev[%s] name[%s] success", c.name, deviceId.c_str(), p.DeviceName.c_str());
    c.ok();
    return c.reply(&result);
}

// Sets the name of one channel. The channel number sits directly in param, while the new name is
// one level deeper, in param.attr.channelName.
Reply channelOSDSetParam(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]channelOSDSetParam", deviceId, body);
    int64_t chn = 0;
    std::string name;
    if (!c.read([&](Fields &f) {
            Fields p = f.Obj("param");
            p.Int("channelid", chn);
            p.Obj("attr").Str("channelName", name);
        }))
        return c.reply();
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, "", "%s dev:%s%s,err:%s")) return c.reply();
    uint64_t tag = framework::NewTag();
    framework::DeviceConfigParam p;
    p.Type = framework::kSetChannelName;
    // The channel number goes in the parameter struct, since DeviceConfigure is called on the
    // device and has no channel argument.
    p.ChannelID = chn;
    p.ChannelName = name;
    Error err = dev->DeviceConfigure(tag, p);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,set dev:%s channel name fail:%s", c.name, ull(tag), deviceId.c_str(), err.c_str());
        c.error.message = err.text();
        return c.reply();
    }
    log::Infof("%s tag:%llu,dev:%s,chn:%lld ok", c.name, ull(tag), deviceId.c_str(), sll(p.ChannelID));
    c.ok();
    return c.reply();
}

// Answers the full set of display members, although the channel name is the one value fetched from
// the device.
Reply channelOSDGetParam(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]channelOSDGetParam", deviceId, body);
    int64_t chn = 0;
    Json result;
    // These presets stay in the reply on success too, apart from channelName. The JSON type keeps
    // insertion order, so the order of these lines is the order of the members sent, and
    // overwriting channelName later does not move it.
    result["bShowOSD"] = false;
    result["timeFormat"] = "";
    result["position"] = "";
    result["timePos"] = "";
    result["channelName"] = "";
    result["bOsdInvColEn"] = false;
    result["bLargeOSD"] = false;
    result["bEnableAlarmFlicker"] = false;
    if (!c.read([&](Fields &f) { f.Obj("param").Int("channelid", chn); }, "%s %s %s request json unmarshal fail, err: %s"))
        return c.reply(&result);
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, "", "%s dev:%s%s,err:%s")) return c.reply(&result);
    uint64_t tag = framework::NewTag();
    framework::DeviceConfigParam p;
    p.Type = framework::kGetChannelName;
    p.ChannelID = chn;
    Error err = dev->DeviceConfigure(tag, p);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,get dev:%s channel name fail:%s", c.name, ull(tag), deviceId.c_str(), err.c_str());
        c.error.message = err.text();
        return c.reply(&result);
    }
    // Overwrites the preset only after the error check, so a failed query answers with an empty
    // channel name.
    result["channelName"] = p.ChannelName;
    log::Infof("%s tag:%llu,get dev:%s,chn:%lld ok", c.name, ull(tag), deviceId.c_str(), sll(p.ChannelID));
    c.ok();
    return c.reply(&result);
}

}  // namespace gbsignal::restful
