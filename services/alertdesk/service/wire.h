// The JSON request records of the alarm service's routes, decoded as a
// typed decoder would: absent and null members keep their zero value, a
// member of the wrong kind fails the whole body (answered HTTP 422), other
// members are ignored.  Lists are bounded (kMaxListEntries) so a caller
// cannot make one request write or delete without limit.
//
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.h"

namespace alertdesk::service {

inline constexpr size_t kMaxListEntries = 1000;

struct alarmMessage {
    std::string device_id, device_name, device_type, channel_type;
    int64_t channel_id = 0;
    std::string channel_name, alarm_type, alarm_status, alarm_time, alarm_stop_time, alarm_uuid, user_param,
        alarm_pic_url, classification;
    bool need_encrypt = false;
    bool need_vosq_authinfo = false;
    std::string file_path, item_identifier, extends, encrypt_iv, encrypt_key;
};

struct alarmReportReq {
    std::string method;
    bool has_param = false;
    alarmMessage param;
};

struct channelRef {
    std::string device_id;
    int64_t channel_id = 0;
};

struct setAlarmStorageReq {
    std::vector<channelRef> channels;
    bool enable_pic = false;
    int64_t pic_storage_days = 0;
    bool enable_record = false;
    int64_t record_storage_days = 0;
};

struct setAlarmEnableReq {
    std::string device_id;
    bool enable = false;
};

struct intervalReq {
    int64_t id = 0;
    std::vector<int64_t> ids;  // "id" of the delete route
    std::string event_type;
    int64_t alarm_interval = 0;
    int64_t page_index = 0, page_size = 0;
};

svc::Error DecodeAlarmReport(const std::string &body, alarmReportReq &out);
svc::Error DecodeSetStorage(const std::string &body, setAlarmStorageReq &out);
svc::Error DecodeSetEnable(const std::string &body, setAlarmEnableReq &out);
svc::Error DecodeChannel(const std::string &body, channelRef &out);
// `id_list`: "id" is a list (delete) rather than one integer.
svc::Error DecodeInterval(const std::string &body, bool id_list, intervalReq &out);

}  // namespace alertdesk::service
