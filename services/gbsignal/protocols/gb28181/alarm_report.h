// Alarm notices of GB28181 devices turned into the alarm reports the alarm
// service (alertdesk) takes, and the per-device window that keeps a device
// repeating one alarm from flooding it.
//
// A notice (MESSAGE or NOTIFY, CmdType "Alarm") names the alarming channel
// or the device, the alarm method (2 device, 5 video, 6 device failure), the
// alarm type of its first Info and the device's wall time.  The report maps
// the pair to our own vocabulary (some makers use the standard's numbers for
// other alarms, hence the vendor rules), writes the time back with the zone
// it was meant in, and carries an id made of device, channel, time and a
// fresh counter value.
//
// Threads: the functions share no state; an AlarmContext is guarded by its
// device's lock.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "manscdp/manscdp.h"

namespace gb28181 {

inline constexpr const char *kUnknownAlarm = "unknown_alarm";
inline constexpr const char *kAlarmReportMethod = "alarm_report";

struct AlarmMessage {
    std::string device_id;
    std::string device_name;
    std::string device_type;
    std::string channel_type = "video_input";
    int64_t channel_id = 0;
    std::string channel_name;
    std::string alarm_type = kUnknownAlarm;
    std::string alarm_status = "pulse";
    std::string alarm_time;
    std::string alarm_uuid;
    bool support_snap_image = false;
};

// {"method": "alarm_report", "param": {...}} with the keys in report order.
nlohmann::ordered_json AlarmReportJSON(const AlarmMessage &m);

// alarm_type from the notice's method, the first Info's type and the
// device's vendor (lower case); channel_type "device" for method 2.  Pairs
// outside the table leave "unknown_alarm" (logged with the tag).
void parseAlarmType(uint64_t tag, const manscdp::SubscribeAlarmResp &notice, AlarmMessage &report,
                    const std::string &vendor);

// The notice's time "YYYY-MM-DDThh:mm:ss" written back with its zone: the
// one the device wrote after it ("Z", "+hh:mm", "-hh:mm"), otherwise the
// host's offset at that wall time ("2023-01-05T08:03:00+08:00" on a host in
// China).  "" when the text does not read.
std::string AlarmTimeWithZone(const std::string &alarmTime);
// The wall-clock fields of the notice's time counted as UTC (the id part of
// alarm_uuid); kAlarmTimeUnreadable when they do not read.
inline constexpr int64_t kAlarmTimeUnreadable = -62135596800;
int64_t AlarmTimeUnixAsUTC(const std::string &alarmTime);

// The device's memory of its last report sent.
struct AlarmContext {
    int64_t latestReportTime = 0;
    std::string latestAlarmType;
    int64_t latestAlarmChn = 0;
};

// Whether a report of `type` on channel `chn` at `now` goes out: not when
// the last report had the same type and channel less than `interval`
// seconds ago.  When it goes, the context remembers it and `before` keeps
// what it held, so that a report that cannot be delivered can be taken back
// (AlarmWindowRestore) and its repeat is not suppressed.
bool AlarmWindowAdmit(AlarmContext &ctx, int64_t now, int64_t interval, int64_t chn, const std::string &type,
                      AlarmContext *before);
// Puts `before` back unless a later report replaced the one admitted at `now`.
void AlarmWindowRestore(AlarmContext &ctx, int64_t now, int64_t chn, const std::string &type,
                        const AlarmContext &before);

}  // namespace gb28181
