// Device methods: information, configuration, recording control and
// subscriptions.  An unknown platform and a failed operation are both
// answered 1051 "device not support"; the driver's text is only logged.
#include "federator/service/restful/common.h"
#include "log/log.h"

namespace federator::restful {

namespace log = svc::log;

const char *const kInfoMethodNames[13] = {
    "dev_reboot",  "dev_get_hwinfo",  "record_start", "record_stop",   "guard_set",
    "guard_reset", "alarm_reset",     "config_download", "device_status", "device_info",
    "device_config", "event_subscribe", "catalog_subscribe",
};

namespace {

inline constexpr int64_t kSubscribeSeconds = 3600;

ordered_json infoMethod(const std::string &name, const std::string &proto, const std::string &platformID,
                        const std::string &deviceID, const std::string &body)
{
    const char *resultKey = nullptr;
    ordered_json empty;
    if (name == "dev_get_hwinfo") {
        resultKey = "result";
        empty = ordered_json{{"ovqID", ""}, {"firmware", ""}};
    } else if (name == "config_download" || name == "device_status" || name == "device_info") {
        resultKey = "result";
        empty = ordered_json{{"data", ""}};
    }
    Req r;
    std::string cfgName;
    int64_t expire = 0, hbInterval = 0, hbCount = 0;
    bool subscribe = false;
    if (DecodeReq(body, r)) {
        In p = r.Param();
        p.Str("name", cfgName);
        p.Int("expire", expire);
        p.Int("heartbeat_interval", hbInterval);
        p.Int("heartbeat_count", hbCount);
        p.Bool("subscribe", subscribe);
    }
    if (r.err.failed()) return DevReply("", "", kInvalidParam, "", resultKey, empty);
    if (name == "dev_reboot")
        log::Infof("platform: %s device: %s recv %s", platformID.c_str(), deviceID.c_str(),
                   log::LogField(body).c_str());
    std::shared_ptr<driver::Platform> pl;
    if (FindPlatform(proto, platformID, pl).failed()) return DevReply(r, kDeviceNotSupport, "", resultKey, empty);

    Error err;
    ordered_json result = empty;
    if (name == "dev_reboot") {
        err = pl->RebootDevice(deviceID);
    } else if (name == "dev_get_hwinfo" || name == "device_info") {
        driver::DeviceInfo i;
        i.DeviceID = deviceID;
        err = pl->GetDeviceInfo(i);
        if (name == "dev_get_hwinfo") result = ordered_json{{"ovqID", i.DeviceID}, {"firmware", i.Firmware}};
        else result = ordered_json{{"data", driver::ToJSON(i).dump()}};
    } else if (name == "record_start") {
        err = pl->SetDeviceRecord(deviceID, "Record");
    } else if (name == "record_stop") {
        err = pl->SetDeviceRecord(deviceID, "StopRecord");
    } else if (name == "guard_set") {
        err = pl->SetDeviceGuard(deviceID, "SetGuard");
    } else if (name == "guard_reset") {
        err = pl->SetDeviceGuard(deviceID, "ResetGuard");
    } else if (name == "alarm_reset") {
        err = pl->SetDeviceAlarm(deviceID, "ResetAlarm");
    } else if (name == "config_download") {
        driver::DeviceConfig c;
        c.DeviceID = deviceID;
        c.ConfigType = "BasicParam";
        err = pl->GetDeviceConfig(c);
        result = ordered_json{{"data", driver::ToJSON(c).dump()}};
    } else if (name == "device_status") {
        driver::DeviceStatus s;
        s.DeviceID = deviceID;
        err = pl->GetDeviceStatus(s);
        result = ordered_json{{"data", driver::ToJSON(s).dump()}};
    } else if (name == "device_config") {
        driver::DeviceConfig c;
        c.DeviceID = deviceID;
        c.ConfigType = "BasicParam";
        c.Basic.Name = cfgName;
        c.Basic.Expiration = std::to_string(expire);
        c.Basic.HeartBeatInterval = hbInterval;
        c.Basic.HeartBeatCount = hbCount;
        err = pl->SetDeviceConfig(c);
    } else if (name == "event_subscribe") {
        err = pl->SubscribeDeviceEvent(deviceID, subscribe ? kSubscribeSeconds : 0);
    } else if (name == "catalog_subscribe") {
        err = pl->SubscribeDeviceCatalog(platformID, subscribe ? kSubscribeSeconds : 0);
    } else {
        err = Error::New("unknown method");
    }
    if (err.failed()) {
        log::Errorf("platform:%s device:%s %s failed:%s", platformID.c_str(), deviceID.c_str(), name.c_str(),
                    err.c_str());
        return DevReply(r, kDeviceNotSupport, "", resultKey, empty);
    }
    return DevReply(r, kSuccess, "", resultKey, result);
}

}  // namespace

DeviceMethod InfoMethod(const std::string &name)
{
    return [name](const std::string &proto, const std::string &platformID, const std::string &deviceID,
                  const std::string &body) { return infoMethod(name, proto, platformID, deviceID, body); };
}

}  // namespace federator::restful
