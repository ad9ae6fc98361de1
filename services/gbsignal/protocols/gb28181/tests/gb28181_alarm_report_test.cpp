// The alarm report of a GB28181 notice: the type table with its vendor
// rules, the time written back with its zone, the id's time part and the
// repeat window with its take-back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "alarm_report.h"

namespace {

using namespace gb28181;

manscdp::SubscribeAlarmResp notice(int64_t method, int64_t type, int64_t info = 0, bool withInfo = true)
{
    manscdp::SubscribeAlarmResp n;
    n.AlarmMethod = method;
    n.AlarmInfo = info;
    if (withInfo) n.Info.push_back({type, 0});
    return n;
}

TEST(AlarmReport, TypeTableWithVendorRules)
{
    struct Case {
        int64_t method, type, info;
        const char *vendor;
        const char *alarmType;
        const char *channelType;
    } cases[] = {
        {2, 1, 0, "acme", "video_lost", "device"},
        {2, 2, 0, "acme", "device_anti_dismantle", "device"},
        {2, 2, 0, "tiandy tech", "cover_alarm", "device"},
        {2, 3, 0, "acme", "disk_storage_full", "device"},
        {2, 4, 0, "acme", "device_high_temperature", "device"},
        {2, 5, 0, "acme", "device_low_temperature", "device"},
        {2, 6, 0, "acme", "unknown_alarm", "device"},
        {5, 1, 0, "acme", "manual_video", "video_input"},
        {5, 1, 0, "hikvision", "video_lost", "video_input"},
        {5, 2, 0, "acme", "motion_detection", "video_input"},
        {5, 3, 0, "acme", "unattended_baggage_detect", "video_input"},
        {5, 4, 0, "acme", "baggage_loss_detect", "video_input"},
        {5, 5, 0, "acme", "over_line_alarm", "video_input"},
        {5, 6, 0, "acme", "region_invasion_alarm", "video_input"},
        {5, 7, 0, "acme", "retrograde_detect", "video_input"},
        {5, 8, 0, "acme", "linger_alarm", "video_input"},
        {5, 9, 0, "acme", "flow_statistics", "video_input"},
        {5, 10, 0, "acme", "density_detect", "video_input"},
        {5, 11, 0, "acme", "video_abnormal_detect", "video_input"},
        {5, 11, 0, "hikvision", "cover_alarm", "video_input"},
        {5, 12, 0, "acme", "quick_move_detect", "video_input"},
        {5, 13, 0, "acme", "unknown_alarm", "video_input"},
        {5, 0, 0, "acme", "unknown_alarm", "video_input"},
        {6, 1, 0, "acme", "disk_failure", "video_input"},
        {6, 2, 0, "acme", "fan_exception", "video_input"},
        {6, 3, 0, "acme", "unknown_alarm", "video_input"},
        {7, 1, 10, "acme", "unknown_alarm", "video_input"},
        {7, 1, 10, "dahua", "cover_alarm", "video_input"},
        {5, 2, 13, "dahua", "video_lost", "video_input"},
        {5, 2, 13, "acme", "motion_detection", "video_input"},
        {2, 1, 10, "Dahua", "video_lost", "device"},  // the vendor compares exactly (lower case)
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << "/" << c.type << "/" << c.info << " " << c.vendor);
        AlarmMessage m;
        parseAlarmType(1, notice(c.method, c.type, c.info), m, c.vendor);
        EXPECT_EQ(m.alarm_type, c.alarmType);
        EXPECT_EQ(m.channel_type, c.channelType);
    }
}

TEST(AlarmReport, TimeCarriesTheDeviceOrHostZone)
{
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    struct Case {
        const char *tz, *in, *out;
        int64_t utcWall;
    } cases[] = {
        {"Asia/Shanghai", "2023-01-05T08:03:00", "2023-01-05T08:03:00+08:00", 1672905780},
        {"UTC", "2023-01-05T08:03:00", "2023-01-05T08:03:00+00:00", 1672905780},
        {"America/New_York", "2023-07-01T12:00:00", "2023-07-01T12:00:00-04:00", 1688212800},
        {"America/New_York", "2023-01-01T12:00:00", "2023-01-01T12:00:00-05:00", 1672574400},
        {"Asia/Kolkata", "2024-02-29T23:59:59", "2024-02-29T23:59:59+05:30", 1709251199},
        // The device's own zone wins over the host's.
        {"Asia/Shanghai", "2023-01-05T08:03:00+05:30", "2023-01-05T08:03:00+05:30", 1672905780},
        {"Asia/Shanghai", "2023-01-05T08:03:00Z", "2023-01-05T08:03:00+00:00", 1672905780},
        {"Asia/Shanghai", "2023-01-05T08:03:00-03:00", "2023-01-05T08:03:00-03:00", 1672905780},
        // Not readable: empty time and the zero time in the id.
        {"Asia/Shanghai", "", "", kAlarmTimeUnreadable},
        {"Asia/Shanghai", "2023-01-05 08:03:00", "", kAlarmTimeUnreadable},
        {"Asia/Shanghai", "2023-1-5T08:03:00", "", kAlarmTimeUnreadable},
        {"Asia/Shanghai", "2023-02-29T08:03:00", "", kAlarmTimeUnreadable},
        {"Asia/Shanghai", "2023-01-05T24:00:00", "", kAlarmTimeUnreadable},
        {"Asia/Shanghai", "2023-01-05T08:03:00+8", "", kAlarmTimeUnreadable},
        {"Asia/Shanghai", "2023-01-05T08:03:00.123", "", kAlarmTimeUnreadable},
        {"Asia/Shanghai", "2023-01-05T08:03:00+15:00", "", kAlarmTimeUnreadable},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.in);
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(AlarmTimeWithZone(c.in), c.out);
        EXPECT_EQ(AlarmTimeUnixAsUTC(c.in), c.utcWall);
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(AlarmReport, JsonKeysInReportOrder)
{
    AlarmMessage m;
    m.device_id = "34020000001320000001";
    m.device_name = "Gate Cam";
    m.channel_id = 1;
    m.channel_name = "Gate";
    m.alarm_type = "motion_detection";
    m.alarm_time = "2023-01-05T08:03:00+08:00";
    m.alarm_uuid = "34020000001320000001_1_1672905780_77";
    EXPECT_EQ(AlarmReportJSON(m).dump(),
              R"({"method":"alarm_report","param":{"device_id":"34020000001320000001","device_name":"Gate Cam",)"
              R"("device_type":"","channel_type":"video_input","channel_id":1,"channel_name":"Gate",)"
              R"("alarm_type":"motion_detection","alarm_status":"pulse","alarm_time":"2023-01-05T08:03:00+08:00",)"
              R"("alarm_uuid":"34020000001320000001_1_1672905780_77","support_snap_image":false}})");
}

TEST(AlarmReport, RepeatWindow)
{
    struct Step {
        int64_t now, chn;
        const char *type;
        bool admitted;
    };
    struct Case {
        const char *name;
        int64_t interval;
        std::vector<Step> steps;
    } cases[] = {
        {"same alarm 3 s apart, window 10", 10, {{100, 3, "motion", true}, {103, 3, "motion", false}}},
        {"same alarm 3 s apart, window 3", 3, {{100, 3, "motion", true}, {103, 3, "motion", true}}},
        {"A B A within the window", 10, {{100, 1, "a", true}, {101, 1, "b", true}, {102, 1, "a", true}}},
        {"other channel", 10, {{100, 1, "a", true}, {101, 2, "a", true}, {102, 2, "a", false}}},
        {"no window", 0, {{100, 1, "a", true}, {100, 1, "a", true}}},
        {"suppressed repeats do not extend", 10,
         {{100, 1, "a", true}, {105, 1, "a", false}, {109, 1, "a", false}, {110, 1, "a", true}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        AlarmContext ctx;
        for (auto &s : c.steps) EXPECT_EQ(AlarmWindowAdmit(ctx, s.now, c.interval, s.chn, s.type, nullptr), s.admitted);
    }
    // A report taken back leaves the window as before it; a later report
    // is not undone by an older take-back.
    AlarmContext ctx, before;
    ASSERT_TRUE(AlarmWindowAdmit(ctx, 100, 10, 1, "a", &before));
    AlarmContext failed;
    ASSERT_TRUE(AlarmWindowAdmit(ctx, 101, 10, 2, "b", &failed));
    AlarmWindowRestore(ctx, 101, 2, "b", failed);
    EXPECT_FALSE(AlarmWindowAdmit(ctx, 102, 10, 1, "a", nullptr));
    EXPECT_TRUE(AlarmWindowAdmit(ctx, 102, 10, 2, "b", nullptr));
    ASSERT_TRUE(AlarmWindowAdmit(ctx, 103, 10, 3, "c", nullptr));
    AlarmWindowRestore(ctx, 102, 2, "b", before);  // not the current one
    EXPECT_EQ(ctx.latestAlarmType, "c");
}

}  // namespace
