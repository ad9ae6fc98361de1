/*
 * Turns a decoded alarm notice into the parts of a report: type name, zoned time, the number for
 * the id, and the JSON body. The two time functions share one strict parser, so a text refused by
 * one is refused by the other. The window functions form a pair: AlarmWindowAdmit changes the
 * context before anything is sent, and AlarmWindowRestore undoes that when sending fails.
 */
#include "alarm_report.h"
#include "gbsignal/utils/log_ints.h"

#include <cstdio>
#include <ctime>

#include "log/log.h"
#include "utils/time_format.h"

namespace gb28181 {

namespace log = svc::log;

namespace {

using gbsignal::utils::ull;

struct WallTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Zone written after the time: none, or its offset in seconds.
    bool hasZone = false;
    int zoneSeconds = 0;
};

// Reads exactly n decimal digits; signs and blanks are refused, and out is written only on
// success. With n at most 4 here, v cannot overflow.
bool digits(const std::string &s, size_t pos, size_t n, int *out)
{
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

bool readWallTime(const std::string &s, WallTime *t)
{
    // YYYY-MM-DDThh:mm:ss, exactly; then optionally a zone.
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
    if (!digits(s, 0, 4, &t->year) || !digits(s, 5, 2, &t->month) || !digits(s, 8, 2, &t->day) ||
        !digits(s, 11, 2, &t->hour) || !digits(s, 14, 2, &t->minute) || !digits(s, 17, 2, &t->second))
        return false;
    // Second 60 is refused. The month must be checked before month - 1 indexes kDays.
    if (t->month < 1 || t->month > 12 || t->day < 1 || t->hour > 23 || t->minute > 59 || t->second > 59) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (t->year % 4 == 0 && t->year % 100 != 0) || t->year % 400 == 0;
    // February 2024 gives 28 + 1 = 29; 1900 divides by 100 but not by 400 and keeps 28.
    int last = kDays[t->month - 1] + (t->month == 2 && leap ? 1 : 0);
    if (t->day > last) return false;
    std::string rest = s.substr(19);
    if (rest.empty()) return true;
    if (rest == "Z") {
        t->hasZone = true;
        return true;
    }
    int hh = 0, mm = 0;
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' || !digits(rest, 1, 2, &hh) ||
        !digits(rest, 4, 2, &mm) || hh > 14 || mm > 59)
        return false;
    t->hasZone = true;
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    t->zoneSeconds = (rest[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
    return true;
}

// The host's offset from UTC at this local wall time.
int hostOffset(const WallTime &w)
{
    struct tm tm {};
    tm.tm_year = w.year - 1900;
    tm.tm_mon = w.month - 1;
    tm.tm_mday = w.day;
    tm.tm_hour = w.hour;
    tm.tm_min = w.minute;
    tm.tm_sec = w.second;
    // -1 lets mktime decide whether summer time applies; it then fills tm_gmtoff. If the
    // conversion fails, the offset falls back to 0, written as +00:00.
    tm.tm_isdst = -1;
    if (mktime(&tm) == static_cast<time_t>(-1)) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace

nlohmann::ordered_json AlarmReportJSON(const AlarmMessage &m)
{
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the report.
    nlohmann::ordered_json p;
    p["device_id"] = m.device_id;
    p["device_name"] = m.device_name;
    p["device_type"] = m.device_type;
    p["channel_type"] = m.channel_type;
    p["channel_id"] = m.channel_id;
    p["channel_name"] = m.channel_name;
    p["alarm_type"] = m.alarm_type;
    p["alarm_status"] = m.alarm_status;
    p["alarm_time"] = m.alarm_time;
    p["alarm_uuid"] = m.alarm_uuid;
    p["support_snap_image"] = m.support_snap_image;
    nlohmann::ordered_json j;
    j["method"] = kAlarmReportMethod;
    j["param"] = std::move(p);
    return j;
}

void parseAlarmType(uint64_t tag, const manscdp::SubscribeAlarmResp &notice, AlarmMessage &report,
                    const std::string &vendor)
{
    int64_t type = notice.Info.empty() ? 0 : notice.Info.front().AlarmType;
    switch (notice.AlarmMethod) {
    case 2:
        // Set before the type is looked up, so an unknown type still leaves channel_type at
        // "device".
        report.channel_type = "device";
        switch (type) {
        case 1: report.alarm_type = "video_lost"; break;
        case 2: report.alarm_type = vendor == "tiandy tech" ? "cover_alarm" : "device_anti_dismantle"; break;
        case 3: report.alarm_type = "disk_storage_full"; break;
        case 4: report.alarm_type = "device_high_temperature"; break;
        case 5: report.alarm_type = "device_low_temperature"; break;
        default: log::Warnf("tag:%llu,alarm method is device[2], unknown alarm type", ull(tag));
        }
        break;
    case 5: {
        // Indexed by the alarm type itself. Slot 0 is a filler that the range check below keeps
        // out of reach; a null pointer must not be assigned to the string.
        static const char *const kVideo[] = {nullptr,
                                             "manual_video",
                                             "motion_detection",
                                             "unattended_baggage_detect",
                                             "baggage_loss_detect",
                                             "over_line_alarm",
                                             "region_invasion_alarm",
                                             "retrograde_detect",
                                             "linger_alarm",
                                             "flow_statistics",
                                             "density_detect",
                                             "video_abnormal_detect",
                                             "quick_move_detect"};
        if (type >= 1 && type <= 12) {
            report.alarm_type = kVideo[type];
            if (type == 1 && vendor == "hikvision") report.alarm_type = "video_lost";
            if (type == 11 && vendor == "hikvision") report.alarm_type = "cover_alarm";
        } else {
            log::Warnf("tag:%llu,alarm method is video[5], unknown alarm type", ull(tag));
        }
        break;
    }
    case 6:
        if (type == 1)
            report.alarm_type = "disk_failure";
        else if (type == 2)
            report.alarm_type = "fan_exception";
        else
            log::Warnf("tag:%llu,alarm method is deviceBreak[6], unknown alarm type", ull(tag));
        break;
    default: log::Warnf("tag:%llu,unknown alarm method", ull(tag));
    }
    // Dahua reports these two in AlarmInfo whatever the method says.
    if (vendor == "dahua") {
        // Runs after the switch, so it overrides the result and can also name an alarm whose
        // method was unknown there.
        if (notice.AlarmInfo == 10) report.alarm_type = "cover_alarm";
        if (notice.AlarmInfo == 13) report.alarm_type = "video_lost";
    }
}

std::string AlarmTimeWithZone(const std::string &alarmTime)
{
    WallTime w;
    if (!readWallTime(alarmTime, &w)) return "";
    int off = w.hasZone ? w.zoneSeconds : hostOffset(w);
    char sign = off < 0 ? '-' : '+';
    // For -19800 the parts are 19800 / 3600 = 5 and 1800 / 60 = 30, written "-05:30".
    int a = off < 0 ? -off : off;
    char buf[48];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", w.year, w.month, w.day, w.hour, w.minute,
             w.second, sign, a / 3600, (a % 3600) / 60);
    return buf;
}

int64_t AlarmTimeUnixAsUTC(const std::string &alarmTime)
{
    WallTime w;
    if (!readWallTime(alarmTime, &w)) return kAlarmTimeUnreadable;
    // A zone in the text is ignored: 2023-01-05T08:03:00+08:00 is day 19362, so 19362 * 86400 +
    // 28980 = 1672905780.
    return svc::utils::DaysFromCivil(w.year, static_cast<unsigned>(w.month), static_cast<unsigned>(w.day)) * 86400 +
           w.hour * 3600 + w.minute * 60 + w.second;
}

bool AlarmWindowAdmit(AlarmContext &ctx, int64_t now, int64_t interval, int64_t chn, const std::string &type,
                      AlarmContext *before)
{
    // With interval 10 and a last report at 100, a repeat at 109 is held back and one at 110
    // passes. A suppressed repeat leaves ctx alone, so the span counts from the last admitted
    // report. One report is remembered: alarms A, B, A in quick succession all pass.
    if (now - ctx.latestReportTime < interval && chn == ctx.latestAlarmChn && type == ctx.latestAlarmType)
        return false;
    if (before) *before = ctx;
    ctx.latestReportTime = now;
    ctx.latestAlarmType = type;
    ctx.latestAlarmChn = chn;
    return true;
}

void AlarmWindowRestore(AlarmContext &ctx, int64_t now, int64_t chn, const std::string &type,
                        const AlarmContext &before)
{
    // now, chn and type identify the admission, so they must be the values given to
    // AlarmWindowAdmit. If B was admitted at 102 while A from 100 was being sent, ctx holds B and
    // stays.
    if (ctx.latestReportTime == now && ctx.latestAlarmChn == chn && ctx.latestAlarmType == type) ctx = before;
}

}  // namespace gb28181
