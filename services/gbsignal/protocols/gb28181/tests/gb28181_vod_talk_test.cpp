// Replay, record queries and talk without a camera: the
// MANSRTSP request texts, device item times, the record-start memory, the
// gathering of a split RecordInfo answer (who may answer, when the query
// is complete) and the MediaStatus notice.
#include <gtest/gtest.h>

#include "gb_device.h"
#include "mansrtsp/mansrtsp_request.h"
#include "manscdp/manscdp.h"
#include "record_query.h"

namespace {

using namespace gb28181;
using namespace std::chrono_literals;

TEST(MansrtspRequest, TextsAreExact)
{
    EXPECT_EQ(mansrtsp::PauseRequest(41), "PAUSE RTSP/1.0\r\nCSeq: 41\r\nPauseTime: now\r\n");
    EXPECT_EQ(mansrtsp::SkipRequest(42, 120), "PLAY RTSP/1.0\r\nCSeq: 42\r\nRange: npt=120-\r\n");
    EXPECT_EQ(mansrtsp::ScaleRequest(43, "1/4"), "PLAY RTSP/1.0\r\nCSeq: 43\r\nScale: 0.25\r\n");
    EXPECT_EQ(mansrtsp::ForLog(mansrtsp::PauseRequest(7)), "PAUSE RTSP/1.0/CSeq: 7/PauseTime: now/");
}

TEST(MansrtspRequest, SpeedTable)
{
    const std::pair<const char *, const char *> cases[] = {
        {"1", "1"},      {"2", "2"},       {"4", "4"},          {"8", "8"},    {"16", "16"},
        {"1/2", "0.5"}, {"1/4", "0.25"}, {"1/8", "0.125"}, {"1/16", "0.0625"},
        // Anything else plays at normal speed.
        {"3", "1"},      {"0.5", "1"},     {"", "1"},           {"1/3", "1"}, {" 2", "1"},
    };
    for (auto &[speed, scale] : cases) EXPECT_EQ(mansrtsp::ScaleForSpeed(speed), scale) << speed;
}

TEST(RecordTimes, DeviceItemTimesBecomeFourteenDigits)
{
    const std::pair<const char *, const char *> cases[] = {
        {"2023-01-05T08:03:00", "20230105080300"},
        {"2023-1-5T8:3:0", "20230105080300"},
        {"2023-01-05 08:03:00", "20230105080300"},  // a blank for the "T" keeps the time of day
        {"2023-01-05", "20230105000000"},
        {"2023-01-05X08:03:00", "20230105000000"},  // reading stops at what does not fit
        {"2023-13-05T08:03:00", ""},
        {"garbage", ""},
        {"", ""},
        {"99999999999999-1-1T0:0:0", ""},
    };
    for (auto &[in, out] : cases) EXPECT_EQ(NormalizeRecordTime(1, in), out) << in;
}

TEST(RecordAdjusterTest, RemembersWhereTheRecordingReallyStarts)
{
    RecordAdjuster a;
    a.setRecordStartTime(1, "20230105080000", "20230105081000");
    EXPECT_EQ(a.getRecordStartTime("20230105080000"), "20230105081000");
    // A recording that starts before the query counts from the query.
    a.setRecordStartTime(1, "20230105090000", "20230105085500");
    EXPECT_EQ(a.getRecordStartTime("20230105090000"), "20230105090000");
    a.setRecordStartTime(1, "20230105100000", "bad");
    EXPECT_EQ(a.getRecordStartTime("20230105100000"), "");
    EXPECT_EQ(a.getRecordStartTime("20230105110000"), "");
}

std::string answer(uint64_t sn, int64_t sum, std::vector<std::pair<std::string, std::string>> items)
{
    std::string b = "<?xml version=\"1.0\"?><Response><CmdType>RecordInfo</CmdType><SN>" + std::to_string(sn) +
                    "</SN><DeviceID>c1</DeviceID><SumNum>" + std::to_string(sum) + "</SumNum><RecordList>";
    for (auto &[name, start] : items)
        b += "<Item><Name>" + name + "</Name><StartTime>" + start + "</StartTime><EndTime>" + start +
             "</EndTime><Type>time</Type><FileSize>10</FileSize></Item>";
    return b + "</RecordList></Response>";
}

// The dispatch's check as far as these cases need it: the answer came from
// the device asked (or not).
RecordAnswerCheck from(bool asked)
{
    return [asked](const std::string &) { return asked; };
}

struct Query {
    uint64_t sn;
    std::shared_ptr<RecordSessionImpl> s;
    explicit Query(uint64_t n) : sn(n), s(std::make_shared<RecordSessionImpl>(n, 1, "dev-1"))
    {
        EXPECT_TRUE(RecordSessions().Add(sn, s).ok());
    }
    ~Query() { RecordSessions().Delete(sn); }
};

TEST(RecordSession, SplitAnswerCompletesAtSumNum)
{
    Query q(9001);
    EXPECT_TRUE(RecordSessions().Add(9001, q.s).failed());  // one query per SN
    HandleRecordsResp("dev-1", answer(9001, 5, {{"a", "2023-01-05T08:00:00"}, {"b", "2023-01-05T07:00:00"},
                                          {"c", "2023-01-05T09:00:00"}}),
                      from(true));
    EXPECT_NE(RecordSessions().Get(9001), nullptr);  // 3 of 5: still open
    HandleRecordsResp("dev-1", answer(9001, 5, {{"d", "2023-01-05T06:00:00"}, {"e", "2023-01-05T10:00:00"}}),
                      from(true));
    EXPECT_EQ(RecordSessions().Get(9001), nullptr);
    // Complete before the wait: returns at once with the device's order.
    auto r = q.s->Wait(30s);
    EXPECT_EQ(r.SumNum, 5);
    ASSERT_EQ(r.RecordList.Files.size(), 5u);
    EXPECT_EQ(r.RecordList.Files[3].FileName, "d");
    EXPECT_EQ(r.RecordList.Files[3].StartTime, "20230105060000");
    EXPECT_EQ(r.RecordList.Files[3].FileSize, 10);
    // A late part finds no query.
    HandleRecordsResp("dev-1", answer(9001, 5, {{"late", "2023-01-05T06:00:00"}}), from(true));
    EXPECT_EQ(q.s->Wait(0ms).RecordList.Files.size(), 5u);
}

TEST(RecordSession, AnswersFromAnyoneButTheDeviceAskedAreDropped)
{
    Query q(9002);
    // The check is asked about the query's device, whoever sent the answer.
    std::vector<std::string> asked;
    auto refuse = [&](const std::string &a) {
        asked.push_back(a);
        return false;
    };
    HandleRecordsResp("dev-2", answer(9002, 1, {{"forged", "2023-01-05T08:00:00"}}), refuse);
    HandleRecordsResp("c1", answer(9002, 1, {{"spoofed", "2023-01-05T08:00:00"}}), refuse);
    HandleRecordsResp("dev-1", answer(9002, 1, {{"spoofed", "2023-01-05T08:00:00"}}), nullptr);
    EXPECT_EQ(asked, (std::vector<std::string>{"dev-1", "dev-1"}));
    EXPECT_NE(RecordSessions().Get(9002), nullptr);
    // A channel's id is accepted when the check accepts it.
    HandleRecordsResp("c1", answer(9002, 0, {}), from(true));
    auto r = q.s->Wait(30s);
    EXPECT_EQ(r.SumNum, 0);
    EXPECT_TRUE(r.RecordList.Files.empty());
}

TEST(RecordSession, TimeOutGivesWhatArrived)
{
    Query q(9003);
    HandleRecordsResp("dev-1", answer(9003, 5, {{"a", "2023-01-05T08:00:00"}}), from(true));
    auto r = q.s->Wait(50ms);
    EXPECT_EQ(r.SumNum, 5);
    EXPECT_EQ(r.RecordList.Files.size(), 1u);
    EXPECT_EQ(RecordSessions().Get(9003), nullptr);
    // Unreadable answers change nothing.
    HandleRecordsResp("dev-1", "<Response><SN>x</SN></Response>", from(true));
    HandleRecordsResp("dev-1", "", from(true));
}

TEST(MediaStatus, EndOfFileNotice)
{
    manscdp::MediaStatusNotify n;
    ASSERT_TRUE(manscdp::DecodeMediaStatusNotify("<?xml version=\"1.0\"?><Notify><CmdType>MediaStatus</CmdType>"
                                                 "<SN>8</SN><DeviceID>c1</DeviceID><NotifyType>121</NotifyType>"
                                                 "</Notify>",
                                                 &n)
                    .ok());
    EXPECT_EQ(n.NotifyType, manscdp::kMediaStatusEndOfFile);
    EXPECT_EQ(n.Common.DeviceID, "c1");
    EXPECT_TRUE(manscdp::DecodeMediaStatusNotify("<Notify><NotifyType>x</NotifyType></Notify>", &n).failed());
    EXPECT_TRUE(manscdp::DecodeMediaStatusNotify("<Response><NotifyType>121</NotifyType></Response>", &n).failed());
}

TEST(TalkInvite, OneSlotOneInvite)
{
    TalkInviteSlot slot;
    talkInviteRequest got;
    EXPECT_FALSE(slot.Take(0ms, &got));
    EXPECT_TRUE(slot.Put({1, 2, 3, "m=audio", nullptr}));
    EXPECT_FALSE(slot.Put({4, 5, 6, "m=audio", nullptr}));
    ASSERT_TRUE(slot.Take(0ms, &got));
    EXPECT_EQ(got.tid, 3);
    EXPECT_FALSE(slot.Take(0ms, &got));
}

}  // namespace
