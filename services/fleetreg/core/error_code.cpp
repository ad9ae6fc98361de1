#include "fleetreg/core/error_code.h"

#include "utils/error.h"

namespace fleetreg {

const ErrorCode ErrDeviceAlreadyExist{200, 1001, "Device already exist"};
const ErrorCode ErrDeviceNotExist{200, 1002, "Device not exist"};
const ErrorCode ErrAddDeviceFailed{200, 1003, "Add device failed"};
const ErrorCode ErrOperateDatabase{200, 1004, "Operate database failed"};
const ErrorCode ErrRequestParameters{200, 1005, "Request parameters formatting error"};
const ErrorCode ErrTokenOverdue{200, 1006, "Token overdue"};
const ErrorCode ErrOperateFailed{200, 1007, "Operate failed"};
const ErrorCode ErrOnlineIPMismatch{200, 1008, "Online IP mismatch"};
const ErrorCode ErrDevicePassword{200, 1009, "Device password error"};
const ErrorCode ErrUnknownAccessProtocol{200, 1010, "Unknown access protocol"};
const ErrorCode ErrAccessServerUnavailable{200, 1011, "Access server unavailable"};
const ErrorCode ErrOnvifNotifyGbsignal{200, 1012, "Onvif: notify GBSIGNAL connect device fail"};
const ErrorCode ErrGBNotifyGbsignal{200, 1013, "GB: notify GBSIGNAL fail"};
const ErrorCode ErrIPAreaInvalid{200, 1051, "IP area invalid"};
const ErrorCode ErrOnlinePortMismatch{200, 1101, "Online port mismatch"};
const ErrorCode ErrPlatformNotExist{200, 1151, "Platform not exist"};
const ErrorCode ErrNotifyFederator{200, 1152, "Notify FEDERATOR fail"};
const ErrorCode ErrFederatorRespond{200, 1153, "FEDERATOR respond error"};
const ErrorCode ErrPlatformNotInRedis{200, 1154, "Platform is not in REDIS"};

std::string ErrorCode::FmtError() const
{
    return svc::Sprintf("http status code: %d, code: %d, msg: %s", StatusCode, Code, Msg.c_str());
}

const std::vector<const ErrorCode *> &AllErrorCodes()
{
    static const std::vector<const ErrorCode *> all = {
        &ErrDeviceAlreadyExist, &ErrDeviceNotExist,        &ErrAddDeviceFailed,         &ErrOperateDatabase,
        &ErrRequestParameters,  &ErrTokenOverdue,          &ErrOperateFailed,           &ErrOnlineIPMismatch,
        &ErrDevicePassword,     &ErrUnknownAccessProtocol, &ErrAccessServerUnavailable, &ErrOnvifNotifyGbsignal,
        &ErrGBNotifyGbsignal,   &ErrIPAreaInvalid,         &ErrOnlinePortMismatch,      &ErrPlatformNotExist,
        &ErrNotifyFederator,    &ErrFederatorRespond,      &ErrPlatformNotInRedis};
    return all;
}

const std::vector<AccessProtocolEntry> &AccessProtocols()
{
    static const std::vector<AccessProtocolEntry> table = {
        {"T28181", "PAAS:GBSIGNAL:%s:*", false},
        {"GDW517Grid", "PAAS:GBSIGNAL:%s:*", false},
        {"Dahua", "PAAS:GBSIGNAL:%s:*", false},
        {"HikEhome", "PAAS:GBSIGNAL:%s:*", false},
        {"Onvif", "PAAS:GBSIGNAL:%s:*", true},
        {"AccessCtrl", "PAAS:GBSIGNAL:%s:*", true},
        {"LumavueV2", "PAAS:GBSIGNAL:%s:*", true},
        {"QuanLoNvxLite", "PAAS:GBSIGNAL:%s:*", true},
        {"QuanLoXDQIPDirect", "PAAS:GBSIGNAL:%s:*", true},
        {"DahuaIPDirect", "PAAS:GBSIGNAL:%s:*", true},
        {"HikIPDirect", "PAAS:GBSIGNAL:%s:*", true},
        {"UniviewIPDirect", "PAAS:GBSIGNAL:%s:*", true},
        {"TiandyIPDirect", "PAAS:GBSIGNAL:%s:*", true},
        {"KeDaIPDirect", "PAAS:GBSIGNAL:%s:*", true},
        {"JoywareIPDirect", "PAAS:GBSIGNAL:%s:*", true},
        {"HaoHaiIPDirect", "PAAS:GBSIGNAL:%s:*", true},
        {"ZhongLinXinDaIPDirect", "PAAS:GBSIGNAL:%s:*", true},
        {"QuanLoNvxPro", "PAAS:FEDERATOR:%s:*", true},
        {"GBCascadePlatform", "PAAS:FEDERATOR:%s:*", false},
    };
    return table;
}

std::string CanonicalAccessProtocol(const std::string &proto)
{
    if (proto == kProtoLumavueAlias) return kProtoLumavue;
    return proto;
}

bool IsThirdDeviceProtocol(const std::string &proto)
{
    static const char *const codes[] = {"Dahua",          "HikEhome",        "Onvif",
                                        "DahuaIPDirect",  "HikIPDirect",     "UniviewIPDirect",
                                        "QuanLoXDQIPDirect", "ZhongLinXinDaIPDirect", "JoywareIPDirect",
                                        "HaoHaiIPDirect", "KeDaIPDirect",    "TiandyIPDirect",
                                        "QuanLoNvxLite",  kProtoLumavue,     kProtoLumavueAlias};
    for (const char *c : codes)
        if (proto == c) return true;
    return false;
}

bool IsMigratableAccessProtocol(const std::string &proto)
{
    const std::string p = CanonicalAccessProtocol(proto);
    for (const auto &e : AccessProtocols())
        if (e.Code == p) return e.Migratable;
    return false;
}

}  // namespace fleetreg
