// What an RTMP device is told and tells: play_record commands and their
// speeds, custom-data notices, and the mix_business report built with the
// JSON library whatever the device's id holds.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "rtmp_device_control.h"

using namespace devgate;

namespace {

// Lets unique_ptr free a parsed tree with cJSON_Delete even when an ASSERT leaves the test early.
// Pointers from cJSON_GetObjectItem belong to the tree, so they are valid only while the Json
// lives.
struct JsonDeleter {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

TEST(DevgateRtmpDeviceControl, SpeedTextsMapToDeviceSpeeds)
{
    // Powers of two become their exponent: 1/16 is 2^-4, so -4, and 8 is 2^3, so 3. "100" keeps
    // its own value. An unlisted step such as "3" and an empty text both give 0, the same as
    // normal speed.
    const std::pair<const char *, int> cases[] = {{"1/16", -4}, {"1/8", -3}, {"1/4", -2}, {"1/2", -1},
                                                  {"1", 0},     {"2", 1},    {"4", 2},    {"8", 3},
                                                  {"16", 4},    {"100", 100}, {"3", 0},   {"", 0}};
    for (const auto &c : cases) EXPECT_EQ(rtmp_device_speed(c.first), c.second) << c.first;
    // Pause needs a test of its own, because the device speed 0 already means normal play.
    EXPECT_TRUE(rtmp_is_pause_speed("0"));
    EXPECT_FALSE(rtmp_is_pause_speed("1/4"));
}

TEST(DevgateRtmpDeviceControl, PlayRecordBodyKeepsItsFieldOrder)
{
    // The whole text is compared, not a parsed tree, so a changed field order or an added space
    // fails here. An empty time is still sent as a field.
    EXPECT_EQ(rtmp_play_record_body("sess1", 0, -2, -1, ""),
              "{\"method\":\"play_record\",\"param\":{\"session\":\"sess1\",\"status\":0,\"speed\":-2,\"frame\":-1,"
              "\"starttime\":\"\",\"endtime\":\"\"}}");
    // A session id with quotes stays one JSON text.
    Json j(cJSON_Parse(rtmp_play_record_body("a\"b", 4, 0, -1, "20240102030405").c_str()));
    ASSERT_TRUE(j);
    cJSON *param = cJSON_GetObjectItem(j.get(), "param");
    EXPECT_STREQ(cJSON_GetObjectItem(param, "session")->valuestring, "a\"b");
    EXPECT_STREQ(cJSON_GetObjectItem(param, "starttime")->valuestring, "20240102030405");
}

TEST(DevgateRtmpDeviceControl, PositionsAndTimes)
{
    // The frame is milliseconds times rate over 1000: 2000 * 25 / 1000 = 50, and 999 * 30 / 1000 =
    // 29.97 is cut down to 29. A position of -1 passes through as "no position".
    EXPECT_EQ(rtmp_position_to_frame(2000, 25), 50);
    EXPECT_EQ(rtmp_position_to_frame(-1, 25), -1);
    EXPECT_EQ(rtmp_position_to_frame(0, 25), 0);
    EXPECT_EQ(rtmp_position_to_frame(999, 30), 29);
    EXPECT_EQ(rtmp_position_to_frame(2000000000, 4e9), 0);  // a rate from a hostile stream
    // NaN compares false with everything, so a range check that only rejects values that are too
    // large would let it through.
    EXPECT_EQ(rtmp_position_to_frame(1000, std::nan("")), 0);
    // The input is in milliseconds and the text is in UTC. Zero is a real time, the epoch, and
    // does not give an empty text.
    EXPECT_EQ(rtmp_start_time_text(1704164645000ULL), "20240102030405");
    EXPECT_EQ(rtmp_start_time_text(0), "19700101000000");
}

TEST(DevgateRtmpDeviceControl, CustomDataNotices)
{
    // The notice is found by its content. The last case below shows that a known word in the text
    // is not enough; the text must also parse.
    auto over = rtmp_parse_custom_data("{\"event\":\"playover\"}", 25);
    EXPECT_EQ(over.kind, RtmpCustomDataNotice::PLAY_OVER);
    EXPECT_EQ(rtmp_parse_custom_data("{\"deviceready\":1}", 25).kind, RtmpCustomDataNotice::DEVICE_READY);
    EXPECT_EQ(rtmp_parse_custom_data("something else", 25).kind, RtmpCustomDataNotice::NONE);
    EXPECT_EQ(rtmp_parse_custom_data("curframe but not json", 25).kind, RtmpCustomDataNotice::NONE);

    // A date text, 250 frames in all, frame 25, no known frame rate: 25 fps.
    setenv("TZ", "Asia/Shanghai", 1);
    // The C library rereads TZ here. The setting belongs to the process, so tests that run later
    // in this program see it too.
    tzset();
    auto p = rtmp_parse_custom_data(
        "{\"curdatetime\":\"20240102030405\",\"totalframe\":250,\"curframe\":25}", 0);
    ASSERT_EQ(p.kind, RtmpCustomDataNotice::PROGRESS);
    // The rate passed in was 0, so 25 is used: frame 25 is 25 * 1000 / 25 = 1000 ms and 250 frames
    // are 10000 ms.
    EXPECT_EQ(p.frame_rate, 25);
    EXPECT_EQ(p.cur_time, 1000);
    EXPECT_EQ(p.duration, 10000);
    // 2024-01-02 03:04:05 in Shanghai is 2024-01-01 19:04:05 UTC.
    EXPECT_EQ(p.cur_date_time, "1704135845000");
    // Milliseconds given as a number, and missing frame numbers.
    auto q = rtmp_parse_custom_data("{\"curdatetime\":1704135845123}", 50);
    ASSERT_EQ(q.kind, RtmpCustomDataNotice::PROGRESS);
    EXPECT_EQ(q.cur_date_time, "1704135845123");
    EXPECT_EQ(q.cur_time, 0);
    EXPECT_EQ(q.duration, 0);
    // Numbers past what the notice holds are no numbers: 0, never a cast
    // past the range.
    struct Case {
        // The rows overflow in different ways: 1e54 fits no integer, 18446744073709551616 is 2^64,
        // one past the largest 64-bit value, and a rate of 1e-300 is positive yet turns 250 frames
        // into 2.5e305 ms.
        const char *text;
        double rate;
    } cases[] = {
        {"{\"curdatetime\":1e54,\"totalframe\":1e54,\"curframe\":-1e54}", 25},
        {"{\"curdatetime\":18446744073709551616,\"totalframe\":\"9223372036854775807\",\"curframe\":9e15}", 25},
        {"{\"curdatetime\":0.5,\"totalframe\":250,\"curframe\":25}", 1e-300},
    };
    for (const Case &c : cases) {
        auto r = rtmp_parse_custom_data(c.text, c.rate);
        // The notice stays a progress notice; unusable numbers become 0 without the whole message
        // being dropped.
        ASSERT_EQ(r.kind, RtmpCustomDataNotice::PROGRESS) << c.text;
        EXPECT_EQ(r.cur_time, 0) << c.text;
        EXPECT_EQ(r.duration, 0) << c.text;
        EXPECT_EQ(r.cur_date_time, "0") << c.text;
    }
}

TEST(DevgateRtmpDeviceControl, StatusReportEscapesDeviceInput)
{
    RtmpStatusReport r;
    r.service_ip = "10.0.0.5";
    r.service_port = 1935;
    r.idc_id = "IDC1";
    // Copied in without escaping, this id would close its own string and add a second status
    // field. The key walk below would then count one field too many.
    r.device_id = "dev\",\"status\":\"hacked";
    r.channel_id = 2;
    r.status = "stream_pushing";
    r.status_desc = "设备正在推流";
    r.status_time = "2024-01-02T03:04:05+08:00";
    std::string body = rtmp_status_report_body(r);
    Json j(cJSON_Parse(body.c_str()));
    ASSERT_TRUE(j) << body;
    const char *keys[] = {"service_name", "service_ip", "service_port", "idc_id", "device_id", "channel_id",
                          "stream_id", "stream_uuid", "status", "status_desc", "status_time"};
    int i = 0;
    for (cJSON *it = j->child; it != nullptr; it = it->next, ++i) {
        // Stops the walk before keys is read past its end. The count after the loop catches the
        // opposite case, a report with too few fields.
        ASSERT_LT(i, 11);
        EXPECT_STREQ(it->string, keys[i]);
    }
    EXPECT_EQ(i, 11);
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "device_id")->valuestring, r.device_id.c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "status")->valuestring, "stream_pushing");
    // The test sets neither service_name nor stream_id, so these two checks cover what the report
    // holds without the caller's help.
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "service_name")->valuestring, "devgate");
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "stream_id")->valuestring, "0");
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "service_port")->valueint, 1935);
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "channel_id")->valueint, 2);
}

}  // namespace
